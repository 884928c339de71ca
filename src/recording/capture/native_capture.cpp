/*
 * Starts, stops and reports the one native capture session that a manager holds. Starting checks
 * the storage options, spawns the worker, opens the input device and plays the stream, and fills
 * the manager's slot only when all of that has succeeded. Stopping empties the slot, shuts down
 * stream, queue and worker in that order, then records in storage whether the emitted segments
 * were all stored. Start, stop and status each hold the manager's lock until they return, so a
 * status request waits while a start or stop is in progress.
 */
#include "recording/capture/native_capture.h"

#include <fmt/format.h>

#include "bridge/app_handle.h"
#include "bridge/command.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/store.h"

namespace sarvo::recording::capture {
namespace ai = platform::audio_input;

// Null gives the defaults, and any other value that is not an object is an error. One field that
// cannot be read fails the whole parse, so a bad storage entry never turns into a capture without
// storage.
std::expected<NativeCaptureStartOptions, std::string> NativeCaptureStartOptions::from_json(const Json& j) {
  NativeCaptureStartOptions out;
  if (j.is_null()) return out;  // no options: the default device, nothing stored
  if (!j.is_object()) return std::unexpected(app::type_mismatch_text(j, "struct NativeCaptureStartOptions"));
  auto device = app::read_optional_field<std::string>(j, "device_id");
  if (!device) return std::unexpected(device.error());
  auto storage = app::read_optional_field<storage::NativeCaptureStorageOptions>(j, "storage");
  if (!storage) return std::unexpected(storage.error());
  out.device_id = std::move(*device);
  out.storage = std::move(*storage);
  return out;
}

// Moves the held guard out to the caller, so the lock lasts as long as the caller keeps the
// result. A lock that reports failure becomes the fixed `kCapturePoisoned` text.
std::expected<Mutex<std::optional<NativeCaptureSession>>::Guard, std::string> lock_native_capture_state(
    NativeCaptureManager& manager) {
  auto guard = manager.session.lock();
  if (!guard) return std::unexpected(std::string(kCapturePoisoned));
  return std::move(*guard);
}

// Reads the session in place, so the caller must hold the manager's lock during the call.
NativeCaptureStatus native_capture_status_snapshot(NativeCaptureSession& session) {
  return NativeCaptureStatus{true, session.stream_info, capture_stats_snapshot(*session.stats)};
}

namespace {

using Fail = std::unexpected<std::string>;

struct Chosen {
  ai::DevicePtr device;
  std::optional<std::string> default_id;
};

// A requested id is resolved strictly: a malformed id, another host or an absent endpoint is an
// error, with no fallback to the default device. The default device's id is looked up in both
// cases because the start code compares it with the chosen one; if it cannot be read it just stays
// empty.
std::expected<Chosen, std::string> look_up_device(const std::optional<std::string>& device_id) {
  auto host = ai::default_host();
  Chosen out;
  if (auto d = host->default_input_device()) {
    if (auto id = d->id()) out.default_id = id->text();
  }
  if (device_id) {
    auto parsed = ai::parse_device_id(*device_id);
    if (!parsed) return Fail(fmt::format("Invalid native input device id: {}", parsed.error()));
    if (!ai::host_matches(*host, parsed->host))
      return Fail(fmt::format("Invalid native input device id: host \"{}\" is not supported on this platform",
                              parsed->host));
    out.device = ai::find_device(*host, parsed->endpoint);
    if (!out.device) return Fail(std::string("Requested native input device is not available."));
  } else {
    out.device = host->default_input_device();
    if (!out.device) return Fail(std::string("No default native input device is available."));
  }
  return out;
}

// Each callback shares ownership of the pipeline and the stats, so both outlive any call the
// stream makes. Formats other than I16 and U16 get the float callback, so the caller must refuse
// unsupported ones first.
ai::AnyDataCallback data_callback_for(ai::SampleFormat format, std::shared_ptr<CapturePipeline> p,
                                      std::shared_ptr<NativeCaptureStats> s, uint16_t channels) {
  switch (format) {
    case ai::SampleFormat::I16:
      return ai::DataCallback<int16_t>([p, s, channels](std::span<const int16_t> samples, std::size_t) {
        native_capture_callback_i16(*p, *s, channels, samples);
      });
    case ai::SampleFormat::U16:
      return ai::DataCallback<uint16_t>([p, s, channels](std::span<const uint16_t> samples, std::size_t) {
        native_capture_callback_u16(*p, *s, channels, samples);
      });
    default:
      return ai::DataCallback<float>([p, s, channels](std::span<const float> samples, std::size_t) {
        native_capture_callback_f32(*p, *s, channels, samples);
      });
  }
}

}  // namespace

std::expected<NativeCaptureStatus, std::string> native_capture_start(const app::AppHandle& app,
                                                                     NativeCaptureManager& manager,
                                                                     const NativeCaptureStartOptions& options) {
  auto guard = lock_native_capture_state(manager);
  if (!guard) return Fail(guard.error());
  auto& slot = **guard;
  if (slot) return Fail(std::string("Native recording capture is already active."));

  std::optional<NativeCaptureStorageContext> storage;
  if (options.storage) {
    const auto& o = *options.storage;
    // Checked before a worker or stream exists, so these failures return directly with nothing to
    // undo.
    if (o.session_uuid.empty()) return Fail(std::string("Native capture storage requires a session UUID."));
    if (o.recording_uuid.empty()) return Fail(std::string("Native capture storage requires a recording UUID."));
    if (o.owner_client_id.empty()) return Fail(std::string("Native capture storage requires an owner client id."));
    auto segments = storage::native_segments_dir(app, o.recording_uuid);
    if (!segments) return Fail(segments.error());
    auto recording = storage::native_recording_dir(app, o.recording_uuid);
    if (!recording) return Fail(recording.error());
    // A capture under a UUID that still has undelivered segments numbers its own after them, so
    // that none of the waiting audio is overwritten.
    auto first = storage::next_free_segment_index(recording->parent_path().parent_path(), o.recording_uuid);
    if (!first) return Fail(first.error());
    storage = NativeCaptureStorageContext{*recording, *segments, o, *first};
  }

  auto stats = std::make_shared<NativeCaptureStats>();
  auto pipeline = std::make_shared<CapturePipeline>();
  // The worker starts before the stream is built, so the first queued buffer already has a
  // receiver.
  auto worker = Thread::spawn("", [pipeline, stats, storage] { native_capture_worker_main(pipeline, stats, storage); });
  if (!worker) return Fail(fmt::format("Failed to start native capture worker: {}", worker.error()));

  ai::InputStreamPtr stream;
  // Every failure from here on closes the stream (if any), lets the worker drain and joins it.
  auto undo = [&](std::string error) -> std::expected<NativeCaptureStatus, std::string> {
    // The stream goes first because its callbacks are the queue's producer. Closing the queue then
    // ends the worker's receive loop; without that the join would wait for ever.
    stream.reset();
    pipeline->close_senders();
    (void)worker->join();
    return Fail(std::move(error));
  };

  auto chosen = look_up_device(options.device_id);
  if (!chosen) return undo(chosen.error());
  auto id = chosen->device->id();
  if (!id) return undo(fmt::format("Failed to read native input device id: {}", id.error()));
  auto config = chosen->device->default_input_config();
  if (!config) return undo(fmt::format("Failed to read native input stream config: {}", config.error()));
  if (config->channels == 0) return undo("Native input device default config has zero channels.");
  // Stored before the stream can deliver: the worker creates its processor from this rate and
  // drops buffers while it is zero.
  stats->source_sample_rate_hz.store(config->sample_rate_hz);
  auto format = config->sample_format;
  if (format != ai::SampleFormat::F32 && format != ai::SampleFormat::I16 && format != ai::SampleFormat::U16)
    return undo(fmt::format("Unsupported native input sample format for recording capture: {}",
                            ai::sample_format_text(format)));

  auto built = chosen->device->build_input_stream(
      ai::StreamConfig{config->channels, config->sample_rate_hz, std::nullopt},
      data_callback_for(format, pipeline, stats, config->channels),
      [stats](const ai::StreamError& e) { native_capture_stream_error(*stats, e.message); });
  if (!built) return undo(fmt::format("Failed to build native input stream: {}", built.error()));
  stream = std::move(*built);
  if (auto played = stream->play(); !played) return undo(fmt::format("Failed to start native input stream: {}", played.error()));

  NativeCaptureStreamInfo info;
  info.device_id = id->text();
  auto name = chosen->device->name();
  // A device whose name cannot be read is still usable; its id stands in for the name.
  info.device_name = name ? *name : info.device_id;
  info.is_default_device = chosen->default_id && *chosen->default_id == info.device_id;
  info.channels = config->channels;
  info.sample_rate_hz = config->sample_rate_hz;
  info.sample_format = std::string(ai::sample_format_text(format));

  // Marked only once the stream plays, so a device that fails to open leaves no started mark. A
  // failed mark shuts the running stream down again.
  if (storage) {
    if (auto marked = storage::mark_native_capture_started(app, storage->options); !marked)
      return undo(fmt::format("Failed to persist native capture local state: {}", marked.error()));
  }

  // The slot takes over the stream, worker and pipeline here, so `undo` must not be called after
  // this point.
  slot.emplace(NativeCaptureSession{std::move(stream), std::move(info), std::move(storage), std::move(*worker),
                                    std::move(pipeline), std::move(stats)});
  return native_capture_status_snapshot(*slot);
}

std::expected<NativeCaptureStatus, std::string> native_capture_stop(const app::AppHandle& app,
                                                                    NativeCaptureManager& manager) {
  auto guard = lock_native_capture_state(manager);
  if (!guard) return Fail(guard.error());
  auto& slot = **guard;
  if (!slot) return NativeCaptureStatus{};
  // The slot is emptied before the shutdown, so a later failure cannot leave a half-stopped
  // session in it. Failures below go into the last error, and the call still returns a status.
  NativeCaptureSession session = std::move(*slot);
  slot.reset();
  auto& stats = *session.stats;

  std::optional<std::string> stop_requested_at;
  if (session.storage) {
    // Marked before the shutdown, so the wait for the worker to drain does not delay it. If
    // marking fails, the manifest marker below gets an empty value.
    auto marked = storage::mark_native_stop_requested(app, session.storage->options);
    if (marked) stop_requested_at = std::move(*marked);
    else set_last_error(stats, fmt::format("Native capture stop request marker failed: {}", marked.error()));
  }

  session.stream.reset();  // no callback runs after this
  session.pipeline->close_senders();
  if (session.worker.join() == ThreadEnd::Abnormal)
    set_last_error(stats, "Native capture worker panicked while stopping.");

  if (session.storage) {
    // Taken after the join, when the worker can no longer change the counters, so emitted and
    // stored are final.
    auto snap = capture_stats_snapshot(stats);
    uint64_t emitted = snap.get(kEmittedSegments), stored = snap.get(kStoredSegments);
    if (snap.get(kSegmentStorageErrors) == 0 && emitted == stored) {
      // The count covers the segments numbered before this session too: a start at index 7 with 3
      // stored gives 10.
      uint64_t count = session.storage->first_segment_index + stored;
      if (auto ok = storage::mark_native_stop_manifest(app, session.storage->options, count, stop_requested_at); !ok)
        set_last_error(stats, fmt::format("Native capture stop manifest marker failed: {}", ok.error()));
    } else {
      // Reached when a store failed or the counts differ, for example 5 emitted and 4 stored; the
      // recording is then marked failed and gets no stop manifest.
      std::string message =
          fmt::format("Native capture emitted {} segment(s) but stored {} segment(s).", emitted, stored);
      set_last_error(stats, message);
      // A root that cannot be prepared is turned into the marker's own result type, so both
      // failures are reported by the one check below.
      auto root = storage::prepare_native_storage_root(app);
      auto marked = root ? storage::mark_native_recording_status(*root, session.storage->options, "failed", message)
                         : storage::Result<void>(std::unexpect, root.error());
      if (!marked) set_last_error(stats, fmt::format("Native capture failed marker could not be persisted: {}", marked.error()));
    }
  }
  // A second snapshot, because the marker steps above may have set the last error since the first.
  return NativeCaptureStatus{false, session.stream_info, capture_stats_snapshot(stats)};
}

std::expected<NativeCaptureStatus, std::string> native_capture_status(NativeCaptureManager& manager) {
  auto guard = lock_native_capture_state(manager);
  if (!guard) return Fail(guard.error());
  auto& slot = **guard;
  // An idle manager is not an error: it gives the default status, as stopping one does.
  if (!slot) return NativeCaptureStatus{};
  return native_capture_status_snapshot(*slot);
}

}  // namespace sarvo::recording::capture
