/*
 * Keeps the id of one disowned recording behind a shared lock, and carries a recording's delivery
 * context from parsed command options to its folder. The two halves share no state: the id lives
 * in memory, while the context goes through the store to disk. Fallible steps on the disk path
 * hand their error text straight up to the caller.
 */
#include "audio_v3/recording/server_disavowal/server_disavowal.h"

#include "bridge/command.h"
#include "audio_v3/recording/storage/storage.h"

namespace sarvo::audio_v3::recording::server_disavowal {

// Only one id is held, so a new one replaces the old. Setting "a" twice gives true, then false,
// which lets a caller act once per change.
bool server_disavowal_set(const ServerDisavowal& disavowal, std::string_view recording_id) {
  if (!disavowal.held) return false;
  auto guard = disavowal.held->lock();
  if (!guard) return false;
  auto& held = **guard;
  // Compared under the same lock as the store below, so two threads setting the same id cannot
  // both get true.
  if (held && *held == recording_id) return false;
  held = std::string(recording_id);
  return true;
}

bool server_disavowal_matches(const ServerDisavowal& disavowal, std::string_view recording_id) {
  if (!disavowal.held) return false;
  auto guard = disavowal.held->lock();
  if (!guard) return false;
  const auto& held = **guard;
  return held.has_value() && *held == recording_id;
}

// Fields are read in a fixed order, and the first that fails supplies the error.
std::expected<V3SetDeliveryContextOptions, std::string> V3SetDeliveryContextOptions::from_json(
    const Json& j) {
  auto id = app::read_field<std::string>(j, "recording_id");
  if (!id) return std::unexpected(id.error());
  auto session = app::read_field<std::string>(j, "session_uuid");
  if (!session) return std::unexpected(session.error());
  auto client = app::read_field<std::string>(j, "client_instance_id");
  if (!client) return std::unexpected(client.error());
  return V3SetDeliveryContextOptions{std::move(*id), std::move(*session), std::move(*client)};
}

std::expected<void, std::string> set_delivery_context(const app::AppHandle& app,
                                                      std::string_view recording_id,
                                                      std::string_view session_uuid,
                                                      std::string_view client_instance_id) {
  // Resolving the folder also validates the id, so a malformed id fails before anything is
  // written.
  auto folder = storage::v3_recording_dir(app, recording_id);
  if (!folder) return std::unexpected(folder.error());
  storage::DeliveryContext context{std::string(session_uuid), std::string(client_instance_id)};
  return storage::v3_write_delivery_context(*folder, context);
}

std::expected<void, std::string> v3_recording_set_delivery_context(
    const app::AppHandle& app, const V3SetDeliveryContextOptions& options) {
  return set_delivery_context(app, options.recording_id, options.session_uuid,
                              options.client_instance_id);
}

}  // namespace sarvo::audio_v3::recording::server_disavowal
