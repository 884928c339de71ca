// The delivery configuration that the interface pushes: the service's base address, the desktop
// version and the session token, held in a credential lease that the worker shares.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "audio_v3/recording/delivery/shared.h"
#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::audio_v3::recording::delivery::config {

inline constexpr const char* kConfigPoisoned = "Native delivery config lock is poisoned.";
inline constexpr const char* kBadBaseUrl = "Native delivery requires an absolute HTTP(S) API base URL.";
inline constexpr const char* kInsecureBaseUrl =
    "Native delivery requires an https:// API base URL; http:// is accepted only for a loopback host.";
inline constexpr const char* kBlankToken = "Native delivery requires a non-empty session token.";
inline constexpr const char* kBlankVersion = "Native delivery requires the desktop app version.";

// The stored configuration; all fields are set together by one configure call.
struct DeliveryConfig {
  std::string api_base_url;  // without trailing "/"
  std::string desktop_version;
  LeaseRef lease;
  uint64_t configured_at_epoch_ms = 0;
};

// The `config` argument of audio_v3_delivery_configure.
struct ConfigInput {
  std::string api_base_url;
  std::string session_token;
  std::string desktop_version;
  static std::expected<ConfigInput, std::string> from_json(const Json& j);
};

using ConfigSlot = Mutex<std::optional<DeliveryConfig>>;

// Shared state: a handle to one lock around the optional configuration. The worker thread keeps a
// second reference to the same lock.
struct ConfigManager {
  std::shared_ptr<ConfigSlot> slot = std::make_shared<ConfigSlot>();
};

std::expected<ConfigSlot::Guard, std::string> lock_delivery_config(ConfigSlot& slot);

// Whether a text names a version of the program ("0.5.2", "1.0.0-rc.1+build.7"), as every
// request's version header carries it and the status replies it: at most 64 bytes, spaces or
// tabs at either end allowed, between them letters, digits, ".", "-", "+" and "_".
bool is_desktop_version(std::string_view text);

std::expected<DeliveryConfigStatus, std::string> delivery_config_configure(ConfigManager& manager,
                                                                           const ConfigInput& input);
std::expected<DeliveryConfigStatus, std::string> delivery_config_status(ConfigManager& manager);
std::expected<DeliveryConfigStatus, std::string> delivery_config_clear(ConfigManager& manager);

// The status of what a locked slot holds (configured only while its lease holds a token).
DeliveryConfigStatus delivery_config_status_of(const std::optional<DeliveryConfig>& stored);

}  // namespace sarvo::audio_v3::recording::delivery::config
