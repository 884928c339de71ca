// The retry delay of a background loop: it starts at `initial`, doubles after each use up to
// `ceiling`, and goes back to `initial` after a success. The defaults (2 s, at most 60 s) are the
// delivery workers' own.
#pragma once

#include <algorithm>
#include <chrono>

namespace sarvo {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds default_initial{2'000};
  static constexpr std::chrono::milliseconds default_ceiling{60'000};

  explicit Backoff(std::chrono::milliseconds initial = default_initial,
                   std::chrono::milliseconds ceiling = default_ceiling)
      : initial_(initial), ceiling_(ceiling), current_(initial) {}

  std::chrono::milliseconds current() const { return current_; }
  // Doubles the delay, at most to the ceiling (without overflowing on the way).
  void grow() { current_ = current_ > ceiling_ / 2 ? ceiling_ : std::min(current_ * 2, ceiling_); }
  void reset() { current_ = initial_; }

 private:
  std::chrono::milliseconds initial_, ceiling_, current_;
};

}  // namespace sarvo
