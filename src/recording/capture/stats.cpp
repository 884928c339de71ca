/*
 * Copies a capture session's live counters into a plain snapshot, and turns that snapshot into the
 * JSON reply of the capture commands. The counters are read one by one without a common lock, so a
 * snapshot taken during a capture can mix slightly different moments. Only position links a
 * counter, its slot in the snapshot and its JSON key.
 */
#include "recording/capture/stats.h"

#include "platform/audio_input/audio_input.h"

namespace sarvo::recording::capture {
namespace {

// Key i names values[i], so this order must match the counter table in capture_stats_snapshot and
// StatIndex in the header. Moving one entry alone would still compile and report a number under
// another counter's key.
constexpr const char* kStatKeys[20] = {
    "source_sample_rate_hz", "callback_count",     "callback_frames",        "queued_frames",
    "processed_buffers",     "processed_frames",   "source_frames_processed", "canonical_frames",
    "canonical_bytes",       "emitted_segments",   "emitted_segment_bytes",   "stored_segments",
    "stored_segment_bytes",  "segment_storage_error_count", "dropped_callbacks", "dropped_frames",
    "oversized_callbacks",   "queue_full_count",   "stream_error_count",      "worker_exit_count",
};

}  // namespace

NativeCaptureStatsSnapshot capture_stats_snapshot(NativeCaptureStats& s) {
  NativeCaptureStatsSnapshot out;
  const std::atomic<uint64_t>* counters[20] = {
      &s.source_sample_rate_hz, &s.callback_count,     &s.callback_frames,        &s.queued_frames,
      &s.processed_buffers,     &s.processed_frames,   &s.source_frames_processed, &s.canonical_frames,
      &s.canonical_bytes,       &s.emitted_segments,   &s.emitted_segment_bytes,   &s.stored_segments,
      &s.stored_segment_bytes,  &s.segment_storage_error_count, &s.dropped_callbacks, &s.dropped_frames,
      &s.oversized_callbacks,   &s.queue_full_count,   &s.stream_error_count,      &s.worker_exit_count,
  };
  for (std::size_t i = 0; i < 20; ++i) out.values[i] = counters[i]->load();
  // A poisoned lock leaves the text absent; the counters are reported all the same.
  if (auto guard = s.last_error.lock()) out.last_error = **guard;
  return out;
}

void set_last_error(NativeCaptureStats& stats, std::string text) {
  auto guard = stats.last_error.lock();
  if (!guard) return;  // poisoned: the text is dropped
  **guard = std::move(text);
}

Json serialize_capture_stats(const NativeCaptureStatsSnapshot& stats) {
  Json j = Json::object();
  for (std::size_t i = 0; i < 20; ++i) j[kStatKeys[i]] = stats.values[i];
  j["last_error"] = stats.last_error ? Json(*stats.last_error) : Json(nullptr);
  return j;
}

Json serialize_native_capture_status(const NativeCaptureStatus& status) {
  Json j = Json::object();
  j["supported"] = true;
  j["platform"] = std::string(platform::audio_input::platform_name());
  j["active"] = status.active;
  if (status.stream) {
    Json s = Json::object();
    s["device_id"] = status.stream->device_id;
    s["device_name"] = status.stream->device_name;
    s["is_default_device"] = status.stream->is_default_device;
    s["channels"] = status.stream->channels;
    s["sample_rate_hz"] = status.stream->sample_rate_hz;
    s["sample_format"] = status.stream->sample_format;
    j["stream"] = std::move(s);
  } else {
    j["stream"] = nullptr;
  }
  // With no stats the whole block is null, whereas a session without errors has a block whose
  // last_error is null.
  j["stats"] = status.stats ? serialize_capture_stats(*status.stats) : Json(nullptr);
  return j;
}

}  // namespace sarvo::recording::capture
