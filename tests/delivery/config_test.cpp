// The delivery configuration commands and the credential lease.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/recording/delivery/config/config.h"
#include "delivery/delivery_support.h"
#include "support/app_fixture.h"
#include "support/backoff.h"

namespace sarvo::delivery_test {
namespace {

namespace cfg = dl::config;

// Commands are sent through run(), which dispatches them by name through the application's own
// command table against the fixture runtime and hands each reply or error to seen(). The base
// class searches those texts and the captured log for kToken when the test ends, so a test that
// calls a command here also checks for a leaked token. Lease tests skip the commands and call the
// cfg functions directly.
class DeliveryConfigTest : public TokenSafeTest {
 protected:
  app::CommandResult run(const std::string& name, Json payload = Json::object()) {
    auto r = testing::call(table_, fx_.runtime, fx_.request(name, std::move(payload)));
    // Success and failure are both recorded, because an error text could carry the token just as a
    // reply could.
    if (r) seen(std::get<Json>(*r).dump());
    else seen(r.error().dump());
    return r;
  }
  // Success and error come back as the same Json type, so a caller can compare the result with an
  // object field or with an error sentence. A refused configuration is a Json string, not an
  // object.
  Json configure(const std::string& url, const std::string& token = kToken, const std::string& version = "0.5.2") {
    auto r = run("audio_v3_delivery_configure",
                 Json{{"config", {{"api_base_url", url}, {"session_token", token}, {"desktop_version", version}}}});
    return r ? std::get<Json>(*r) : r.error();
  }
  cfg::ConfigManager& manager() { return *fx_.states.find<cfg::ConfigManager>(); }
  // Reads the slot directly because no command reply exposes the lease. It returns null when
  // nothing is configured. The lock result is dereferenced without a check, so call this only
  // while the slot is not poisoned.
  cfg::LeaseRef stored_lease() {
    auto g = manager().slot->lock();
    return (*g)->has_value() ? (**g)->lease : nullptr;
  }

