// The statistics block of one native capture session, shared by the stream's callbacks, the
// capture worker and the commands: lock-free counters plus a last-error slot that only failures
// touch. And the status record that the three capture commands reply with.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::recording::capture {

struct NativeCaptureStats {
  std::atomic<uint64_t> source_sample_rate_hz{0};
  std::atomic<uint64_t> callback_count{0};
  std::atomic<uint64_t> callback_frames{0};
  std::atomic<uint64_t> queued_frames{0};
  std::atomic<uint64_t> processed_buffers{0};
  std::atomic<uint64_t> processed_frames{0};
  std::atomic<uint64_t> source_frames_processed{0};
  std::atomic<uint64_t> canonical_frames{0};
  std::atomic<uint64_t> canonical_bytes{0};
  std::atomic<uint64_t> emitted_segments{0};
  std::atomic<uint64_t> emitted_segment_bytes{0};
  std::atomic<uint64_t> stored_segments{0};
  std::atomic<uint64_t> stored_segment_bytes{0};
  std::atomic<uint64_t> segment_storage_error_count{0};
  std::atomic<uint64_t> dropped_callbacks{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> oversized_callbacks{0};
  std::atomic<uint64_t> queue_full_count{0};
  std::atomic<uint64_t> stream_error_count{0};
  std::atomic<uint64_t> worker_exit_count{0};
  Mutex<std::optional<std::string>> last_error;
};

// The counters in reporting order, then last_error.
struct NativeCaptureStatsSnapshot {
  uint64_t values[20] = {};
  std::optional<std::string> last_error;
  uint64_t get(std::size_t i) const { return values[i]; }
};
enum StatIndex : std::size_t {
  kSourceSampleRate, kCallbackCount, kCallbackFrames, kQueuedFrames, kProcessedBuffers, kProcessedFrames,
  kSourceFramesProcessed, kCanonicalFrames, kCanonicalBytes, kEmittedSegments, kEmittedSegmentBytes,
  kStoredSegments, kStoredSegmentBytes, kSegmentStorageErrors, kDroppedCallbacks, kDroppedFrames,
  kOversizedCallbacks, kQueueFullCount, kStreamErrorCount, kWorkerExitCount,
};

NativeCaptureStatsSnapshot capture_stats_snapshot(NativeCaptureStats& stats);
void set_last_error(NativeCaptureStats& stats, std::string text);

struct NativeCaptureStreamInfo {
  std::string device_id;
  std::string device_name;
  bool is_default_device = false;
  uint16_t channels = 0;
  uint32_t sample_rate_hz = 0;
  std::string sample_format;
};

struct NativeCaptureStatus {
  bool active = false;
  std::optional<NativeCaptureStreamInfo> stream;
  std::optional<NativeCaptureStatsSnapshot> stats;
};

// {supported, platform, active, stream, stats}; stats holds the twenty counters then last_error.
Json serialize_native_capture_status(const NativeCaptureStatus& status);
Json serialize_capture_stats(const NativeCaptureStatsSnapshot& stats);

}  // namespace sarvo::recording::capture
