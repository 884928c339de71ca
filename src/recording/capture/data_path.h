// The moving part of a native capture session: the stream's data callbacks mix each delivered
// block down to mono into a buffer from a pre-filled pool and hand it to the capture worker
// through a bounded lock-free queue (never waiting, never allocating); the worker converts,
// segments and stores, beats the record's local heartbeat, and returns the buffers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "recording/capture/stats.h"
#include "support/spsc_channel.h"
#include "support/spsc_ring.h"
#include "recording/storage/records.h"
#include "recording/storage/store.h"

namespace sarvo::recording::capture {

inline constexpr std::size_t kPoolBuffers = 32;
inline constexpr std::size_t kBufferCapacity = 96'000;

// The buffers, the pool they wait in and the work queue to the worker. The data callback is the
// work queue's producer and the pool's consumer; the worker is the other end of each. Once the
// worker is gone (`worker_alive` false) the callback puts buffers back into the pool itself.
struct CapturePipeline {
  CapturePipeline();
  std::array<std::vector<float>, kPoolBuffers> buffers;
  SpscRing<std::vector<float>*, kPoolBuffers> pool;
  // Holds every buffer at once: a send is refused only once the channel is closed.
  SpscChannel<std::vector<float>*, kPoolBuffers> work;
  static_assert(decltype(work)::capacity >= kPoolBuffers);
  std::atomic<bool> worker_alive{true};

  // The worker's receive: the next buffer, waiting without a limit; nullptr once the senders are
  // gone and nothing is left.
  std::vector<float>* receive();
  void close_senders();
};

struct NativeCaptureStorageContext {
  storage::Path recording_dir;
  storage::Path segments_dir;
  storage::NativeCaptureStorageOptions options;
  // Where this session's segment numbering starts: past everything still waiting under the UUID.
  uint64_t first_segment_index = 0;
};

// The data callback of every sample type (the sample converted to float first, as the stream
// format asks).
void native_capture_callback_f32(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels,
                                 std::span<const float> samples);
void native_capture_callback_i16(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels,
                                 std::span<const int16_t> samples);
void native_capture_callback_u16(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels,
                                 std::span<const uint16_t> samples);
void native_capture_stream_error(NativeCaptureStats& s, const std::string& message);

// The worker's body; returns once the work queue is closed and drained, after the final flush.
void native_capture_worker_main(std::shared_ptr<CapturePipeline> pipeline, std::shared_ptr<NativeCaptureStats> stats,
                                std::optional<NativeCaptureStorageContext> storage);

}  // namespace sarvo::recording::capture