  testing::AppFixture fx_;
  app::CommandTable table_ = app::build_app_command_table();
};

TEST_F(DeliveryConfigTest, ValidationTable) {
  struct Case {
    std::string url, token, version;
    std::string expected;  // an error sentence, or the stored address
  };
  const std::string bad_url = "Native delivery requires an absolute HTTP(S) API base URL.";
  const std::string insecure =
      "Native delivery requires an https:// API base URL; http:// is accepted only for a loopback host.";
  for (const auto& c : std::vector<Case>{
           {"https://api.sarvo.example///", kToken, "1", "https://api.sarvo.example"},
           {"https://api.sarvo.example/prefix/", kToken, "1", "https://api.sarvo.example/prefix"},
           {"http://127.0.0.1:9000/", kToken, "1", "http://127.0.0.1:9000"},
           {"http://localhost:9000", kToken, "1", "http://localhost:9000"},
           {"http://[::1]:9000", kToken, "1", "http://[::1]:9000"},
           {"HTTPS://api.sarvo.example", kToken, "1", bad_url},
           {"api.sarvo.example", kToken, "1", bad_url},
           {"https:///", kToken, "1", bad_url},
           {"", kToken, "1", bad_url},
           {" https://api.sarvo.example", kToken, "1", bad_url},
           // A token must never travel in the clear beyond this machine.
           {"http://api.sarvo.example", kToken, "1", insecure},
           {"http://192.168.1.10:9000", kToken, "1", insecure},
           {"http://127.0.0.1.example.org", kToken, "1", insecure},
           {"ftp://x", "   ", "1", bad_url},                    // address first
           {"https://a.example", " \t\u00a0\u3000", " ", "Native delivery requires a non-empty session token."},
           {"https://a.example", kToken, "\u2003\n", "Native delivery requires the desktop app version."},
           // The version is replied and sent in a header: a text that is no version is refused.
           {"https://a.example", kToken, "1.0.0-rc.1+build_7", "https://a.example"},
           {"https://a.example", kToken, std::string(1 << 20, '1'), "Native delivery requires the desktop app version."},
           {"https://a.example", kToken, std::string(65, '1'), "Native delivery requires the desktop app version."},
           {"https://a.example", kToken, std::string(64, '1'), "https://a.example"},
           {"https://a.example", kToken, "0.5.2\r\nx-evil: 1", "Native delivery requires the desktop app version."},
           {"https://a.example", kToken, "0.5 2", "Native delivery requires the desktop app version."},
           {"https://a.example", kToken, "0.5.2\u00e9", "Native delivery requires the desktop app version."},
       }) {
    Json reply = configure(c.url, c.token, c.version);
    // The expected text selects the branch: stored addresses begin with "http", while the error
    // sentences begin with "Native". A new error sentence starting with "http" would be taken for
    // an address.
    if (c.expected.starts_with("http")) {
      // Stops the test before the lookups below, since indexing an error string by key would throw
      // and hide which address failed.
      ASSERT_TRUE(reply.is_object()) << c.url << ": " << reply.dump();
      EXPECT_EQ(reply["api_base_url"], c.expected);
      EXPECT_EQ(reply["configured"], true);
    } else {
      EXPECT_EQ(reply, Json(c.expected)) << c.url;
    }
  }
}

TEST_F(DeliveryConfigTest, StatusRepliesAndTheirKeyOrder) {
  auto empty = std::get<Json>(*run("audio_v3_delivery_status"));
  // Comparing the dumped text pins the key order as well as the values, and shows that unset
  // fields are sent as null instead of being left out.
  EXPECT_EQ(empty.dump(),
            R"({"configured":false,"api_base_url":null,"desktop_version":null,"session_token_present":false,"configured_at_epoch_ms":null})");
  // Spaces around the version are accepted, unlike the inner space of "0.5 2" in the validation
  // table.
  Json reply = configure("https://api.sarvo.example/", " " + kToken + " ", " 0.5.2 ");
  EXPECT_EQ(reply["desktop_version"], " 0.5.2 ");  // kept exactly as given
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  // This order is not alphabetical, so a Json type that sorted its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "api_base_url", "desktop_version", "session_token_present",
                                            "configured_at_epoch_ms"}));
  EXPECT_EQ(reply["session_token_present"], true);
  // The time is taken inside the command, before this line runs, hence a tolerance of 5000 ms
  // instead of equality.
  EXPECT_NEAR(reply["configured_at_epoch_ms"].get<double>(), static_cast<double>(sarvo::epoch_ms_now()), 5000.0);
  // The token is kept with its spaces, and appears in no reply.
  EXPECT_EQ(cfg::credential_lease_read_token(*stored_lease()).value(), " " + kToken + " ");
  // Full equality includes the timestamp: status must report the moment of configuring, not the
  // moment of asking.
  EXPECT_EQ(std::get<Json>(*run("audio_v3_delivery_status")), reply);
}

