// Power requests: keep the computer from going to sleep while something critical runs.
//
// A request is made already set; it holds until it is cleared (or its object is destroyed, which
// releases it without reporting). Backends: logind's inhibitor over D-Bus (the program's default:
// org.freedesktop.login1.Manager.Inhibit with what "sleep" and mode "block"; the returned file
// descriptor is the request, closing it releases the request), and the in-process fake that tests
// drive (fake_power.h).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/install_slot.h"

namespace sarvo::platform::power {

// A failed system call: the function's name and the system's description of the failure.
struct PowerCallError {
  std::string function;
  std::string description;
  // "{function} failed: {description}"
  std::string text() const { return function + " failed: " + description; }
};

class PowerRequest {
 public:
  // Releases the request if it is still held; failures are ignored.
  virtual ~PowerRequest() = default;
  // Releases the request. On failure the request is still held and may be cleared again.
  virtual std::expected<void, PowerCallError> clear() = 0;
};
using PowerRequestPtr = std::unique_ptr<PowerRequest>;

class PowerService {
 public:
  virtual ~PowerService() = default;
  // Asks that the system not sleep, for `reason` (shown to the user by the system). `who` names
  // the program.
  virtual std::expected<PowerRequestPtr, PowerCallError> create_system_required_request(
      std::string_view who, std::string_view reason) = 0;
};

// logind's inhibitor on the system bus, or on the bus at `bus_address` (tests: a private bus).
std::shared_ptr<PowerService> make_logind_power_service(std::optional<std::string> bus_address = {});

// The service the program uses: the one a test installed, else logind on the system bus.
std::shared_ptr<PowerService> default_power_service();
// Installs `service` for the whole process (nullptr: back to the system's); returns the previous.
std::shared_ptr<PowerService> install_power_service(std::shared_ptr<PowerService> service);

// Installs a service for the lifetime of the object (tests).
using ScopedPowerService = ScopedInstall<std::shared_ptr<PowerService>, &install_power_service>;

// The platform name that power statuses report ("linux").
std::string_view platform_name();

}  // namespace sarvo::platform::power
