// The session recorder's four commands.
#include "audio_v3/recording/recorder/commands.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"

namespace sarvo::app {

// The handlers hold no recorder logic: they take the managed state and options from the request,
// call the recorder function and turn its result into a reply.
void register_recorder_commands(CommandTable& table) {
  namespace rec = audio_v3::recording::recorder;
  using audio_v3::recording::server_disavowal::ServerDisavowal;
  // Start and level answer with a status object; stop and cancel answer with plain text, the
  // recording's folder.
  auto status_json = [](const rec::V3RecorderStatus& s) { return s.to_json(); };
  auto text_json = [](const std::string& s) { return Json(s); };

  table.add("audio_v3_recorder_start", Mode::Sync, [status_json](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<rec::V3RecorderManager>(req, "state"));
    SARVO_BIND(options, required_arg<rec::V3RecorderStartOptions>(req, "options"));
    // The handle is a pointer that the next line dereferences, so a request without one has to be
    // answered here.
    if (!req.app) return reply_error(fmt::format("command {} has no application handle", req.name));
    return reply_with(rec::v3_recorder_start(*req.app, *state, options), status_json);
  });
  table.add("audio_v3_recorder_level", Mode::Sync, [status_json](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<rec::V3RecorderManager>(req, "state"));
    // Level needs this second state because its status also says whether the running recording
    // matches a server disavowal.
    SARVO_BIND(disavowal, state_arg<ServerDisavowal>(req, "disavowal"));
    return reply_with(rec::v3_recorder_level(*state, *disavowal), status_json);
  });
  table.add("audio_v3_recorder_stop", Mode::Sync, [text_json](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<rec::V3RecorderManager>(req, "state"));
    return reply_with(rec::v3_recorder_stop(*state), text_json);
  });
  table.add("audio_v3_recorder_cancel", Mode::Sync, [text_json](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<rec::V3RecorderManager>(req, "state"));
    return reply_with(rec::v3_recorder_cancel(*state), text_json);
  });
}

}  // namespace sarvo::app
