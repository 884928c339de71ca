#include "platform/power/power.h"

#include <mutex>
#include <utility>

namespace sarvo::platform::power {
namespace {

struct ServiceSlot {
  std::mutex mutex;
  std::shared_ptr<PowerService> installed;
  std::shared_ptr<PowerService> system;
};

ServiceSlot& slot() {
  static ServiceSlot s;
  return s;
}

}  // namespace

std::shared_ptr<PowerService> default_power_service() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.installed) return s.installed;
  if (!s.system) s.system = make_system_power_service();
  return s.system;
}

std::shared_ptr<PowerService> install_power_service(std::shared_ptr<PowerService> service) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.installed, std::move(service));
}

}  // namespace sarvo::platform::power
