// A bounded single-producer single-consumer channel that never waits on the producing side and
// never allocates after construction: the hand-off between an audio callback and the thread that
// owns the capture (in both directions: filled chunks one way, empty buffers back the other).
//
// Either end may close it. A closed channel refuses new items; the consumer still takes what was
// queued before. try_send and try_recv are lock-free; only recv_for waits (for the consumer).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <semaphore>

namespace sarvo::audio_v3::dictation {

template <class T, std::size_t Capacity>
class SpscChannel {
 public:
  // Enqueues `item`; false (and `item` untouched) when the channel is full or closed.
  bool try_send(T& item) {
    if (closed_.load(std::memory_order_acquire)) return false;
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    std::size_t head = head_.load(std::memory_order_acquire);
    if (tail - head == Capacity) return false;
    slots_[tail % Capacity] = std::move(item);
    tail_.store(tail + 1, std::memory_order_release);
    ready_.release();
    return true;
  }

  // Takes the oldest item without waiting; nullopt when none is queued.
  std::optional<T> try_recv() {
    std::size_t head = head_.load(std::memory_order_relaxed);
    std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return std::nullopt;
    std::optional<T> item(std::move(slots_[head % Capacity]));
    slots_[head % Capacity] = T{};
    head_.store(head + 1, std::memory_order_release);
    (void)ready_.try_acquire();  // keeps the signal count near the queue's length
    return item;
  }

  enum class RecvStatus { Item, Timeout, Closed };
  // Waits up to `timeout` for an item (consumer only). Closed: closed and nothing queued.
  RecvStatus recv_for(std::chrono::microseconds timeout, std::optional<T>& out) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The queue is looked at before every wait, so a queued item is never waited for; the
      // signal count only bounds how often the wait wakes.
      out = try_recv();
      if (out) return RecvStatus::Item;
      if (closed_.load(std::memory_order_acquire)) {
        out = try_recv();
        return out ? RecvStatus::Item : RecvStatus::Closed;
      }
      if (!ready_.try_acquire_until(deadline)) {
        out = try_recv();
        return out ? RecvStatus::Item : RecvStatus::Timeout;
      }
    }
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    ready_.release();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 private:
  std::array<T, Capacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<bool> closed_{false};
  std::counting_semaphore<(1 << 16)> ready_{0};
};

}  // namespace sarvo::audio_v3::dictation
