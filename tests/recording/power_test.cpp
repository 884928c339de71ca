// The recording power request: its state machine against the fake service, and the real logind
// backend against a small login1 service on a private bus.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/command_table.h"
#include "platform/power/fake_power.h"
#include "recording/power/power.h"
#include "support/app_fixture.h"
#include "support/fake_login1.h"
#include "support/private_dbus.h"
#include "support/process.h"

namespace sarvo::recording::power {
namespace {

using platform::power::PowerCallError;
using platform::power::fake::FakePowerService;

// Members are built in the order they are declared: the fake must exist before it is installed,
// and the manager comes last, so it is destroyed first, while the fake is still in place. Each
// test gets its own fixture, so counts such as created() and clears() start afresh.
struct PowerFixture : ::testing::Test {
  std::shared_ptr<FakePowerService> service = std::make_shared<FakePowerService>();
  platform::power::ScopedPowerService installed{service};
  RecordingPowerManager manager;
};

TEST_F(PowerFixture, AcquireTwiceHoldsOneRequestAndReleaseTwiceIsQuiet) {
  auto first = power_acquire(manager);
  ASSERT_TRUE(first);
  auto second = power_acquire(manager);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->active);
  // An equal timestamp shows that the second acquire reported the hold taken by the first instead
  // of renewing it.
  EXPECT_EQ(first->acquired_at_epoch_ms, second->acquired_at_epoch_ms);
  EXPECT_EQ(service->created(), 1u);
  ASSERT_EQ(service->requests()[0].reason, "Sarvo critical audio recording");
  EXPECT_EQ(service->requests()[0].who, "Sarvo");

  auto released = power_release(manager);
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->active);
  EXPECT_EQ(service->held(), 0u);
  // Releasing with nothing held succeeds and does not reach the service, so clears() stays at 1.
  ASSERT_TRUE(power_release(manager));
  EXPECT_EQ(service->clears(), 1u);
  // Comparing the dumped text pins the key order as well as the values. After a release the reason
  // and timestamp go back to null.
  EXPECT_EQ(serialize_recording_power_status(*power_status(manager)).dump(),
            R"({"active":false,"platform":"linux","assertion_kind":"system_required","reason":null,)"
            R"("acquired_at_epoch_ms":null,"failure_count":0,"last_error":null})");
}

TEST_F(PowerFixture, FailuresAreCountedAndKeepTheHeldState) {
  // The error text is the failing operation, then " failed: ", then the service's message, and the
  // same text is returned and kept as last_error.
  service->fail_next_create({"Inhibit", "Permission denied"});
  auto refused = power_acquire(manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Inhibit failed: Permission denied");
  auto s = *power_status(manager);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.failure_count, 1u);
  EXPECT_EQ(s.last_error, "Inhibit failed: Permission denied");

  // A successful acquire clears last_error but leaves failure_count alone. The count is a running
  // total: 1 here, 2 after the failed release below.
  auto held = power_acquire(manager);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->last_error);
  EXPECT_EQ(held->failure_count, 1u);

  // A release that fails must leave the hold in place with its first timestamp, because the
  // service still has the request. That is what lets the next release try again and succeed.
  service->fail_next_clear({"close", "Input/output error (os error 5)"});
  EXPECT_EQ(power_release(manager).error(), "close failed: Input/output error (os error 5)");
  s = *power_status(manager);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.acquired_at_epoch_ms, held->acquired_at_epoch_ms);
  EXPECT_EQ(s.failure_count, 2u);
  EXPECT_EQ(service->held(), 1u);
  ASSERT_TRUE(power_release(manager));
  EXPECT_EQ(service->held(), 0u);

  // The three operations share one signature, so one loop can check that each of them reports a
  // poisoned lock as an error.
  manager.state.poison();
  for (auto* op : {power_acquire, power_release, power_status})
    EXPECT_EQ(op(manager).error(), "Recording power manager lock is poisoned.");
}

// The three calls share nothing but fx.runtime, so the status call can see the acquire only if the
// commands keep their state there and not per call.
TEST(PowerCommands, AreWiredToTheSharedState) {
  auto service = std::make_shared<FakePowerService>();
  platform::power::ScopedPowerService installed{service};
  sarvo::testing::AppFixture fx;
  auto table = app::build_app_command_table();
  auto r = sarvo::testing::call(table, fx.runtime, fx.request("recording_power_acquire"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Json>(*r)["active"], true);
  EXPECT_EQ(std::get<Json>(*r)["reason"], "Sarvo critical audio recording");
  r = sarvo::testing::call(table, fx.runtime, fx.request("recording_power_status"));
  EXPECT_EQ(std::get<Json>(*r)["active"], true);
  r = sarvo::testing::call(table, fx.runtime, fx.request("recording_power_release"));
  EXPECT_EQ(std::get<Json>(*r)["active"], false);
}

// ---- logind's inhibitor, as a tiny login1 service on a private bus ----

using sarvo::testing::FakeLogin1;

// The bus is held by pointer because it is started in SetUp, after the check for dbus-daemon.
// Until then it is null.
struct LogindPower : ::testing::Test {
  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("dbus-daemon");
    bus = std::make_unique<sarvo::testing::PrivateDbus>();
  }
  std::unique_ptr<sarvo::testing::PrivateDbus> bus;
};

TEST_F(LogindPower, InhibitsSleepAndReleasesByClosingTheDescriptor) {
  // The service and the backend must be given the same bus address, and login1 has to be up before
  // the first acquire calls it.
  FakeLogin1 login1(bus->address());
  platform::power::ScopedPowerService installed{platform::power::make_logind_power_service(bus->address())};
  RecordingPowerManager manager;

  auto held = power_acquire(manager);
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(held->active);
  auto calls = login1.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "sleep");
  EXPECT_EQ(calls[0].who, "Sarvo");
  EXPECT_EQ(calls[0].why, "Sarvo critical audio recording");
  EXPECT_EQ(calls[0].mode, "block");
  ASSERT_TRUE(power_acquire(manager));
  EXPECT_EQ(login1.calls().size(), 1u);  // still the one request

  ASSERT_TRUE(power_release(manager));
  // An inhibitor lock lasts as long as its descriptor is open, so the service sees a release when
  // that is closed. Index 0 is the first Inhibit call.
  EXPECT_TRUE(login1.released(0));

  login1.refuse(true);
  auto refused = power_acquire(manager);
  ASSERT_FALSE(refused);
  // rfind with position 0 is a starts-with test. Only the prefix is fixed here, since the rest of
  // the text comes from the D-Bus error.
  EXPECT_EQ(refused.error().rfind("Inhibit failed: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos);
  EXPECT_EQ(power_status(manager)->failure_count, 1u);
}

// With no login1 service on the private bus, the call itself fails. It is reported with the same
// prefix as a refusal, and the manager stays inactive.
TEST_F(LogindPower, NoLogindOnTheBusFailsTheAcquire) {
  platform::power::ScopedPowerService installed{platform::power::make_logind_power_service(bus->address())};
  RecordingPowerManager manager;
  auto refused = power_acquire(manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Inhibit failed: ", 0), 0u);
  EXPECT_FALSE(power_status(manager)->active);
}

}  // namespace
}  // namespace sarvo::recording::power
