// Two links between capture and delivery: the recording's delivery context on disk
// ("delivery.json"), and the id of the recording that the service disowned.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::audio_v3::recording::server_disavowal {

// Shared state: a shared handle to a lock around the most recently disowned recording's id.
// Registered empty at start-up; nothing clears it during the life of the process.
struct ServerDisavowal {
  std::shared_ptr<Mutex<std::optional<std::string>>> held =
      std::make_shared<Mutex<std::optional<std::string>>>();
};

// True when it changed the held id. A poisoned lock stores nothing and reports false.
bool server_disavowal_set(const ServerDisavowal& disavowal, std::string_view recording_id);
// True when the held id equals `recording_id` byte for byte. A poisoned lock reports false.
bool server_disavowal_matches(const ServerDisavowal& disavowal, std::string_view recording_id);

struct V3SetDeliveryContextOptions {
  std::string recording_id;
  std::string session_uuid;
  std::string client_instance_id;
  static std::expected<V3SetDeliveryContextOptions, std::string> from_json(const Json& j);
};

// Writes the recording's "delivery.json" (creating its folder when needed).
std::expected<void, std::string> set_delivery_context(const app::AppHandle& app,
                                                      std::string_view recording_id,
                                                      std::string_view session_uuid,
                                                      std::string_view client_instance_id);
std::expected<void, std::string> v3_recording_set_delivery_context(
    const app::AppHandle& app, const V3SetDeliveryContextOptions& options);

}  // namespace sarvo::audio_v3::recording::server_disavowal
