// A bounded single-producer single-consumer channel on `SpscRing`, with a close and a consumer
// that may wait: the hand-off from an audio callback to the thread that works on its samples.
//
// Thread rules: `try_send` from the producer only; `try_recv`, `recv_for` and `recv` from the
// consumer only; `close`, `closed` and `size` from anywhere. `try_send` and `try_recv` never
// allocate, lock or wait; a send wakes a waiting consumer with one futex wake (a system call that
// never blocks) and costs no system call at all while nobody waits. Only the consumer waits.
//
// Either end may close it. A closed channel refuses new items; the consumer still takes what was
// queued before.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "support/spsc_ring.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace sarvo {

template <class T, std::size_t Capacity>
class SpscChannel {
 public:
  static constexpr std::size_t capacity = Capacity;

  // Enqueues `item`; false (and `item` untouched) when the channel is full or closed.
  bool try_send(T& item) {
    if (closed_.load(std::memory_order_acquire)) return false;
    if (!ring_.try_push(item)) return false;
    signal();
    return true;
  }
  bool try_send(T&& item) { return try_send(item); }

  // Takes the oldest item without waiting; nullopt when none is queued.
  std::optional<T> try_recv() { return ring_.try_pop(); }

  enum class RecvStatus { Item, Timeout, Closed };
  // Waits up to `timeout` for an item. Closed: closed and nothing queued.
  RecvStatus recv_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const uint32_t seen = sequence_.load(std::memory_order_seq_cst);
      if (auto status = take(out)) return *status;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return RecvStatus::Timeout;
      wait_while_unchanged(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
  }

  // Waits without a time limit for the next item; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    for (;;) {
      const uint32_t seen = sequence_.load(std::memory_order_seq_cst);
      std::optional<T> out;
      if (auto status = take(out)) return out;
      wait_while_unchanged(seen, std::nullopt);
    }
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    signal();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t size() const { return ring_.size(); }

 private:
  // An item, or Closed when closed and empty; nothing when the consumer should wait.
  std::optional<RecvStatus> take(std::optional<T>& out) {
    out = ring_.try_pop();
    if (out) return RecvStatus::Item;
    if (closed_.load(std::memory_order_acquire)) {
      // Everything sent before the close is visible now.
      out = ring_.try_pop();
      return out ? RecvStatus::Item : RecvStatus::Closed;
    }
    return std::nullopt;
  }

  void signal() {
    sequence_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst)) {
#if defined(__linux__)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
    }
  }

  // Sleeps until a send or close changes the sequence from `seen`, or `left` has passed.
  void wait_while_unchanged(uint32_t seen, std::optional<std::chrono::nanoseconds> left) {
    waiting_.store(true, std::memory_order_seq_cst);
    if (sequence_.load(std::memory_order_seq_cst) == seen) {
#if defined(__linux__)
      timespec ts{};
      if (left) ts = timespec{static_cast<time_t>(left->count() / 1'000'000'000), static_cast<long>(left->count() % 1'000'000'000)};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAIT_PRIVATE, seen, left ? &ts : nullptr,
              nullptr, 0);
#else
      auto nap = std::chrono::nanoseconds(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(left ? std::min(*left, nap) : nap);
#endif
    }
    waiting_.store(false, std::memory_order_seq_cst);
  }

  SpscRing<T, Capacity> ring_;
  alignas(64) std::atomic<uint32_t> sequence_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> closed_{false};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

}  // namespace sarvo
