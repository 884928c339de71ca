// The native sync worker: start, stop, status, its pauses and back-off, and the one-shot flush.
#include <gtest/gtest.h>

#include <atomic>

#include "app/command_table.h"
#include "recording/storage/lifecycle.h"
#include "recording/sync_worker/sync_worker.h"
#include "support/app_fixture.h"
#include "support/devservice.h"
#include "support/process.h"

namespace sarvo::recording::sync_worker {
namespace {

using namespace std::chrono_literals;
using sarvo::testing::eventually;
namespace sc = sync_config;

// Exercises the background sync worker through its start, stop and status functions, with the
// managers taken from an app fixture. SetUp shortens the timings and wraps the client factory in a
// counter before a test starts the worker; the tests then poll the status to follow its cycles.
// TearDown asks for a stop, waits until the worker is inactive and then joins its thread, in that
// order, as the thread uses state that the fixture owns. The plain tests further down build their
// own fixture to check poisoned locks and the command table.
struct SyncWorker : ::testing::Test {
  sarvo::testing::AppFixture fx;
  // These references point into fx.app, so fx must stay declared above them: members are
  // initialized in order of declaration.
  NativeRecordingSyncWorkerManager& worker = *fx.app.state<NativeRecordingSyncWorkerManager>();
  sc::NativeRecordingSyncConfigManager& config = *fx.app.state<sc::NativeRecordingSyncConfigManager>();
  // Atomic because the worker's thread raises it through the factory while the test thread reads
  // it.
  std::atomic<int> clients_built{0};

  void SetUp() override {
    // The third value is the wait while nothing is configured; the last two are the first back-off
    // delay and its upper limit. The tests below check 80, 50 and 200 by number.
    worker.timings = {40ms, 60ms, 80ms, 50ms, 200ms};
    worker.client_factory = [this](const sc::NativeRecordingSyncConfig& snapshot) {
      ++clients_built;
      return build_native_sync_client(snapshot);
    };
  }
  void TearDown() override {
    (void)native_sync_worker_stop(worker);
    eventually([&] { return !native_sync_worker_status(worker)->active; }, 5s);
    // Join the thread before the fixture's folders go away.
    eventually([&] {
      // The lock is taken anew for each try and released between tries. Reaping clears the thread
      // handle once the thread has finished, which is what ends the wait.
      auto control = worker.control.lock();
      audio_v3::recording::delivery::reap_finished_worker(**control);
      return !(*control)->thread.has_value();
    }, 5s);
  }
  NativeRecordingSyncWorkerStatus status() { return *native_sync_worker_status(worker); }
};

TEST_F(SyncWorker, WithoutConfigurationItWaitsAndSaysSo) {
  auto started = native_sync_worker_start(fx.app, worker, config);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->active);
  EXPECT_FALSE(started->stop_requested);
  EXPECT_TRUE(started->last_started_epoch_ms.has_value());
  auto again = native_sync_worker_start(fx.app, worker, config);
  // Starting a running worker changes nothing, so the start time is that of the first call.
  EXPECT_EQ(again->last_started_epoch_ms, started->last_started_epoch_ms);
  ASSERT_TRUE(eventually([&] { return status().last_error.has_value(); }, 2s));
  auto s = status();
  EXPECT_EQ(*s.last_error, "Native recording sync is not configured.");
  // Exactly the unconfigured wait from SetUp, not a back-off delay.
  EXPECT_EQ(*s.next_retry_epoch_ms - *s.last_run_epoch_ms, 80u);
  EXPECT_EQ(clients_built.load(), 0);

  auto stopped = native_sync_worker_stop(worker);
  // The waiting thread may already have ended by the time the reply is built.
  EXPECT_TRUE(stopped->stop_requested || !stopped->active);
  ASSERT_TRUE(eventually([&] { return !status().active; }, 2s));
  s = status();
  // The stop flag and the pending retry are cleared when the worker ends, while the last error
  // stays readable.
  EXPECT_FALSE(s.stop_requested);
  EXPECT_TRUE(s.last_stopped_epoch_ms.has_value());
  EXPECT_FALSE(s.next_retry_epoch_ms.has_value());
  EXPECT_EQ(*s.last_error, "Native recording sync is not configured.");
  auto quiet = native_sync_worker_stop(worker);
  // A stop with no worker running must not leave a request behind that would end the next start.
  EXPECT_FALSE(quiet->stop_requested);

