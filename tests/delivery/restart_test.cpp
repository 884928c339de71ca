// Restart: a child process runs the delivery worker and is killed with SIGKILL in the middle of a
// pass; a new process starts again and delivery resumes where it stood: what the service had
// confirmed is not sent again, everything else arrives, nothing is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio_v3/recording/delivery/config/config.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "delivery/delivery_support.h"
#include "support/process.h"

namespace sarvo::delivery_test {
namespace {

using namespace std::chrono_literals;
namespace cfg = dl::config;

constexpr const char* kRootVar = "SARVO_DELIVERY_CHILD_ROOT";
constexpr const char* kUrlVar = "SARVO_DELIVERY_CHILD_URL";

// The child's body: the worker as the program runs it, on the given store and service, until it
// is killed (or, should nobody kill it, for at most a minute).
TEST(DeliveryRestartChild, RunWorker) {
  const char* root = std::getenv(kRootVar);
  const char* url = std::getenv(kUrlVar);
  if (!root || !url) GTEST_SKIP() << "runs only as the child of DeliveryRestart";
  cfg::ConfigManager config;
  ASSERT_TRUE(cfg::delivery_config_configure(config, {url, kToken, "0.5.2"}).has_value());
  dw::DeliveryWorkerManager manager;
  (*manager.control.lock())->timing = dw::DeliveryWorkerTiming{20ms, 50ms, 50ms, 200ms};
  audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
  ASSERT_TRUE(dw::delivery_worker_start_at(fs::path(root), manager, config, disavowal).has_value());
  std::this_thread::sleep_for(60s);
}

pid_t spawn_child(const fs::path& root, const std::string& url) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kRootVar, root.c_str(), 1);
    setenv(kUrlVar, url.c_str(), 1);
    execl("/proc/self/exe", "delivery-child", "--gtest_filter=DeliveryRestartChild.RunWorker", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

class DeliveryRestart : public TokenSafeTest {};

TEST_F(DeliveryRestart, KilledDuringAPassResumesWhereItStood) {
  testing::DevService svc;
  svc.sign_in(kToken);
  testing::TempDir dir;
  fs::path root = dir.path() / "v3";
  std::vector<StoredRecording> recs;
  for (int i = 0; i < 3; ++i) {
    std::string id = "k" + std::to_string(i);
    declare(svc, id);
    recs.push_back(write_recording(root, {id, "stopped", 8, 32'000, 1'000}));
  }
  const int total = 24;
  // Slow object storage, so that the kill lands in the middle of uploads.
  svc.inject(Json{{"method", "PUT"}, {"pathPrefix", "/__upload/"}, {"delayMs", 60}, {"count", 1000}});

  pid_t child = spawn_child(root, svc.base_url());
  ASSERT_GT(child, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int uploads = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    uploads = control(svc, "GET", "/__control/v3/stats")["uploads"].get<int>();
    if (uploads >= 7) break;
    std::this_thread::sleep_for(5ms);
  }
  kill(child, SIGKILL);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child ended before it was killed";
  ASSERT_GE(uploads, 7) << "the child did not get going";
  // Requests already on their way settle at the service: every connection of the child is closed
  // (only this check's own is open) and no request is still being handled.
  ASSERT_TRUE(testing::eventually([&] {
    Json a = control(svc, "GET", "/__control/activity");
    return a["inFlight"] == 0 && a["openConnections"] == 1;
  }, 30s, 5ms)) << control(svc, "GET", "/__control/activity").dump();
  svc.clear_faults();

  Json before = control(svc, "GET", "/__control/v3/stats");
  int confirmed_at_kill = before["confirmations"].get<int>();
  int uploads_at_kill = before["uploads"].get<int>();
  ASSERT_LT(confirmed_at_kill, total) << "everything was delivered before the kill";

  // Start again.
  pid_t again = spawn_child(root, svc.base_url());
  ASSERT_GT(again, 0);
  deadline = std::chrono::steady_clock::now() + 30s;
  auto all_gone = [&] {
    for (auto& r : recs)
      if (fs::exists(r.folder)) return false;
    return true;
  };
  while (std::chrono::steady_clock::now() < deadline && !all_gone()) std::this_thread::sleep_for(20ms);
  kill(again, SIGKILL);
  waitpid(again, nullptr, 0);
  ASSERT_TRUE(all_gone()) << "delivery did not resume";

  Json after = control(svc, "GET", "/__control/v3/stats");
  for (const auto& rec : recs) {
    SCOPED_TRACE(rec.id);
    expect_delivered(svc, rec, false);
    auto s = service_recording(svc, rec.id);
    for (const auto& seg : s["segments"]) EXPECT_EQ(seg["confirmations"], 1);
  }
  EXPECT_EQ(after["confirmations"], total);
  // Resumed where it stood: every segment the service had confirmed stayed confirmed and was not
  // sent again; each of the others was sent exactly once more.
  EXPECT_EQ(after["uploads"].get<int>() - uploads_at_kill, total - confirmed_at_kill);
  EXPECT_EQ(after["rejectedUploads"], 0);
}

}  // namespace
}  // namespace sarvo::delivery_test
