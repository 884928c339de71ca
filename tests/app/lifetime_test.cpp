/*
 * Drives the application's lifetime hooks against a fake shell and checks what each one leaves
 * behind: a held or released exit, calls on the window, log records or a file lock. The hook tests
 * build an AppFixture, set its states and shell by hand, call one hook and read the same shell or
 * a LogCapture afterwards. The lock test needs no fixture: it works on a temporary folder with
 * real descriptors and forked processes, and its steps build on each other, since the first lock
 * must stay held until the sleeping child has executed its program.
 */
#include "app/lifetime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "audio_v3/dictation/dictation.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sarvo::app::lifetime {
namespace {

// The first five fields are the input, the last three the expected outcome. An empty code is an
// exit requested without one, which differs from code 0.
struct ExitCase {
  const char* name;
  std::optional<int> code;
  bool dictation;
  bool window;
  bool fail_close;
  bool held;
  int close_requests;
  bool error_logged;
};

class ExitGuard : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitGuard, HoldsOnlyAnExitWithoutCodeDuringADictation) {
  const auto& c = GetParam();
  testing::AppFixture fx;
  testing::LogCapture logs;
  // The flag is set directly on the registered manager, so no capture has to run.
  fx.states.find<audio_v3::dictation::DictationCaptureManager>()->dictation_active = c.dictation;
  fx.shell.window_exists = c.window;
  fx.shell.fail_close_request = c.fail_close;
  bool hold = false;
  RunEvent event{RunEvent::Kind::ExitRequested, c.code, ""};
  on_run_event(fx.app, event, &hold);
  EXPECT_EQ(hold, c.held);
  EXPECT_EQ(fx.shell.close_requests, c.close_requests);
  EXPECT_EQ(logs.count("dictation quit confirmation could not be requested"), c.error_logged ? 1u : 0u);
}

// Each row that proceeds changes one condition of the held case: a code, no dictation or no
// window. In the last row the close request fails, so the shell counts 0 requests and one error is
// logged, yet the exit stays held.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitGuard,
    ::testing::Values(ExitCase{"explicit_code_proceeds", 0, true, true, false, false, 0, false},
                      ExitCase{"flag_clear_proceeds", std::nullopt, false, true, false, false, 0, false},
                      ExitCase{"no_window_proceeds", std::nullopt, true, false, false, false, 0, false},
                      ExitCase{"held_and_close_requested", std::nullopt, true, true, false, true, 1, false},
                      ExitCase{"close_request_fails", std::nullopt, true, true, true, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExitGuard, OtherEventsAreIgnored) {
  testing::AppFixture fx;
  // With a dictation active and the fixture's window left as it is, the event's kind is what is
  // under test.
  fx.states.find<audio_v3::dictation::DictationCaptureManager>()->dictation_active = true;
  for (auto kind : {RunEvent::Kind::Ready, RunEvent::Kind::Exit, RunEvent::Kind::WindowDestroyed}) {
    bool hold = false;
    on_run_event(fx.app, RunEvent{kind, std::nullopt, ""}, &hold);
    EXPECT_FALSE(hold);
  }
  EXPECT_EQ(fx.shell.close_requests, 0);
}

TEST(SecondInstance, BringsTheWindowBackInOrder) {
  testing::AppFixture fx;
  on_second_instance(fx.app);
  EXPECT_EQ(fx.shell.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  fx.shell.window_calls.clear();
  fx.shell.window_exists = false;
  on_second_instance(fx.app);
  EXPECT_TRUE(fx.shell.window_calls.empty());
}

TEST(AppSetup, LogsOnlyWhenThePurgeRemovedSomething) {
  for (std::size_t removed : {0u, 3u}) {
    testing::AppFixture fx;
    testing::LogCapture logs;
    // The lambda takes the place of the purge and returns the number of recordings removed.
    app_setup(fx.app, [removed](AppHandle&) { return removed; });
    auto records = logs.records();
    if (removed == 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Info);
      EXPECT_EQ(records[0].target, "sarvo_desktop_lib");
      EXPECT_EQ(records[0].message, "audio_v3 startup purge: removed 3 orphan recording(s).");
    }
  }
}

// The data folder's process lock: one holder at a time, also across processes; never inherited
// by a program that the holder starts; free again once the holder ends.
TEST(InstanceLock, OneHolderAtATime) {
  testing::TempDir dir;
  auto data = dir.path() / "data" / "app.korvane.desktop";  // created on demand
  auto first = acquire_instance_lock(data);
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));
  EXPECT_TRUE(::fcntl(*first, F_GETFD) & FD_CLOEXEC);
  // Asked again within the same process, the lock must still be refused; a classic fcntl record
  // lock would be granted here.
  auto second = acquire_instance_lock(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().busy);

  // Another process finds it taken; a program the holder executes does not hold it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status, 0 only for a busy refusal, and leaves with _exit
    // so that it runs none of the parent's exit handlers.
    auto other = acquire_instance_lock(data);
    ::_exit(!other && other.error().busy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until it has executed the program, the child still shares the parent's descriptor.
  for (int i = 0; i < 5'000; ++i) {
    // The name in comm changes to "sleep" at the exec; 5,000 tries 1 ms apart wait about five
    // seconds at least.
    std::ifstream comm("/proc/" + std::to_string(sleeper) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sleep") break;
    ::usleep(1'000);
  }
  ::close(*first);
  // The holder is gone; its child program, still running, holds nothing.
  auto again = acquire_instance_lock(data);
  EXPECT_TRUE(again) << (again ? "" : again.error().reason);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
  if (again) ::close(*again);

  // A data folder that cannot be made is not "busy".
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  auto unusable = acquire_instance_lock(dir.path() / "file" / "app");
  ASSERT_FALSE(unusable);
  EXPECT_FALSE(unusable.error().busy);
}

}  // namespace
}  // namespace sarvo::app::lifetime
