// The delivery worker thread: start, status, stop, waits and back-off, client caching, and that
// its status never says `active` for a thread that has ended. Waits are shortened for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio_v3/recording/delivery/config/config.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "delivery/delivery_support.h"

namespace sarvo::delivery_test {
namespace {

namespace cfg = dl::config;
using namespace std::chrono_literals;
using dw::DeliveryWorkerStatus;

class DeliveryWorkerTest : public TokenSafeTest {
 protected:
  static void SetUpTestSuite() {
    svc_ = new testing::DevService();
    svc_->sign_in(kToken);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    reset_service(*svc_);
    root_ = dir_.path() / "recording-audio" / "v3";
    auto control = manager_.control.lock();
    (*control)->timing = dw::DeliveryWorkerTiming{50ms, 100ms, 40ms, 320ms};
    (*control)->http_factory = [this]() -> std::expected<std::shared_ptr<http::Client>, std::string> {
      ++factory_calls_;
      if (factory_hook_) return factory_hook_();
      return std::shared_ptr<http::Client>(faulty_);
    };
  }
  void TearDown() override {
    (void)dw::delivery_worker_stop(manager_);
    EXPECT_TRUE(wait_until([&] { return threads_named("audio-v3-delive") == 0; }, 5s));
    TokenSafeTest::TearDown();
  }
  void configure() {
    auto r = cfg::delivery_config_configure(config_, {svc_->base_url(), kToken, "0.5.2"});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  DeliveryWorkerStatus status() {
    auto s = dw::delivery_worker_status(manager_);
    EXPECT_TRUE(s.has_value());
    if (s) seen(dw::serialize_delivery_worker_status(*s).dump());
    return s.value_or(DeliveryWorkerStatus{});
  }
  DeliveryWorkerStatus start() {
    auto s = dw::delivery_worker_start_at(root_, manager_, config_, disavowal_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s.value_or(DeliveryWorkerStatus{});
  }
  template <class F>
  bool wait_until(F&& f, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
  static int threads_named(const std::string& name) {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(e.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == name) ++n;
    }
    return n;
  }

  static testing::DevService* svc_;
  testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<http::FaultInjectingClient> faulty_ =
      std::make_shared<http::FaultInjectingClient>(*http::make_http_client());
  std::atomic<int> factory_calls_{0};
  std::function<std::expected<std::shared_ptr<http::Client>, std::string>()> factory_hook_;
  cfg::ConfigManager config_;
  audio_v3::recording::server_disavowal::ServerDisavowal disavowal_;
  dw::DeliveryWorkerManager manager_;
};
testing::DevService* DeliveryWorkerTest::svc_ = nullptr;

TEST_F(DeliveryWorkerTest, LifecycleOfOneThread) {
  EXPECT_EQ(dw::serialize_delivery_worker_status(status()).dump(),
            R"({"active":false,"stop_requested":false,"last_started_epoch_ms":null,"last_stopped_epoch_ms":null,)"
            R"("last_run_epoch_ms":null,"next_retry_epoch_ms":null,"last_error":null,"last_result":null})");
  // A stop without a worker only replies the status.
  EXPECT_FALSE(dw::delivery_worker_stop(manager_)->stop_requested);

  auto started = start();
  EXPECT_TRUE(started.active);
  EXPECT_FALSE(started.stop_requested);
  EXPECT_TRUE(started.last_started_epoch_ms.has_value());
  EXPECT_FALSE(started.last_stopped_epoch_ms || started.next_retry_epoch_ms);
  // The new thread may already have run its first, unconfigured pass when the reply is read.
  EXPECT_TRUE(!started.last_error || *started.last_error == "Native delivery is not configured.")
      << *started.last_error;
  // The thread names itself as it begins: the name cut to the platform's 15 bytes.
  EXPECT_TRUE(wait_until([&] { return threads_named("audio-v3-delive") == 1; }, 2s));
  auto again = start();
  EXPECT_EQ(again.last_started_epoch_ms, started.last_started_epoch_ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads_named("audio-v3-delive"), 1);

  // Unconfigured: it runs and says so, without a planned retry.
  ASSERT_TRUE(wait_until([&] { return status().last_error.has_value(); }, 2s));
  auto unconfigured = status();
  EXPECT_EQ(unconfigured.last_error, "Native delivery is not configured.");
  EXPECT_FALSE(unconfigured.next_retry_epoch_ms.has_value());
  EXPECT_EQ(factory_calls_, 0);

  configure();
  write_recording(root_, {"w1", "stopped", 2});
  declare(*svc_, "w1");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(root_ / "w1"); }, 5s));
  auto delivered = status();
  ASSERT_TRUE(delivered.last_result.has_value());
  EXPECT_FALSE(delivered.last_error.has_value());

  auto stopping = dw::delivery_worker_stop(manager_);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_TRUE(!stopping->active || stopping->stop_requested);
  ASSERT_TRUE(wait_until([&] { return !status().active; }, 2s));
  auto stopped = status();
  EXPECT_FALSE(stopped.stop_requested);
  EXPECT_TRUE(stopped.last_stopped_epoch_ms.has_value());
  EXPECT_FALSE(stopped.next_retry_epoch_ms.has_value());
  EXPECT_TRUE(wait_until([&] { return threads_named("audio-v3-delive") == 0; }, 2s));

