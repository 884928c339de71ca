/*
 * Holds the process-wide power service: both functions go through one slot, which gets the
 * platform's own service from a factory and takes a replacement through install.
 */
#include "platform/power/power.h"

#include "support/install_slot.h"

namespace sarvo::platform::power {
namespace {

InstallSlot<std::shared_ptr<PowerService>>& slot() {
  static InstallSlot<std::shared_ptr<PowerService>> s;
  return s;
}

}  // namespace

std::shared_ptr<PowerService> default_power_service() {
  return slot().get([] { return make_system_power_service(); });
}

std::shared_ptr<PowerService> install_power_service(std::shared_ptr<PowerService> service) {
  return slot().install(std::move(service));
}

}  // namespace sarvo::platform::power