  auto restarted = native_sync_worker_start(fx.app, worker, config);
  EXPECT_TRUE(restarted->active);
  // A new start clears the stop time of the previous run.
  EXPECT_FALSE(restarted->last_stopped_epoch_ms.has_value());
}

TEST_F(SyncWorker, RetryableErrorsBackOffAndACleanPassResetsIt) {
  SARVO_REQUIRE_PROGRAM("node");
  sarvo::testing::DevService service;
  service.sign_in("tok");
  // An active record whose heartbeat the service keeps refusing with a server error.
  storage::StoredRecording r;
  r.id = r.recording_uuid = "abc";
  r.session_uuid = "5e55";
  r.owner_client_id = "o";
  r.status = "active";
  r.created_at = r.updated_at = r.last_heartbeat_at = "t";
  // Written before the worker starts, so that its first cycle already finds a heartbeat to send.
  ASSERT_TRUE(storage::write_recording_json_under_root(*storage::prepare_native_storage_root(fx.app), r));
  sarvo::testing::http_request("POST", service.base_url() + "/__control/v2/recordings", R"({"id":"abc"})");
  // Each cycle sends one heartbeat, so four refusals make four failing cycles and the fifth
  // succeeds.
  service.inject({{"pathIncludes", "/heartbeat/"}, {"status", 503}, {"count", 4}});
  ASSERT_TRUE(sc::native_sync_configure(config, {service.base_url(), "tok", "1.0"}));
  ASSERT_TRUE(native_sync_worker_start(fx.app, worker, config));

  std::vector<uint64_t> delays;
  uint64_t last_run = 0;
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    // A new last_run value marks a new cycle. The delay is the planned retry minus that run, or 0
    // when no retry is planned. The polling has to be quicker than the cycles, since a missed one
    // would shift all later entries.
    if (s.last_run_epoch_ms && *s.last_run_epoch_ms != last_run) {
      last_run = *s.last_run_epoch_ms;
      delays.push_back(s.next_retry_epoch_ms ? *s.next_retry_epoch_ms - last_run : 0);
    }
    return delays.size() >= 5;
  }, 10s, 2ms));
  // The delay doubles from 50 to 100 to 200 and then stays at the limit of 200 instead of reaching
  // 400.
  EXPECT_EQ(delays[0], 50u);
  EXPECT_EQ(delays[1], 100u);
  EXPECT_EQ(delays[2], 200u);
  EXPECT_EQ(delays[3], 200u);
  EXPECT_EQ(delays[4], 0u);  // the fifth heartbeat goes through: no retry pending
  auto s = status();
  EXPECT_FALSE(s.last_error.has_value());
  ASSERT_TRUE(s.last_result.has_value());
  // The result is that of the latest pass only, not a sum over the failed ones.
  EXPECT_EQ(s.last_result->server_heartbeat_count, 1u);
  EXPECT_EQ(clients_built.load(), 1);  // one client per lease, reused every cycle

  // Reconfiguring with the same token brings a new lease, so a new client.
  ASSERT_TRUE(sc::native_sync_configure(config, {service.base_url(), "tok", "1.0"}));
  // The worker notices the new lease in a later cycle, so the count has to be waited for.
  ASSERT_TRUE(eventually([&] { return clients_built.load() == 2; }, 3s));
}

TEST_F(SyncWorker, FlushRunsInTheCallAndLeavesTheWorkerStatusAlone) {
  auto before = status();
  auto refused = native_sync_flush_once(fx.app, config);
  EXPECT_EQ(refused.error(), "Native recording sync is not configured.");
  // The refused flush returns its error to the caller and does not record it as the worker's
  // last_error.
  EXPECT_EQ(serialize_native_sync_worker_status(status()), serialize_native_sync_worker_status(before));
  // Comparing the text pins the key names, their order, and null for each value that is not set.
  EXPECT_EQ(serialize_native_sync_worker_status(before).dump(),
            R"({"active":false,"stop_requested":false,"last_started_epoch_ms":null,"last_stopped_epoch_ms":null,)"
            R"("last_run_epoch_ms":null,"next_retry_epoch_ms":null,"last_error":null,"last_result":null})");

  // This test starts no service. The flush still succeeds, because an empty store gives it nothing
  // to send.
  ASSERT_TRUE(sc::native_sync_configure(config, {"http://127.0.0.1:9", "tok", "1.0"}));
  auto empty = native_sync_flush_once(fx.app, config);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(serialize_sync_pass_reply(*empty).dump(),
            R"({"scanned_recording_count":0,"processed_recording_count":0,"server_heartbeat_count":0,)"
            R"("uploaded_segment_count":0,"skipped_already_confirmed_segment_count":0,"declared_stop_manifest_count":0,)"
            R"("deleted_local_recording_count":0,"blocked_recording_count":0,"failed_recording_count":0,)"
            R"("retryable_error_count":0,"terminal_error_count":0})");
}

