// Commands of the delivery configuration and the delivery worker.
#include "audio_v3/recording/delivery/commands.h"
#include "audio_v3/recording/delivery/config/config.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"

namespace sarvo::app {

namespace delivery = audio_v3::recording::delivery;
namespace dconfig = delivery::config;
namespace dworker = delivery::worker;
using audio_v3::recording::server_disavowal::ServerDisavowal;

// Registers six handlers in two groups, one for the stored configuration and one for the worker.
// They keep nothing themselves: each fetches the managers it needs from the request and turns the
// outcome into a reply.
void register_delivery_commands(CommandTable& table) {
  // These two helpers give each group one reply shape, so configure, status and clear all answer
  // with the configuration status, and the worker commands with the worker status. The handlers
  // copy them through [=] because they are local to this function.
  auto config_reply = [](std::expected<delivery::DeliveryConfigStatus, std::string> r) {
    return reply_with(std::move(r), delivery::serialize_delivery_config_status);
  };
  auto worker_reply = [](std::expected<dworker::DeliveryWorkerStatus, std::string> r) {
    return reply_with(std::move(r), dworker::serialize_delivery_worker_status);
  };

  // The state is the managed object under "state", while "config" is the caller's own input,
  // parsed by ConfigInput::from_json.
  table.add("audio_v3_delivery_configure", Mode::Sync, [=](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<dconfig::ConfigManager>(req, "state"));
    SARVO_BIND(input, required_arg<dconfig::ConfigInput>(req, "config"));
    return config_reply(dconfig::delivery_config_configure(*state, input));
  });
  table.add("audio_v3_delivery_status", Mode::Sync, [=](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<dconfig::ConfigManager>(req, "state"));
    return config_reply(dconfig::delivery_config_status(*state));
  });
  table.add("audio_v3_delivery_clear", Mode::Sync, [=](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<dconfig::ConfigManager>(req, "state"));
    return config_reply(dconfig::delivery_config_clear(*state));
  });
  // Start is the one command that needs three managed objects, so they are fetched under distinct
  // keys. Here "config" names the configuration manager, not an input as in configure; the worker
  // gets the manager itself and the caller passes no settings.
  table.add("audio_v3_delivery_worker_start", Mode::Sync, [=](CommandRequest& req) -> CommandResult {
    SARVO_BIND(worker, state_arg<dworker::DeliveryWorkerManager>(req, "worker"));
    SARVO_BIND(config, state_arg<dconfig::ConfigManager>(req, "config"));
    SARVO_BIND(disavowal, state_arg<ServerDisavowal>(req, "disavowal"));
    return worker_reply(dworker::delivery_worker_start(*req.app, *worker, *config, *disavowal));
  });
  table.add("audio_v3_delivery_worker_status", Mode::Sync, [=](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<dworker::DeliveryWorkerManager>(req, "state"));
    return worker_reply(dworker::delivery_worker_status(*state));
  });
  table.add("audio_v3_delivery_worker_stop", Mode::Sync, [=](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<dworker::DeliveryWorkerManager>(req, "state"));
    return worker_reply(dworker::delivery_worker_stop(*state));
  });
}

}  // namespace sarvo::app
