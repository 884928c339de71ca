/*
 * Keeps one native sync configuration in a locked slot and reports its status. Configuring checks
 * the input, puts the token into a new credential lease and replaces what the slot held; clearing
 * empties the slot, and both revoke the former lease first. Sync work takes a snapshot and runs
 * without the lock. Because the snapshot shares the lease, a later revocation still reaches it.
 * Status and snapshot treat a configuration whose lease is no longer active as absent.
 */
#include "recording/sync_config/sync_config.h"

#include "audio_v3/recording/delivery/config/config.h"

#include "bridge/command.h"
#include "support/text.h"
#include "support/time.h"

namespace sarvo::recording::sync_config {

namespace delivery = audio_v3::recording::delivery;
using delivery::config::create_credential_lease;
using delivery::config::credential_lease_active;
using delivery::config::revoke_credential_lease;

// Checks presence and type alone, and the first field that fails decides the error. Blank texts
// and unusable addresses pass here and are refused by native_sync_configure.
std::expected<NativeRecordingSyncConfigInput, std::string> NativeRecordingSyncConfigInput::from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(app::type_mismatch_text(j, "struct NativeRecordingSyncConfigInput"));
  auto url = app::read_field<std::string>(j, "api_base_url");
  if (!url) return std::unexpected(url.error());
  auto token = app::read_field<std::string>(j, "session_token");
  if (!token) return std::unexpected(token.error());
  auto version = app::read_field<std::string>(j, "desktop_version");
  if (!version) return std::unexpected(version.error());
  return NativeRecordingSyncConfigInput{std::move(*url), std::move(*token), std::move(*version)};
}

// Takes no lock itself, so callers pass the slot's value while holding the guard. A revoked lease
// gives the default status even though the address and version are still stored.
DeliveryConfigStatus native_sync_status_of(const std::optional<NativeRecordingSyncConfig>& stored) {
  if (!stored || !stored->lease || !credential_lease_active(*stored->lease)) return DeliveryConfigStatus{};
  return DeliveryConfigStatus{true, stored->api_base_url, stored->desktop_version, true,
                              stored->configured_at_epoch_ms};
}

std::expected<DeliveryConfigStatus, std::string> native_sync_configure(NativeRecordingSyncConfigManager& manager,
                                                                       const NativeRecordingSyncConfigInput& input) {
  // The input checks run before the lock is taken, so refused input leaves the stored
  // configuration and its lease as they were.
  auto url = delivery::normalize_api_base_url(input.api_base_url);
  if (!url) return std::unexpected(std::string(kSyncBadBaseUrl));
  // The token travels in a header of every request: over TLS, or in the clear only to this machine.
  if (!delivery::api_base_url_keeps_token_private(*url)) return std::unexpected(std::string(kSyncInsecureBaseUrl));
  if (text::is_blank(input.session_token)) return std::unexpected(std::string(kSyncBlankToken));
  if (text::is_blank(input.desktop_version)) return std::unexpected(std::string(kSyncBlankVersion));
  // Replied, and sent in a header of every request: a text that is no version is refused too.
  if (!delivery::config::is_desktop_version(input.desktop_version))
    return std::unexpected(std::string(kSyncBlankVersion));

  NativeRecordingSyncConfig fresh{epoch_ms_now(), std::move(*url), input.desktop_version,
                                  create_credential_lease(input.session_token)};
  auto guard = manager.slot->lock();
  if (!guard) return std::unexpected(std::string(kSyncConfigPoisoned));
  auto& stored = **guard;
  // Snapshots hold the same lease, so replacing the slot's value alone would let a running pass go
  // on with the old token.
  if (stored && stored->lease) revoke_credential_lease(*stored->lease);
  stored = std::move(fresh);
  return native_sync_status_of(stored);
}

std::expected<DeliveryConfigStatus, std::string> native_sync_status(NativeRecordingSyncConfigManager& manager) {
  auto guard = manager.slot->lock();
  if (!guard) return std::unexpected(std::string(kSyncConfigPoisoned));
  return native_sync_status_of(**guard);
}

std::expected<DeliveryConfigStatus, std::string> native_sync_clear(NativeRecordingSyncConfigManager& manager) {
  auto guard = manager.slot->lock();
  if (!guard) return std::unexpected(std::string(kSyncConfigPoisoned));
  auto& stored = **guard;
  // Clearing an empty slot succeeds too, so a repeated call gives the same reply.
  if (stored) {
    if (stored->lease) revoke_credential_lease(*stored->lease);
    stored.reset();
  }
  return DeliveryConfigStatus{};
}

std::expected<NativeRecordingSyncConfig, std::string> snapshot_native_sync_config(SyncConfigSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return std::unexpected(std::string(kSyncConfigPoisoned));
  const auto& stored = **guard;
  // A lease revoked after an API 401 ends here as well: new snapshots fail until a new
  // configuration is stored.
  if (!stored || !stored->lease || !credential_lease_active(*stored->lease))
    return std::unexpected(std::string(kSyncNotConfigured));
  return *stored;
}

}  // namespace sarvo::recording::sync_config