TEST_F(DeliveryConfigTest, ReconfigureRevokesTheOldLeaseAndAFailedOneKeepsIt) {
  configure("https://one.example");
  // Holding the old reference lets the test see the lease's state after the slot has moved on to
  // another one.
  auto first = stored_lease();
  // The loopback address and the token are acceptable, so the empty version alone causes the
  // refusal. Validation therefore has to finish before the stored lease is touched, or a mistyped
  // update would end a working session.
  configure("http://127.0.0.1:1", kToken, "");  // refused
  EXPECT_EQ(stored_lease(), first);
  EXPECT_TRUE(cfg::credential_lease_active(*first));
  configure("https://two.example", kToken + "2");
  auto second = stored_lease();
  EXPECT_NE(second, first);
  EXPECT_FALSE(cfg::credential_lease_active(*first));
  EXPECT_EQ(cfg::credential_lease_ensure_active(*first).error(), "Native delivery credentials have been revoked.");
  EXPECT_TRUE(cfg::credential_lease_active(*second));

  // Revoked (as after a 401): reported as unconfigured although still stored.
  cfg::revoke_credential_lease(*second);
  auto status = std::get<Json>(*run("audio_v3_delivery_status"));
  EXPECT_EQ(status["configured"], false);
  EXPECT_TRUE(status["api_base_url"].is_null());
  // Configured status depends on the lease being active, not merely on the slot being filled, so
  // code that reads the slot must check the lease too.
  EXPECT_NE(stored_lease(), nullptr);
  EXPECT_EQ(configure("https://three.example")["configured"], true);

  auto cleared = std::get<Json>(*run("audio_v3_delivery_clear"));
  EXPECT_EQ(cleared["configured"], false);
  EXPECT_EQ(std::get<Json>(*run("audio_v3_delivery_clear")), cleared);  // twice is harmless
  EXPECT_EQ(stored_lease(), nullptr);
}

