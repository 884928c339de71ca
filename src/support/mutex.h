// A lock around a value that remembers when a holder unwound with an exception ("poisoned").
// Poisoned locks are reported as errors by callers instead of ending the process.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace sarvo {

struct PoisonError {};

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // The underlying lock, for condition variables.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  std::expected<Guard, PoisonError> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    return Guard(this, std::move(lock));
  }

  // Does not wait: nullopt when another holder has it (or it is poisoned).
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // Tests use this to drive the poisoned-lock paths.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace sarvo
