/*
 * Stands in for the system's power service in tests. The service creates FakeRequest objects that
 * keep a shared_ptr to it and update its counters under its mutex, so it outlives every request.
 * It must itself be owned by a shared_ptr, since creation calls shared_from_this.
 */
#include "platform/power/fake_power.h"

namespace sarvo::platform::power::fake {

class FakeRequest final : public PowerRequest {
 public:
  explicit FakeRequest(std::shared_ptr<FakePowerService> owner) : owner_(std::move(owner)) {}
  ~FakeRequest() override { release(); }
  std::expected<void, PowerCallError> clear() override {
    std::lock_guard lock(owner_->mutex_);
    // Counted before the planned error is looked at, so failed calls are included. After a failure
    // the request stays held.
    ++owner_->clears_;
    if (owner_->clear_error_) {
      auto error = std::move(*owner_->clear_error_);
      owner_->clear_error_.reset();
      return std::unexpected(std::move(error));
    }
    // Clearing twice, or destroying a cleared request, must lower the service's count only once.
    if (held_) {
      held_ = false;
      --owner_->held_;
    }
    return {};
  }

 private:
  // Used by the destructor: gives up the hold without counting a clear or using up a planned
  // error.
  void release() {
    std::lock_guard lock(owner_->mutex_);
    if (held_) {
      held_ = false;
      --owner_->held_;
    }
  }
  std::shared_ptr<FakePowerService> owner_;
  bool held_ = true;
};

std::expected<PowerRequestPtr, PowerCallError> FakePowerService::create_system_required_request(
    std::string_view who, std::string_view reason) {
  std::lock_guard lock(mutex_);
  // A planned failure returns before anything is recorded, so created() and held() do not change.
  if (create_error_) {
    auto error = std::move(*create_error_);
    create_error_.reset();
    return std::unexpected(std::move(error));
  }
  made_.push_back({std::string(who), std::string(reason)});
  ++held_;
  return std::make_unique<FakeRequest>(shared_from_this());
}

void FakePowerService::fail_next_create(PowerCallError error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}
void FakePowerService::fail_next_clear(PowerCallError error) {
  std::lock_guard lock(mutex_);
  clear_error_ = std::move(error);
}
std::size_t FakePowerService::created() const {
  std::lock_guard lock(mutex_);
  return made_.size();
}
std::size_t FakePowerService::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}
std::size_t FakePowerService::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}
std::vector<FakePowerService::Made> FakePowerService::requests() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace sarvo::platform::power::fake