  // A new start makes a new thread and keeps the old result. Unconfigured, its passes leave the
  // result alone however soon they run.
  ASSERT_TRUE(cfg::delivery_config_clear(config_).has_value());
  auto restarted = start();
  EXPECT_TRUE(restarted.active);
  EXPECT_EQ(restarted.last_result, stopped.last_result);
  EXPECT_FALSE(restarted.last_stopped_epoch_ms.has_value());
}

TEST_F(DeliveryWorkerTest, BackoffDoublesAndACleanPassResetsIt) {
  configure();
  declare(*svc_, "b1");
  write_recording(root_, {"b1", "stopped", 1});
  faulty_->add(http::FaultRule{"GET", "/segments/status/", 5, http::Error{http::ErrorKind::Connect, "injected"}});
  // Each pass begins with this request; the status then holds the previous iteration's outcome.
  std::mutex m;
  std::vector<uint64_t> delays;
  faulty_->on_request([&](const http::Request& r) {
    if (r.method != "GET") return;
    auto s = manager_.status->lock();
    if ((*s)->next_retry_epoch_ms && (*s)->last_run_epoch_ms) {
      std::lock_guard g(m);
      delays.push_back(*(*s)->next_retry_epoch_ms - *(*s)->last_run_epoch_ms);
    }
  });
  start();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(m);
    return delays.size() >= 5;
  }, 10s));
  faulty_->on_request(nullptr);
  EXPECT_EQ(std::vector<uint64_t>(delays.begin(), delays.begin() + 5), (std::vector<uint64_t>{40, 80, 160, 320, 320}));
  // Then the faults are used up: delivered, errors cleared.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(root_ / "b1"); }, 5s));
  ASSERT_TRUE(wait_until([&] { return !status().last_error.has_value(); }, 2s));
  EXPECT_FALSE(status().next_retry_epoch_ms.has_value());
  // The next failure waits the first delay again.
  faulty_->add(http::FaultRule{"GET", "/b2/segments/status/", 1, http::Error{http::ErrorKind::Timeout, "injected"}});
  declare(*svc_, "b2");
  uint64_t since = status().last_run_epoch_ms.value_or(0);
  write_recording(root_, {"b2", "stopped", 1});
  ASSERT_TRUE(wait_until([&] {
    auto s = status();
    return s.next_retry_epoch_ms && s.last_run_epoch_ms > since;
  }, 3s));
  auto s = status();
  EXPECT_EQ(*s.next_retry_epoch_ms - *s.last_run_epoch_ms, 40u);
}

