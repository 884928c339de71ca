// `dictation_start` and `dictation_stop`: asynchronous; their errors are codes.
#include "audio_v3/dictation/commands.h"
#include "audio_v3/dictation/dictation.h"

namespace sarvo::app {
namespace {

using namespace audio_v3::dictation;

CommandResult reply_outcome(const Outcome& outcome) {
  if (!outcome) return reply_error(outcome.error());
  return reply_null();
}

// Asynchronous commands already run on the runtime's blocking pool: the blocking part runs right
// here, and anything escaping it is the failure of the blocking task.
template <class F>
Outcome run_blocking(F&& body) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(Code(code::capture_worker_failed));
  }
}

CommandResult dictation_start(CommandRequest& req) {
  SARVO_BIND(state, state_arg<DictationCaptureManager>(req, "state"));
  SARVO_BIND(capture_id, required_arg<std::string>(req, "captureId"));
  SARVO_BIND(device_id, optional_arg<std::string>(req, "deviceId"));
  SARVO_BIND(channel, channel_arg(req, "onPcm"));
  if (capture_id.empty() || capture_id.size() > max_capture_id_bytes)
    return reply_error(code::invalid_capture_id);
  auto slot = state->active;
  return reply_outcome(run_blocking([&] {
    return dictation_start_blocking(*slot, capture_id, device_id, channel);
  }));
}

CommandResult dictation_stop(CommandRequest& req) {
  SARVO_BIND(state, state_arg<DictationCaptureManager>(req, "state"));
  SARVO_BIND(capture_id, required_arg<std::string>(req, "captureId"));
  auto slot = state->active;
  return reply_outcome(run_blocking([&] { return dictation_stop_blocking(*slot, capture_id); }));
}

}  // namespace

void register_dictation_commands(CommandTable& table) {
  table.add("dictation_start", Mode::Async, &dictation_start);
  table.add("dictation_stop", Mode::Async, &dictation_stop);
}

}  // namespace sarvo::app
