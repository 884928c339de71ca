// Commands of the older native recording path: the v2 store, the outbox summary, native capture,
// native sync configuration and worker, the recording power request, and the four
// microphone-permission commands.
#include "recording/commands.h"
#include "recording/capture/native_capture.h"
#include "recording/power/power.h"
#include "recording/sync_config/sync_config.h"
#include "recording/sync_worker/sync_worker.h"
#include "recording/storage/store.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"

namespace sarvo::app {
namespace {

namespace st = recording::storage;

// A fixed answer: nothing is asked of the system, so the reply is the same on each call and cannot
// fail. With granted true and can_prompt false, the interface is told that there is no prompt to
// wait for.
Json microphone_permission_status() {
  Json j = Json::object();
  j["supported"] = true;
  j["platform"] = "linux";
  j["status"] = "granted";
  j["granted"] = true;
  j["can_prompt"] = false;
  return j;
}

// The application handle as an injected value.
std::expected<AppHandle*, std::string> app_arg(const CommandRequest& req) {
  // The handlers dereference the pointer they get from here, so a request without an application
  // must end as an error text and not as a null pointer.
  if (!req.app)
    return std::unexpected(fmt::format(
        "state not managed for field `app` on command `{}`. You must call `.manage()` before "
        "using this command",
        req.name));
  return req.app;
}

void register_permission_commands(CommandTable& table) {
  // The status and request names of both command families share one handler, so a request changes
  // nothing and replies just as a status query does.
  for (const char* name :
       {"audio_v3_microphone_permission_status", "audio_v3_microphone_permission_request",
        "recording_microphone_permission_status", "recording_microphone_permission_request"}) {
    table.add(name, Mode::Sync,
              [](CommandRequest&) -> CommandResult { return reply_value(microphone_permission_status()); });
  }
}

// Where a JSON body of `recording_audio_storage_put_segment` holds the segment's audio.
const JsonPath kSegmentBytes = {"segment", "bytes"};

// A segment to store: the bytes of a binary body (`parse_segment_body`), or the `segment`
// argument of a JSON body with its bytes as an array of numbers (read straight into bytes by the
// bridge where they are all byte values; otherwise read, and refused, as they stand).
std::expected<st::StoredAudioSegment, std::string> segment_arg(CommandRequest& req) {
  // A binary body carries the whole segment, so it never reaches the JSON argument code below. Its
  // parse error is wrapped as an invalid `segment` argument, which names the command in the text.
  if (const auto* body = std::get_if<Bytes>(&req.payload)) {
    auto segment = st::parse_segment_body(*body);
    if (!segment) return std::unexpected(invalid_args_text("segment", req.name, segment.error()));
    return segment;
  }
  auto bytes = take_byte_array(req, kSegmentBytes);
  auto segment = required_arg<st::StoredAudioSegment>(req, "segment");
  // The taken bytes replace whatever the parsed segment held. If none were taken, the segment
  // stays as required_arg read it; if the parse failed, the taken bytes are dropped and the parse
  // error is returned.
  if (segment && bytes) segment->bytes = std::move(*bytes);
  return segment;
}

// The handlers here keep no state between calls: each one binds the application handle, then its
// arguments, and only then calls the store. A bad argument therefore ends the command before the
// store is touched.
void register_v2_storage_commands(CommandTable& table) {
  table.add("recording_audio_storage_prepare", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    // Only success or failure is passed on; the root itself stays on the native side and the
    // caller gets null.
    auto root = st::prepare_native_storage_root(*handle);
    if (!root) return reply_error(root.error());
    return reply_null();
  });
  table.add("recording_audio_storage_put_recording", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(recording, required_arg<st::StoredRecording>(req, "recording"));
    return reply_unit(st::save_stored_recording(*handle, recording));
  });
  table.add("recording_audio_storage_get_recording", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(uuid, required_arg<std::string>(req, "recordingUuid"));
    auto record = st::native_storage_get_recording(*handle, uuid);
    if (!record) return reply_error(record.error());
    // Two layers are unwrapped here: the outer one is a failed read, already answered as an error,
    // and the inner one is empty when there is no record, which is a normal reply of null.
    return reply_value(*record ? (*record)->to_json() : Json(nullptr));
  });
  table.add("recording_audio_storage_get_all_recordings", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    return reply_with(st::load_all_stored_recordings(*handle), st::serialize_stored_recording_list);
  });
  table.add("recording_audio_storage_delete_recording", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(uuid, required_arg<std::string>(req, "recordingUuid"));
    return reply_unit(st::native_storage_delete_recording(*handle, uuid));
  });
  // The path passed as the last argument of this registration is the one segment_arg takes the
  // bytes from. Both use kSegmentBytes, so a change of the body's layout has to be made in that
  // constant.
  table.add("recording_audio_storage_put_segment", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(segment, segment_arg(req));
    return reply_unit(st::native_storage_put_segment(*handle, segment));
  }, {kSegmentBytes});
  table.add("recording_audio_storage_get_segments", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(uuid, required_arg<std::string>(req, "recordingUuid"));
    // The reply goes through the metadata list serializer, as it does for
    // recording_audio_storage_get_all_segments; the audio of a single segment is fetched with
    // recording_audio_storage_get_segment_bytes.
    return reply_with(st::load_recording_segments(*handle, uuid), st::serialize_segment_metadata_list);
  });
  table.add("recording_audio_storage_get_all_segments", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    return reply_with(st::native_storage_get_all_segments(*handle), st::serialize_segment_metadata_list);
  });
  table.add("recording_audio_storage_get_segment_bytes", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(id, required_arg<std::string>(req, "segmentId"));
    auto bytes = st::native_storage_get_segment_bytes(*handle, id);
    if (!bytes) return reply_error(bytes.error());
    // Null means that there are no bytes for this id, which keeps that case apart from a segment
    // whose byte list is empty.
    if (!*bytes) return reply_null();
    // The audio is moved into the reply to spare a copy of a large buffer; `bytes` is not used
    // afterwards.
    return reply_bytes(std::move(**bytes));
  });
  table.add("recording_audio_storage_delete_segment", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(id, required_arg<std::string>(req, "segmentId"));
    return reply_unit(st::native_storage_delete_segment(*handle, id));
  });
  table.add("recording_native_outbox_status", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    return reply_with(st::native_outbox_status(*handle), st::serialize_outbox_status);
  });
}

