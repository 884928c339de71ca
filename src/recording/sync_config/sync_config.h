// The native sync configuration that the interface pushes: the service's base address, the desktop
// version and the session token, the token held in a credential lease that the sync worker and
// every pass share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "audio_v3/recording/delivery/shared.h"
#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::recording::sync_config {

using audio_v3::recording::delivery::DeliveryConfigStatus;
using audio_v3::recording::delivery::config::LeaseRef;

inline constexpr const char* kSyncConfigPoisoned = "Native recording sync config lock is poisoned.";
inline constexpr const char* kSyncNotConfigured = "Native recording sync is not configured.";
inline constexpr const char* kSyncBadBaseUrl = "Native recording sync requires an absolute HTTP(S) API base URL.";
inline constexpr const char* kSyncInsecureBaseUrl =
    "Native recording sync requires an https:// API base URL; http:// is accepted only for a loopback host.";
inline constexpr const char* kSyncBlankToken = "Native recording sync requires a non-empty session token.";
inline constexpr const char* kSyncBlankVersion = "Native recording sync requires the desktop app version.";

struct NativeRecordingSyncConfig {
  uint64_t configured_at_epoch_ms = 0;
  std::string api_base_url;  // without trailing "/"
  std::string desktop_version;
  LeaseRef lease;
};

struct NativeRecordingSyncConfigInput {
  std::string api_base_url;
  std::string session_token;
  std::string desktop_version;
  static std::expected<NativeRecordingSyncConfigInput, std::string> from_json(const Json& j);
};

using SyncConfigSlot = Mutex<std::optional<NativeRecordingSyncConfig>>;

// Shared state of the module; registered empty at start-up. The worker thread keeps a second
// reference to the same lock.
struct NativeRecordingSyncConfigManager {
  std::shared_ptr<SyncConfigSlot> slot = std::make_shared<SyncConfigSlot>();
};

std::expected<DeliveryConfigStatus, std::string> native_sync_configure(NativeRecordingSyncConfigManager& manager,
                                                                       const NativeRecordingSyncConfigInput& input);
std::expected<DeliveryConfigStatus, std::string> native_sync_status(NativeRecordingSyncConfigManager& manager);
std::expected<DeliveryConfigStatus, std::string> native_sync_clear(NativeRecordingSyncConfigManager& manager);

// A copy of the stored configuration whose lease is a second handle on the same lease; fails
// with "Native recording sync is not configured." when nothing usable is stored.
std::expected<NativeRecordingSyncConfig, std::string> snapshot_native_sync_config(SyncConfigSlot& slot);

DeliveryConfigStatus native_sync_status_of(const std::optional<NativeRecordingSyncConfig>& stored);

}  // namespace sarvo::recording::sync_config