TEST_F(DeliveryConfigTest, ArgumentAndLockErrors) {
  auto missing = run("audio_v3_delivery_configure", Json{{"config", {{"api_base_url", "https://a"}, {"session_token", "t"}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Json("invalid args `config` for command `audio_v3_delivery_configure`: missing field `desktop_version`"));
  // Here the field is present with the wrong type. Just the common prefix is compared, leaving the
  // wording of the type error free.
  auto typed = run("audio_v3_delivery_configure",
                   Json{{"config", {{"api_base_url", "https://a"}, {"session_token", 5}, {"desktop_version", "1"}}}});
  ASSERT_FALSE(typed.has_value());
  EXPECT_NE(typed.error().get<std::string>().find("invalid args `config`"), std::string::npos);

  // Poisoning affects the later commands of this test, so it comes after the argument checks. The
  // configure call below uses valid input, which leaves the lock as the reason for its error.
  manager().slot->poison();
  for (const char* name : {"audio_v3_delivery_status", "audio_v3_delivery_clear"}) {
    auto r = run(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Json("Native delivery config lock is poisoned."));
  }
  EXPECT_EQ(configure("https://a.example"), Json("Native delivery config lock is poisoned."));
}

TEST_F(DeliveryConfigTest, LeaseGuardRunsOnlyWhileTheTokenIsHeld) {
  auto lease = cfg::create_credential_lease(kToken);
  int runs = 0;
  // The counter shows whether a guarded operation really ran, which the returned error alone would
  // not prove.
  auto op = [&]() -> std::expected<int, std::string> { return ++runs; };
  EXPECT_EQ(cfg::with_credential_lease(*lease, op).value(), 1);

  // The checks and another guarded change do not wait for a guarded change that runs (a helper
  // of the pass deletes files under the lease while the next request is checked): only a revoke
  // waits.
  {
    std::atomic<bool> checked{false};
    // Declared outside the guarded operation so it can be joined after the guard is released.
    // Joining inside would hang the test if the checks did wait for the guard.
    std::thread other;
    auto held = cfg::with_credential_lease(*lease, [&]() -> std::expected<void, std::string> {
      other = std::thread([&] {
        bool ok = cfg::credential_lease_ensure_active(*lease).has_value() &&
                  cfg::credential_lease_read_token(*lease).value_or("") == kToken &&
                  cfg::with_credential_lease(*lease, op).has_value();
        checked = ok;
      });
      // The deadline turns a blocked check into a failed expectation: after 10 seconds the
      // operation returns, the guard is released and the other thread can finish.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!checked.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(checked.load()) << "the checks waited for the guarded change";
      return {};
    });
    other.join();
    EXPECT_TRUE(held.has_value());
    // One run came from the first call and one from the other thread. The join above makes it
    // valid to read this plain int here.
    EXPECT_EQ(runs, 2);
  }

  // A revoke that arrives while a guarded change runs waits for it to finish.
  std::atomic<bool> inside{false};
  std::atomic<bool> revoked{false};
  std::thread revoker;
  auto slow = cfg::with_credential_lease(*lease, [&]() -> std::expected<void, std::string> {
    inside = true;
    // The thread starts while the guard is held and is joined after it is released; a join in here
    // would deadlock, with the revoke waiting for this operation and this operation for the
    // revoke.
    revoker = std::thread([&] {
      cfg::revoke_credential_lease(*lease);
      revoked = true;
    });
    // Gives the revoke time to arrive. If the thread starts late the check below still passes, so
    // a slow machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(revoked.load());
    return {};
  });
  revoker.join();
  EXPECT_TRUE(slow.has_value());
  EXPECT_TRUE(revoked.load());
  EXPECT_EQ(cfg::with_credential_lease(*lease, op).error(), "Native delivery credentials have been revoked.");
  // Still 2: the revoked lease refused the operation before calling it.
  EXPECT_EQ(runs, 2);
  cfg::revoke_credential_lease(*lease);  // again: nothing changes

  // A failing guarded operation poisons the lease; revoking still works.
  auto other = cfg::create_credential_lease(kToken);
  // The exception reaches the caller unchanged, and the lease stays poisoned afterwards.
  EXPECT_THROW(cfg::with_credential_lease(*other, []() -> std::expected<void, std::string> { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The active check has no error to return, so a poisoned lease simply counts as inactive, while
  // the calls below name the reason.
  EXPECT_FALSE(cfg::credential_lease_active(*other));
  EXPECT_EQ(cfg::credential_lease_read_token(*other).error(), "Native credential lease lock is poisoned.");
  EXPECT_EQ(cfg::with_credential_lease(*other, op).error(), "Native credential lease lock is poisoned.");
  cfg::revoke_credential_lease(*other);
  // The poisoned message wins over the revoked one even after a revoke.
  EXPECT_EQ(cfg::credential_lease_ensure_active(*other).error(), "Native credential lease lock is poisoned.");
}

TEST(DeliveryShared, StopChannelAndReaping) {
  auto channel = dl::make_stop_channel();
  // An empty channel with a living sender reports Timeout, which keeps it distinct from the
  // Disconnected result further down.
  EXPECT_EQ(channel.receiver.try_receive(), dl::StopWait::Timeout);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::milliseconds(30)), dl::StopWait::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  // Sent before anyone waits: the signal has to be kept for the next wait, which then returns Stop
  // well before its 5 seconds are up.
  channel.sender.send();
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::seconds(5)), dl::StopWait::Stop);

  dl::WorkerControl control;
  std::atomic<bool> release{false};
  // The receiver is kept apart from the control, so it outlives the sender that reaping destroys.
  auto rx = std::move(channel.receiver);
  control.stop_sender.emplace(std::move(channel.sender));
  control.thread = std::move(*Thread::spawn("reap-test", [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  dl::reap_finished_worker(control);  // still running: nothing changes, no wait
  EXPECT_TRUE(control.thread.has_value());
  EXPECT_TRUE(control.stop_sender.has_value());
  // Reaping does not wait for a running thread, so the test must first see the thread finished or
  // the next call could again change nothing.
  release = true;
  while (!control.thread->is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  dl::reap_finished_worker(control);
  EXPECT_FALSE(control.thread.has_value());
  EXPECT_FALSE(control.stop_sender.has_value());
  // The dropped sending end ends any wait instead of letting a loop spin or hang.
  EXPECT_EQ(rx.wait_for(std::chrono::seconds(5)), dl::StopWait::Disconnected);

  sarvo::Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    // Read before growing, so the first entry is the starting wait. Counts are divided by 1000,
    // and each step doubles until the limit: after 32 comes 60 instead of 64, and it stays there.
    waits.push_back(b.current().count() / 1000);
    b.grow();
  }
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
}  // namespace sarvo::delivery_test
