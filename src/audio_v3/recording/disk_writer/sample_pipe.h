// The hand-off between a session's capture callback and its writer thread: a fixed pool of sample
// buffers made once at start, a work channel (callback to writer) and a pool channel (writer back
// to the callback). The callback's side never allocates, locks or waits: both of its operations
// are single-producer/single-consumer ring operations on atomics, and waking the writer is at most
// one futex wake. Only the writer waits, on the work channel.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/spsc_channel.h"
#include "support/spsc_ring.h"

namespace sarvo::audio_v3::recording::disk_writer {

inline constexpr std::size_t pool_buffer_count = 8;
inline constexpr std::size_t pool_buffer_samples = 16'384;

// A mono buffer with fixed storage; `length` samples are valid.
struct SampleBuffer {
  std::unique_ptr<float[]> data;
  std::size_t length = 0;
  static constexpr std::size_t capacity = pool_buffer_samples;
  std::span<const float> samples() const { return {data.get(), length}; }
};

class SamplePipe {
 public:
  // Makes the buffers and puts all of them in the pool channel.
  SamplePipe();
  ~SamplePipe();
  SamplePipe(const SamplePipe&) = delete;
  SamplePipe& operator=(const SamplePipe&) = delete;

  SampleBuffer& buffer(uint8_t index) { return buffers_[index]; }

  // ---- callback side (never waits) ----
  std::optional<uint8_t> take_from_pool() { return pool_.try_pop(); }
  // False when the writer is gone (the buffer goes back to the pool: it is not lost for later).
  bool send_work(uint8_t index);
  void close_work();  // the callback's sender is released

  // ---- writer side ----
  // Waits for the next filled buffer; none once the work channel is closed and drained.
  std::optional<uint8_t> receive_work();
  // Without waiting, for tests and draining.
  std::optional<uint8_t> try_receive_work() { return work_.try_recv(); }
  void return_to_pool(uint8_t index);
  void close_writer_side();  // the writer's receiver and pool sender are released

  // Buffers waiting in the pool channel (all of them once the writer has caught up).
  std::size_t pool_available() const { return pool_.size(); }
  bool writer_gone() const { return writer_gone_.load(std::memory_order_acquire); }
  bool work_closed() const { return work_.closed(); }

 private:
  // Both rings hold every buffer number at once, so a push finds room unless a buffer number is
  // pushed twice.
  static constexpr std::size_t kRingSlots = 16;
  static_assert(kRingSlots >= pool_buffer_count);
  std::array<SampleBuffer, pool_buffer_count> buffers_;
  SpscChannel<uint8_t, kRingSlots> work_;
  SpscRing<uint8_t, kRingSlots> pool_;
  std::atomic<bool> writer_gone_{false};
};

// The callback's ends: the work channel's only sender and the pool channel's receiver. Releasing
// it (with the stream that owns the callback) closes the work channel.
class CallbackEnds {
 public:
  CallbackEnds() = default;
  explicit CallbackEnds(std::shared_ptr<SamplePipe> pipe) : pipe_(std::move(pipe)) {}
  CallbackEnds(CallbackEnds&&) noexcept = default;
  CallbackEnds& operator=(CallbackEnds&& other) noexcept {
    if (this != &other) {
      release();
      pipe_ = std::move(other.pipe_);
    }
    return *this;
  }
  ~CallbackEnds() { release(); }
  SamplePipe* operator->() const { return pipe_.get(); }
  SamplePipe& operator*() const { return *pipe_; }
  explicit operator bool() const { return pipe_ != nullptr; }
  void release() {
    if (pipe_) pipe_->close_work();
    pipe_.reset();
  }

 private:
  std::shared_ptr<SamplePipe> pipe_;
};

// The writer's ends: the work channel's receiver and the pool channel's sender.
class WriterEnds {
 public:
  WriterEnds() = default;
  explicit WriterEnds(std::shared_ptr<SamplePipe> pipe) : pipe_(std::move(pipe)) {}
  WriterEnds(WriterEnds&&) noexcept = default;
  WriterEnds& operator=(WriterEnds&& other) noexcept {
    if (this != &other) {
      release();
      pipe_ = std::move(other.pipe_);
    }
    return *this;
  }
  ~WriterEnds() { release(); }
  SamplePipe* operator->() const { return pipe_.get(); }
  explicit operator bool() const { return pipe_ != nullptr; }
  void release() {
    if (pipe_) pipe_->close_writer_side();
    pipe_.reset();
  }

 private:
  std::shared_ptr<SamplePipe> pipe_;
};

}  // namespace sarvo::audio_v3::recording::disk_writer
