// The four commands of the microphone check.
#include "audio_v3/microphone_check/commands.h"
#include "audio_v3/microphone_check/recorder.h"

namespace sarvo::app {

// The handlers share one V3ClipRecorderManager, fetched under the key "state", which is how a clip
// begun by one command is found by the next. status_json is captured by value because it is local
// to this function while the handlers run later.
void register_microphone_check_commands(CommandTable& table) {
  using namespace audio_v3::microphone_check::recorder;
  auto status_json = [](const ClipRecorderStatus& s) { return s.to_json(); };
  table.add("audio_v3_clip_recorder_start", Mode::Sync, [status_json](CommandRequest& req) {
    SARVO_BIND(state, state_arg<V3ClipRecorderManager>(req, "state"));
    SARVO_BIND(options, required_arg<V3ClipRecorderStartOptions>(req, "options"));
    return reply_with(clip_recorder_start(*state, options), status_json);
  });
  // The success reply is the WAV file as raw bytes, not JSON, so the error is replied separately.
  table.add("audio_v3_clip_recorder_stop", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<V3ClipRecorderManager>(req, "state"));
    auto wav = clip_recorder_stop(*state);
    if (!wav) return reply_error(std::move(wav.error()));
    return reply_bytes(std::move(*wav));
  });
  table.add("audio_v3_clip_recorder_level", Mode::Sync, [status_json](CommandRequest& req) {
    SARVO_BIND(state, state_arg<V3ClipRecorderManager>(req, "state"));
    return reply_with(clip_recorder_level(*state), status_json);
  });
  // Drops the clip without encoding it, and succeeds with an empty reply even when no clip is
  // active, where stop gives an error.
  table.add("audio_v3_clip_recorder_discard", Mode::Sync, [](CommandRequest& req) {
    SARVO_BIND(state, state_arg<V3ClipRecorderManager>(req, "state"));
    return reply_unit(clip_recorder_discard(*state));
  });
}

}  // namespace sarvo::app
