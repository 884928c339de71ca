// An in-process power service for tests: counts requests, tells which are held, and fails the
// next creation or clear on demand.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power/power.h"

namespace sarvo::platform::power::fake {

class FakePowerService : public PowerService, public std::enable_shared_from_this<FakePowerService> {
 public:
  struct Made {
    std::string who;
    std::string reason;
  };

  std::expected<PowerRequestPtr, PowerCallError> create_system_required_request(std::string_view who,
                                                                                std::string_view reason) override;

  // The next creation (or clear) fails with this error; cleared after one use.
  void fail_next_create(PowerCallError error);
  void fail_next_clear(PowerCallError error);

  std::size_t created() const;
  std::size_t held() const;     // made and not yet released
  std::size_t clears() const;   // clear() calls, failed ones included
  std::vector<Made> requests() const;

 private:
  friend class FakeRequest;
  mutable std::mutex mutex_;
  std::optional<PowerCallError> create_error_;
  std::optional<PowerCallError> clear_error_;
  std::vector<Made> made_;
  std::size_t held_ = 0;
  std::size_t clears_ = 0;
};

}  // namespace sarvo::platform::power::fake
