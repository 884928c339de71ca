// A bounded single-producer single-consumer channel that never waits on the producing side and
// never allocates after construction: the hand-off between an audio callback and the thread that
// owns the capture (in both directions: filled chunks one way, empty buffers back the other).
//
// Either end may close it. A closed channel refuses new items; the consumer still takes what was
// queued before. try_send and try_recv are lock-free; only recv_for waits (for the consumer). A
// send wakes a waiting consumer with one futex wake (a system call that never blocks) and costs
// no system call at all while nobody waits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <ctime>
#endif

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
    signal();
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
    return item;
  }

  enum class RecvStatus { Item, Timeout, Closed };
  // Waits up to `timeout` for an item (consumer only). Closed: closed and nothing queued.
  RecvStatus recv_for(std::chrono::microseconds timeout, std::optional<T>& out) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const uint32_t seen = sequence_.load(std::memory_order_seq_cst);
      out = try_recv();
      if (out) return RecvStatus::Item;
      if (closed_.load(std::memory_order_acquire)) {
        out = try_recv();
        return out ? RecvStatus::Item : RecvStatus::Closed;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return RecvStatus::Timeout;
      wait_while_unchanged(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    signal();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 private:
  void signal() {
    sequence_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst)) {
#if defined(__linux__)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
#endif
    }
  }

  void wait_while_unchanged(uint32_t seen, std::chrono::nanoseconds left) {
    waiting_.store(true, std::memory_order_seq_cst);
    if (sequence_.load(std::memory_order_seq_cst) == seen) {
#if defined(__linux__)
      timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                  static_cast<long>(left.count() % 1'000'000'000)};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAIT_PRIVATE, seen, &ts,
              nullptr, 0);
#else
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
#endif
    }
    waiting_.store(false, std::memory_order_seq_cst);
  }

  std::array<T, Capacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<uint32_t> sequence_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> closed_{false};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

}  // namespace sarvo::audio_v3::dictation