TEST(SyncWorkerLocks, PoisonedLocksAreReportedBySentence) {
  sarvo::testing::AppFixture fx;
  auto& config = *fx.app.state<sc::NativeRecordingSyncConfigManager>();
  // Managers of its own, one for each lock, so that poisoning one does not hide the other or touch
  // the fixture's worker.
  NativeRecordingSyncWorkerManager a;
  a.control.poison();
  EXPECT_EQ(native_sync_worker_start(fx.app, a, config).error(), kWorkerControlPoisoned);
  EXPECT_EQ(native_sync_worker_status(a).error(), kWorkerControlPoisoned);
  NativeRecordingSyncWorkerManager b;
  b.status->poison();
  // The control lock of b is intact, so stop gets past it and reports the status lock instead.
  EXPECT_EQ(native_sync_worker_stop(b).error(), kWorkerStatePoisoned);
}

TEST(SyncCommands, AreWiredWithTheirStates) {
  sarvo::testing::AppFixture fx;
  auto table = app::build_app_command_table();
  // Goes through the command table as a request would, so argument decoding and the lookup of the
  // managers are tested too.
  auto call = [&](const char* name, Json payload = Json::object()) {
    return sarvo::testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  };
  auto configured = call("recording_native_sync_configure",
                         {{"config", {{"api_base_url", "https://api.example//"}, {"session_token", "s3cr3t"}, {"desktop_version", "1"}}}});
  ASSERT_TRUE(configured);
  auto j = std::get<Json>(*configured);
  EXPECT_EQ(j["configured"], true);
  // The trailing slashes are trimmed from the address, and the reply must not contain the session
  // token anywhere.
  EXPECT_EQ(j["api_base_url"], "https://api.example");
  EXPECT_EQ(j.dump().find("s3cr3t"), std::string::npos);
  // A version that is no version is refused, and the configuration stays as it was.
  for (const std::string& version : {std::string(1 << 20, '7'), std::string("1\n2")}) {
    Json args{{"config", {{"api_base_url", "https://other.example"}, {"session_token", "t"}}}};
    args["config"]["desktop_version"] = version;
    auto refused = call("recording_native_sync_configure", std::move(args));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Json("Native recording sync requires the desktop app version."));
  }
  // Still the first address, not other.example from the refused calls.
  EXPECT_EQ(std::get<Json>(*call("recording_native_sync_status"))["api_base_url"], "https://api.example");
  auto bad = call("recording_native_sync_configure", {{"config", {{"api_base_url", "x"}}}});
  // Fields are missing here, so the call fails while its arguments are decoded. rfind with
  // position 0 only tests the start of the message, leaving the detail after it open.
  EXPECT_EQ(bad.error().get<std::string>().rfind("invalid args `config` for command `recording_native_sync_configure`", 0), 0u);
  EXPECT_EQ(std::get<Json>(*call("recording_native_sync_status"))["configured"], true);
  EXPECT_EQ(std::get<Json>(*call("recording_native_sync_clear"))["configured"], false);
  EXPECT_EQ(call("recording_native_sync_worker_flush_once").error(), "Native recording sync is not configured.");
  EXPECT_EQ(std::get<Json>(*call("recording_native_sync_worker_status"))["active"], false);
  auto& w = *fx.app.state<NativeRecordingSyncWorkerManager>();
  w.timings = {40ms, 40ms, 40ms, 40ms, 40ms};
  // The configuration was cleared above, so the worker starts and just waits.
  EXPECT_EQ(std::get<Json>(*call("recording_native_sync_worker_start"))["active"], true);
  // The waiting thread may already have ended by the time the reply is built.
  auto stopping = std::get<Json>(*call("recording_native_sync_worker_stop"));
  EXPECT_TRUE(stopping["stop_requested"] == true || stopping["active"] == false) << stopping.dump();
  ASSERT_TRUE(eventually([&] { return std::get<Json>(*call("recording_native_sync_worker_status"))["active"] == false; }, 3s));
}

}  // namespace
}  // namespace sarvo::recording::sync_worker
