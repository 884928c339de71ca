// How a platform backend is chosen: the system's unless a test installed one, nested installs
// coming back in order; and the retry back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/backoff.h"
#include "support/install_slot.h"

namespace sarvo {
namespace {

struct Service {
  std::string name;
};

InstallSlot<std::shared_ptr<Service>>& slot() {
  static InstallSlot<std::shared_ptr<Service>> s;
  return s;
}
int systems_made = 0;
std::shared_ptr<Service> current() {
  return slot().get([] {
    ++systems_made;
    return std::make_shared<Service>(Service{"system"});
  });
}
std::shared_ptr<Service> install(std::shared_ptr<Service> s) { return slot().install(std::move(s)); }
using ScopedService = ScopedInstall<std::shared_ptr<Service>, &install>;

TEST(InstallSlot, SystemUnlessInstalledAndNestedInstallsComeBackInOrder) {
  EXPECT_EQ(current()->name, "system");
  EXPECT_EQ(current()->name, "system");
  EXPECT_EQ(systems_made, 1);  // made once, on first use
  {
    ScopedService outer(std::make_shared<Service>(Service{"outer"}));
    EXPECT_EQ(current()->name, "outer");
    {
      ScopedService inner(std::make_shared<Service>(Service{"inner"}));
      EXPECT_EQ(current()->name, "inner");
    }
    EXPECT_EQ(current()->name, "outer");
    ScopedService empty(nullptr);  // an empty install means the system's
    EXPECT_EQ(current()->name, "system");
  }
  EXPECT_EQ(current()->name, "system");
  EXPECT_EQ(systems_made, 1);
  EXPECT_EQ(install(nullptr), nullptr);  // nothing left installed
}

TEST(Backoff, DoublesToTheCeilingAndResets) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds initial, ceiling;
    std::vector<long> waits;  // current() before each of five grow() calls
  };
  const Case cases[] = {
      {Backoff::default_initial, Backoff::default_ceiling, {2'000, 4'000, 8'000, 16'000, 32'000}},
      {milliseconds(3), milliseconds(10), {3, 6, 10, 10, 10}},
      {milliseconds(20), milliseconds(10), {20, 10, 10, 10, 10}},  // starts above its ceiling
      {milliseconds::max() / 2 + milliseconds(1), milliseconds::max(),
       {(milliseconds::max() / 2 + milliseconds(1)).count(), milliseconds::max().count(),
        milliseconds::max().count(), milliseconds::max().count(), milliseconds::max().count()}},  // no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial.count());
    Backoff b(c.initial, c.ceiling);
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i) {
      waits.push_back(static_cast<long>(b.current().count()));
      b.grow();
    }
    EXPECT_EQ(waits, c.waits);
    b.reset();
    EXPECT_EQ(b.current(), c.initial);
  }
}

}  // namespace
}  // namespace sarvo
