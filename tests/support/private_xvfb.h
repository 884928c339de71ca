// A private X server (Xvfb) for tests that show real windows: it picks a free display itself and
// is stopped at the end. When the binary is missing, `available()` is false and the test skips
// (or fails under SARVO_REQUIRE_SERVICES=1, see `skip_or_fail_reason`).
#pragma once

#include <sys/types.h>

#include <string>

namespace sarvo::testing {

class PrivateXvfb {
 public:
  PrivateXvfb();
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool available() const { return !display_.empty(); }
  // ":N", for the DISPLAY variable.
  const std::string& display() const { return display_; }
  // Why it is not available.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

// True when tests must fail instead of skipping for a missing service.
bool services_required();

}  // namespace sarvo::testing
