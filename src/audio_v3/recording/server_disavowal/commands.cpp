/*
 * Registers one synchronous command that parses its options, insists on an application handle and
 * hands both to the delivery-context writer, whose success or error text becomes the reply.
 */
#include "audio_v3/recording/server_disavowal/commands.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"

namespace sarvo::app {

void register_server_disavowal_commands(CommandTable& table) {
  namespace sd = audio_v3::recording::server_disavowal;
  table.add("audio_v3_recording_set_delivery_context", Mode::Sync,
            [](CommandRequest& req) -> CommandResult {
              SARVO_BIND(options, required_arg<sd::V3SetDeliveryContextOptions>(req, "options"));
              // Must come before the call below, which dereferences the handle.
              if (!req.app)
                return reply_error(fmt::format("command {} has no application handle", req.name));
              return reply_unit(sd::v3_recording_set_delivery_context(*req.app, options));
            });
}

}  // namespace sarvo::app