TEST_F(DeliveryWorkerTest, PassErrorsAndConfigurationChanges) {
  // A store that cannot be listed makes the pass itself fail.
  fs::create_directories(root_.parent_path());
  { std::ofstream(root_) << "not a folder"; }
  configure();
  start();
  ASSERT_TRUE(wait_until([&] { return status().last_error.has_value(); }, 2s));
  EXPECT_TRUE(status().last_error->starts_with("Failed to read storage root: ")) << *status().last_error;
  EXPECT_FALSE(status().last_result.has_value());
  fs::remove(root_);

  // One client per lease: passes reuse it until the configuration changes.
  ASSERT_TRUE(wait_until([&] { return status().last_result.has_value(); }, 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(factory_calls_, 1);
  configure();
  ASSERT_TRUE(wait_until([&] { return factory_calls_ == 2; }, 2s));
  cfg::delivery_config_clear(config_);
  ASSERT_TRUE(wait_until([&] { return status().last_error == std::optional<std::string>("Native delivery is not configured."); }, 2s));

  // A client that cannot be built.
  factory_hook_ = []() -> std::expected<std::shared_ptr<http::Client>, std::string> { return std::unexpected("boom"); };
  configure();
  ASSERT_TRUE(wait_until([&] {
    return status().last_error == std::optional<std::string>("Native delivery HTTP client creation failed: boom");
  }, 2s));
  auto s = status();
  EXPECT_EQ(*s.next_retry_epoch_ms - *s.last_run_epoch_ms, 100u);

  // A poisoned configuration lock.
  config_.slot->poison();
  ASSERT_TRUE(wait_until([&] {
    return status().last_error == std::optional<std::string>("Native delivery config lock is poisoned.");
  }, 2s));
  EXPECT_TRUE(status().active);
}

TEST_F(DeliveryWorkerTest, StopLetsTheRunningPassFinish) {
  configure();
  declare(*svc_, "slow");
  write_recording(root_, {"slow", "stopped", 3});
  // The first upload is held until the stop has been asked for (at most 10 s, should the test fail).
  std::atomic<bool> in_upload{false}, release{false};
  faulty_->on_request([&](const http::Request& r) {
    if (r.method == "PUT" && !in_upload.exchange(true)) wait_until([&] { return release.load(); }, 10s);
  });
  start();
  ASSERT_TRUE(wait_until([&] { return in_upload.load(); }, 3s));
  auto stopping = dw::delivery_worker_stop(manager_);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_TRUE(stopping->active);
  EXPECT_TRUE(stopping->stop_requested);
  // A start now only reports the stopping worker.
  auto meanwhile = start();
  EXPECT_TRUE(meanwhile.stop_requested);
  release = true;
  ASSERT_TRUE(wait_until([&] { return !status().active; }, 10s));
  EXPECT_EQ(status().last_result->uploaded_segment_count, 3u);  // the pass ran to its end
}

// The program's exit asks the worker, idle for a minute here, for one pass: it runs at once, and
// the exit waits for it, so a recording stopped on the way out reaches the service.
TEST_F(DeliveryWorkerTest, APassBeforeExitRunsAtOnceAndIsWaitedFor) {
  (*manager_.control.lock())->timing = dw::DeliveryWorkerTiming{60s, 60s, 40ms, 320ms};
  EXPECT_FALSE(dw::delivery_worker_pass_before_exit(manager_, std::chrono::steady_clock::now() + 5s))
      << "no worker runs: nothing to wait for";
  configure();
  start();
  ASSERT_TRUE(wait_until([&] { return status().last_result.has_value(); }, 5s));
  declare(*svc_, "x1");
  auto rec = write_recording(root_, {"x1", "stopped", 2});
  ASSERT_TRUE(dw::delivery_worker_pass_before_exit(manager_, std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(service_recording(*svc_, "x1")["status"], "stopped");
  expect_delivered(*svc_, rec);
  // Unconfigured, the pass it asks for ends at once too.
  ASSERT_TRUE(cfg::delivery_config_clear(config_).has_value());
  EXPECT_TRUE(dw::delivery_worker_pass_before_exit(manager_, std::chrono::steady_clock::now() + 20s));
}

// A pass already under way when the exit asks does not count, and the exit waits no longer than
// its deadline for the one after it.
TEST_F(DeliveryWorkerTest, APassBeforeExitIsBoundedByItsDeadline) {
  (*manager_.control.lock())->timing = dw::DeliveryWorkerTiming{60s, 60s, 40ms, 320ms};
  configure();
  declare(*svc_, "h1");
  write_recording(root_, {"h1", "stopped", 1});
  std::atomic<bool> in_upload{false}, release{false};
  faulty_->on_request([&](const http::Request& r) {
    if (r.method == "PUT" && !in_upload.exchange(true)) wait_until([&] { return release.load(); }, 20s);
  });
  start();
  ASSERT_TRUE(wait_until([&] { return in_upload.load(); }, 5s));
  EXPECT_FALSE(dw::delivery_worker_pass_before_exit(manager_, std::chrono::steady_clock::now() + 300ms));
  release = true;
  // Once the held pass ends, the asked-for one follows at once (not after the minute's wait).
  EXPECT_TRUE(dw::delivery_worker_pass_before_exit(manager_, std::chrono::steady_clock::now() + 20s));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(root_ / "h1"); }, 10s));
}

TEST_F(DeliveryWorkerTest, NeverActiveAfterItsThreadEnded) {
  configure();
  factory_hook_ = []() -> std::expected<std::shared_ptr<http::Client>, std::string> {
    throw std::runtime_error("client library failure");
  };
  auto thread_ended = [&] {
    auto c = manager_.control.lock();
    return !(*c)->worker.thread || (*c)->worker.thread->is_finished();
  };
  start();
  ASSERT_TRUE(wait_until(thread_ended, 2s));
  auto s = status();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.stop_requested);
  EXPECT_TRUE(s.last_stopped_epoch_ms.has_value());
  EXPECT_EQ(logged("audio_v3 delivery: worker ended abnormally: client library failure"), 1u);
  // The ended thread is reaped and a start makes a new one.
  factory_hook_ = nullptr;
  EXPECT_TRUE(start().active);
  EXPECT_TRUE(wait_until([&] { return threads_named("audio-v3-delive") == 1; }, 2s));

  // Many quick start/stop rounds: once the thread has ended the status is never active.
  for (int i = 0; i < 50; ++i) {
    (void)dw::delivery_worker_stop(manager_);
    ASSERT_TRUE(wait_until(thread_ended, 2s));
    EXPECT_FALSE(status().active) << i;
    start();
  }
}

TEST_F(DeliveryWorkerTest, PoisonedWorkerLocks) {
  start();
  manager_.status->poison();
  for (auto r : {dw::delivery_worker_status(manager_), dw::delivery_worker_stop(manager_)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Native delivery worker state lock is poisoned.");
  }
  dw::DeliveryWorkerManager other;
  other.control.poison();
  for (auto r : {dw::delivery_worker_status(other), dw::delivery_worker_stop(other),
                 dw::delivery_worker_start_at(root_, other, config_, disavowal_)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Native delivery worker control lock is poisoned.");
  }
  // The thread stops all the same (its status writes are skipped).
  ASSERT_TRUE(wait_until([&] {
    auto c = manager_.control.lock();
    return (*c)->worker.thread->is_finished();
  }, 2s));
}

}  // namespace
}  // namespace sarvo::delivery_test
