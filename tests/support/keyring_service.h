// A private Secret Service for tests: its own D-Bus session bus (dbus-daemon with a config of
// its own: no service activation) and, unless asked otherwise, gnome-keyring-daemon with its
// secrets component, unlocked with a known password, under a temporary HOME and
// XDG_RUNTIME_DIR. The test process talks to it through DBUS_SESSION_BUS_ADDRESS while the
// fixture lives.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace sarvo::testing {

class KeyringService {
 public:
  enum class Mode {
    Unlocked,         // bus + gnome-keyring, default collection unlocked
    NoSecretService,  // bus only: nobody owns org.freedesktop.secrets
  };

  // The first service binary that is not installed, or empty when all are.
  static std::string missing_binary();

  // nullptr (with `reason`) when a binary is missing or a daemon does not come up.
  static std::unique_ptr<KeyringService> start(Mode mode, std::string& reason);
  ~KeyringService();
  KeyringService(const KeyringService&) = delete;
  KeyringService& operator=(const KeyringService&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  // The variables a child process needs to reach this keyring.
  std::map<std::string, std::string> environment() const;
  // Locks the default collection (as a screen lock would); true when it is locked afterwards.
  bool lock_default_collection();

 private:
  KeyringService() = default;
  bool wait_for_bus(std::string& reason);
  bool wait_for_name(const char* name, std::string& reason);

  TempDir dir_;
  std::string bus_address_;
  std::string previous_bus_address_;
  bool had_previous_bus_address_ = false;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace sarvo::testing
