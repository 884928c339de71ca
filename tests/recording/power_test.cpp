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
#include "support/private_dbus.h"
#include "support/process.h"

namespace sarvo::recording::power {
namespace {

using platform::power::PowerCallError;
using platform::power::fake::FakePowerService;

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
  EXPECT_EQ(first->acquired_at_epoch_ms, second->acquired_at_epoch_ms);
  EXPECT_EQ(service->created(), 1u);
  ASSERT_EQ(service->requests()[0].reason, "Sarvo critical audio recording");
  EXPECT_EQ(service->requests()[0].who, "Sarvo");

  auto released = power_release(manager);
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->active);
  EXPECT_EQ(service->held(), 0u);
  ASSERT_TRUE(power_release(manager));
  EXPECT_EQ(service->clears(), 1u);
  EXPECT_EQ(serialize_recording_power_status(*power_status(manager)).dump(),
            R"({"active":false,"platform":"linux","assertion_kind":"system_required","reason":null,)"
            R"("acquired_at_epoch_ms":null,"failure_count":0,"last_error":null})");
}

TEST_F(PowerFixture, FailuresAreCountedAndKeepTheHeldState) {
  service->fail_next_create({"Inhibit", "Permission denied"});
  auto refused = power_acquire(manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Inhibit failed: Permission denied");
  auto s = *power_status(manager);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.failure_count, 1u);
  EXPECT_EQ(s.last_error, "Inhibit failed: Permission denied");

  auto held = power_acquire(manager);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->last_error);
  EXPECT_EQ(held->failure_count, 1u);

  service->fail_next_clear({"close", "Input/output error (os error 5)"});
  EXPECT_EQ(power_release(manager).error(), "close failed: Input/output error (os error 5)");
  s = *power_status(manager);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.acquired_at_epoch_ms, held->acquired_at_epoch_ms);
  EXPECT_EQ(s.failure_count, 2u);
  EXPECT_EQ(service->held(), 1u);
  ASSERT_TRUE(power_release(manager));
  EXPECT_EQ(service->held(), 0u);

  manager.state.poison();
  for (auto* op : {power_acquire, power_release, power_status})
    EXPECT_EQ(op(manager).error(), "Recording power manager lock is poisoned.");
}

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

constexpr const char* kLogin1Xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

class FakeLogin1 {
 public:
  struct Call {
    std::string what, who, why, mode;
  };

  explicit FakeLogin1(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    if (!started.get()) throw std::runtime_error("fake login1 did not start");
  }
  ~FakeLogin1() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    for (int fd : held_ends_) ::close(fd);
  }

  void refuse(bool refuse) { refuse_ = refuse; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The service's end of the n-th inhibitor: it sees a hang-up once every client copy is closed.
  bool released(std::size_t n) {
    std::lock_guard lock(mutex_);
    pollfd p{held_ends_.at(n), POLLIN, 0};
    return ::poll(&p, 1, 500) == 1 && (p.revents & (POLLHUP | POLLIN)) && [&] {
      char c;
      return ::read(p.fd, &c, 1) == 0;
    }();
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLogin1*>(self_ptr);
    const char *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({what, who, why, mode});
    }
    if (self->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    int p[2];
    if (::pipe(p) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    int index = g_unix_fd_list_append(list, p[1], nullptr);
    ::close(p[1]);
    {
      std::lock_guard lock(self->mutex_);
      self->held_ends_.push_back(p[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  void run(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kLogin1Xml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    bool ok = bus && info &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr) > 0;
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    if (error) g_error_free(error);
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<int> held_ends_;
  std::atomic<bool> refuse_{false};
};

struct LogindPower : ::testing::Test {
  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("dbus-daemon");
    bus = std::make_unique<sarvo::testing::PrivateDbus>();
  }
  std::unique_ptr<sarvo::testing::PrivateDbus> bus;
};

TEST_F(LogindPower, InhibitsSleepAndReleasesByClosingTheDescriptor) {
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
  EXPECT_TRUE(login1.released(0));

  login1.refuse(true);
  auto refused = power_acquire(manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Inhibit failed: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos);
  EXPECT_EQ(power_status(manager)->failure_count, 1u);
}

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