void register_power_commands(CommandTable& table) {
  using recording::power::RecordingPowerManager;
  using Body = std::expected<recording::power::RecordingPowerStatus, std::string> (*)(RecordingPowerManager&);
  // The three power functions have the same signature, so a row of name and function is all that a
  // further command of this shape needs.
  const std::pair<const char*, Body> rows[] = {
      {"recording_power_acquire", recording::power::power_acquire},
      {"recording_power_release", recording::power::power_release},
      {"recording_power_status", recording::power::power_status},
  };
  for (const auto& [name, body] : rows) {
    // The function pointer is captured by value because `rows` and the loop variables are gone by
    // the time a command runs.
    table.add(name, Mode::Sync, [body](CommandRequest& req) -> CommandResult {
      SARVO_BIND(state, state_arg<RecordingPowerManager>(req, "state"));
      return reply_with(body(*state), recording::power::serialize_recording_power_status);
    });
  }
}

// Records of captures that ended without their stop (a killed or crashed process) are finished
// before the worker delivers, so it declares them instead of heartbeating them for ever. The
// capture this process runs now is left alone. Its failures only delay that finishing.
void finish_abandoned_captures(const CommandRequest& req, AppHandle& handle) {
  // Without a storage root there is nothing to look through, so the caller simply goes on with its
  // own work.
  auto root = st::native_storage_root(handle);
  if (!root) return;
  // Stays empty when there is no capture manager, no session, or a session without storage. The
  // recovery is then told of no capture to spare.
  std::optional<std::string> live;
  // The manager is looked up directly and not through state_arg, because its absence must not fail
  // the sync command that called this function.
  if (auto* capture = req.app ? req.app->state<recording::capture::NativeCaptureManager>() : nullptr) {
    // The guard ends with this block, so the capture lock is held just long enough to copy the
    // identifier and not while the recovery works through the store.
    auto guard = recording::capture::lock_native_capture_state(*capture);
    if (!guard) return;  // a poisoned capture lock: leave every record as it is
    // The first star opens the lock result, the second the guard, and what remains is the optional
    // session. A session without storage options has no recording identifier to protect.
    if (**guard && (**guard)->storage) live = (**guard)->storage->options.recording_uuid;
  }
  (void)st::recover_abandoned_captures(*root, live);
}

