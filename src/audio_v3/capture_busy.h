// The process-wide capture-busy flag: held by an active v3 session recording or an active
// dictation. Taken by compare-and-set (clear to set); whoever finds it set fails with
// "capture_busy" and leaves it with its holder. Released by a plain store of clear.
#pragma once

#include <atomic>

namespace sarvo::audio_v3 {

inline constexpr const char* capture_busy_code = "capture_busy";

inline std::atomic<bool>& capture_busy_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// True when the caller now holds the flag.
inline bool try_take_capture_busy() {
  bool expected = false;
  return capture_busy_flag().compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

inline void release_capture_busy() { capture_busy_flag().store(false, std::memory_order_release); }

inline bool capture_busy_held() { return capture_busy_flag().load(std::memory_order_acquire); }

// Holds the flag from a successful take until release() or destruction.
class CaptureBusyHold {
 public:
  CaptureBusyHold() = default;
  static CaptureBusyHold take() {
    CaptureBusyHold hold;
    hold.held_ = try_take_capture_busy();
    return hold;
  }
  CaptureBusyHold(CaptureBusyHold&& other) noexcept : held_(other.held_) { other.held_ = false; }
  CaptureBusyHold& operator=(CaptureBusyHold&& other) noexcept {
    if (this != &other) {
      release();
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  CaptureBusyHold(const CaptureBusyHold&) = delete;
  CaptureBusyHold& operator=(const CaptureBusyHold&) = delete;
  ~CaptureBusyHold() { release(); }

  bool held() const { return held_; }
  explicit operator bool() const { return held_; }
  void release() {
    if (held_) release_capture_busy();
    held_ = false;
  }

 private:
  bool held_ = false;
};

}  // namespace sarvo::audio_v3
