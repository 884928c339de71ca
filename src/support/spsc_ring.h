// A bounded ring for exactly one producing thread and one consuming thread: the hand-off that
// audio callbacks use. Both operations are a few loads and one release store on atomics; neither
// allocates, locks, waits nor makes a system call, so either end may run on an audio callback.
//
// Thread rules: `try_push` from the producer only, `try_pop` and `empty` from the consumer only;
// `size` from anywhere (it is exact on the consumer's side). The producer's role may pass to
// another thread once the first one is done pushing for good and the hand-over is ordered by a
// release/acquire pair (for example a "gone" flag), and likewise the consumer's.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace sarvo {

template <class T, std::size_t Capacity>
class SpscRing {
  static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

 public:
  static constexpr std::size_t capacity = Capacity;

  SpscRing() = default;
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Producer. Moves `item` in; false (and `item` untouched) when the ring is full.
  bool try_push(T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= Capacity) return false;
    slots_[tail & kMask] = std::move(item);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool try_push(T&& item) { return try_push(item); }

  // Consumer. The oldest item; nullopt when the ring is empty. The slot is reset, so the ring
  // keeps nothing alive that was taken out.
  std::optional<T> try_pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<T> item(std::move(slots_[head & kMask]));
    slots_[head & kMask] = T{};
    head_.store(head + 1, std::memory_order_release);
    return item;
  }

  // Consumer: true when a `try_pop` now would find nothing.
  bool empty() const { return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire); }

  std::size_t size() const {
    // Head first: a tail read later can only be further on, so the difference never underflows.
    const std::size_t head = head_.load(std::memory_order_acquire);
    return tail_.load(std::memory_order_acquire) - head;
  }

 protected:
  // Tests start both counters near their limit to see them wrap.
  explicit SpscRing(std::size_t start) : head_(start), tail_(start) {}

 private:
  static constexpr std::size_t kMask = Capacity - 1;
  std::array<T, Capacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace sarvo