void register_sync_commands(CommandTable& table) {
  using recording::sync_config::NativeRecordingSyncConfigManager;
  using recording::sync_worker::NativeRecordingSyncWorkerManager;
  namespace sc = recording::sync_config;
  namespace sw = recording::sync_worker;
  // Captures nothing and is copied into the three configuration handlers, which outlive this
  // function. It wraps the serializer shared with the audio_v3 delivery code, so a change there
  // also changes these replies.
  auto config_status = [](const auto& s) { return audio_v3::recording::delivery::serialize_delivery_config_status(s); };

  table.add("recording_native_sync_configure", Mode::Sync, [config_status](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<NativeRecordingSyncConfigManager>(req, "state"));
    SARVO_BIND(config, required_arg<sc::NativeRecordingSyncConfigInput>(req, "config"));
    return reply_with(sc::native_sync_configure(*state, config), config_status);
  });
  table.add("recording_native_sync_status", Mode::Sync, [config_status](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<NativeRecordingSyncConfigManager>(req, "state"));
    return reply_with(sc::native_sync_status(*state), config_status);
  });
  table.add("recording_native_sync_clear", Mode::Sync, [config_status](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<NativeRecordingSyncConfigManager>(req, "state"));
    return reply_with(sc::native_sync_clear(*state), config_status);
  });
  // Needs the worker's state and the sync configuration together, which is why they are bound
  // under separate names here, while the stop and status commands bind the worker as plain
  // `state`.
  table.add("recording_native_sync_worker_start", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(worker, state_arg<NativeRecordingSyncWorkerManager>(req, "workerState"));
    SARVO_BIND(config, state_arg<NativeRecordingSyncConfigManager>(req, "syncConfig"));
    // Runs after all the arguments are bound, so a request that lacks a manager leaves the records
    // untouched, and before the start, because the worker may begin to deliver as soon as it runs.
    finish_abandoned_captures(req, *handle);
    return reply_with(sw::native_sync_worker_start(*handle, *worker, *config), sw::serialize_native_sync_worker_status);
  });
  table.add("recording_native_sync_worker_stop", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(worker, state_arg<NativeRecordingSyncWorkerManager>(req, "state"));
    return reply_with(sw::native_sync_worker_stop(*worker), sw::serialize_native_sync_worker_status);
  });
  table.add("recording_native_sync_worker_status", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(worker, state_arg<NativeRecordingSyncWorkerManager>(req, "state"));
    return reply_with(sw::native_sync_worker_status(*worker), sw::serialize_native_sync_worker_status);
  });
  // Makes one delivery pass without the worker's state, so it binds only the configuration.
  // Abandoned captures are finished first here too, since this pass delivers records just as the
  // worker does.
  table.add("recording_native_sync_worker_flush_once", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(config, state_arg<NativeRecordingSyncConfigManager>(req, "syncConfig"));
    finish_abandoned_captures(req, *handle);
    return reply_with(sw::native_sync_flush_once(*handle, *config), sw::serialize_sync_pass_reply);
  });
}

// Start, stop and status share one manager, which holds at most one session, and reply with the
// same kind of record. The interface can therefore read the result of any of them in the same way.
void register_capture_commands(CommandTable& table) {
  using recording::capture::NativeCaptureManager;
  namespace cap = recording::capture;
  table.add("recording_native_capture_start", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(state, state_arg<NativeCaptureManager>(req, "state"));
    // The options are parsed in full before the capture code is called, so malformed options
    // cannot leave a half-started session behind.
    SARVO_BIND(options, required_arg<cap::NativeCaptureStartOptions>(req, "options"));
    return reply_with(cap::native_capture_start(*handle, *state, options), cap::serialize_native_capture_status);
  });
  table.add("recording_native_capture_stop", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(handle, app_arg(req));
    SARVO_BIND(state, state_arg<NativeCaptureManager>(req, "state"));
    return reply_with(cap::native_capture_stop(*handle, *state), cap::serialize_native_capture_status);
  });
  // Needs no application handle, unlike start and stop: the answer comes from the manager alone.
  table.add("recording_native_capture_status", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<NativeCaptureManager>(req, "state"));
    return reply_with(cap::native_capture_status(*state), cap::serialize_native_capture_status);
  });
}

}  // namespace

// The way into this file from outside: the group functions are local to it, so a new group has to
// be called from here or its commands never reach the table.
void register_recording_commands(CommandTable& table) {
  register_permission_commands(table);
  register_v2_storage_commands(table);
  register_power_commands(table);
  register_sync_commands(table);
  register_capture_commands(table);
}

}  // namespace sarvo::app
