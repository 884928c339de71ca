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
#include "recording/storage/records.h"
#include "recording/storage/store.h"

namespace sarvo::recording::capture {

inline constexpr std::size_t kPoolBuffers = 32;
inline constexpr std::size_t kBufferCapacity = 96'000;

// A bounded multi-producer multi-consumer queue of pointers that never blocks.
template <std::size_t N>
class BoundedPointerQueue {
  static_assert((N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  BoundedPointerQueue() {
    for (std::size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  bool try_push(void* value) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & (N - 1)];
      std::size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = value;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  void* try_pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & (N - 1)];
      std::size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          void* v = c.value;
          c.seq.store(pos + N, std::memory_order_release);
          return v;
        }
      } else if (diff < 0) {
        return nullptr;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    void* value = nullptr;
  };
  std::array<Cell, N> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

// The buffers, the pool they wait in and the work queue to the worker.
struct CapturePipeline {
  CapturePipeline();
  std::array<std::vector<float>, kPoolBuffers> buffers;
  BoundedPointerQueue<kPoolBuffers> pool;
  BoundedPointerQueue<kPoolBuffers> work;
  std::atomic<uint32_t> work_signal{0};
  std::atomic<bool> senders_closed{false};  // the data callback's end is gone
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
