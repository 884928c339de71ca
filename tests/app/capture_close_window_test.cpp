// A session capture in the real program (build/sarvo-desktop) under Xvfb, against the development
// service, a real keyring and the private PulseAudio, and what must not cut it short:
//   - the window closed as a window manager closes it (WM_DELETE_WINDOW) 20 s into a recording,
//     "Quit" chosen in the question: the recording is stopped and, before the program ends, every
//     segment and the stop reach the service, each segment once, with its checksum;
//   - the service retiring the program's version while it records (426 to the page's requests):
//     the capture goes on and is delivered, the page tells the user the update waits, and the
//     upgrade page opens once the capture is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/json.h"
#include "support/package_release.h"
#include "support/process.h"
#include "support/workspace_window.h"

namespace sarvo::testing::capture_close_window {
namespace {

using namespace std::chrono_literals;

struct Point {
  int x, y;
};
constexpr Point kRecentSession{460, 391};  // the dashboard's first recent session
constexpr Point kCaptureStartStop{1036, 308};
constexpr Point kPatientsLink{50, 113};  // the sidebar's "Patients"

class CaptureCloseWindow : public WorkspaceWindow {
 protected:
  CaptureCloseWindow() : WorkspaceWindow({.screenshots = "capture-close", .pulse = true, .online = true}) {}

  void SetUp() override {
    WorkspaceWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_uuid_ = new_session("Quinn", "Close");
  }

  // Signed in through the form, on the session's page, the capture started and seen at the service.
  void start_capture() {
    auto& w = *window_;
    ASSERT_NO_FATAL_FAILURE(sign_in());
    w.click(kRecentSession.x, kRecentSession.y);
    ASSERT_TRUE(shows("/sessions-v3/" + session_uuid_));
    w.click(kCaptureStartStop.x, kCaptureStartStop.y);
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; }, 20s)) << "the capture did not start";
  }

  std::vector<Json> recordings() { return v3_recordings(session_uuid_); }

  // The id of the top-level window titled `title` (a message dialog), once it is mapped.
  std::string dialog(const std::string& title, std::chrono::milliseconds timeout = 30s) {
    std::string id;
    eventually(
        [&] {
          auto out = session_->run("xdotool search --onlyvisible --name \"^" + title + "$\"");
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        timeout, 100ms);
    return id;
  }

  // Answers a message dialog from the keyboard: its buttons are [cancel, OK], focus on the first.
  void answer(const std::string& id, bool ok) {
    session_->run("xdotool windowfocus --sync " + id);
    std::this_thread::sleep_for(300ms);
    session_->run(std::string("xdotool key --window ") + id + (ok ? " Right Return" : " Escape"));
  }

  std::string session_uuid_;
};

TEST_F(CaptureCloseWindow, ClosingTheWindowDuringARecordingAndQuittingStopsItAndDeliversItWhole) {
  auto& w = launch();
  ASSERT_NO_FATAL_FAILURE(start_capture());
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(recordings().at(0)["status"], "recording");

  ASSERT_TRUE(w.request_close());
  auto asked = dialog("Capture in progress");
  ASSERT_FALSE(asked.empty()) << "closing the window did not ask";
  // Still recording while the question waits.
  EXPECT_EQ(recordings().at(0)["status"], "recording");
  EXPECT_TRUE(w.running());
  answer(asked, true);

  // The capture stops on disk, the window goes, and before the program ends the delivery sends
  // what it had not sent yet: the last segment and the stop reach the service without a restart.
  ASSERT_TRUE(eventually([&] { return !w.running(); }, 60s)) << "the program did not end after \"Quit\"";
  auto delivered = recordings().at(0);
  ASSERT_EQ(delivered["status"], "stopped") << delivered.dump();
  expect_v3_delivered_whole(delivered, 19.0);
  // The next start (the keyring kept the sign-in) sends nothing a second time.
  launch();
  ASSERT_TRUE(shows("/dashboard"));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(recordings().at(0)["status"], "stopped");
  expect_v3_delivered_whole(recordings().at(0), 19.0);
}

TEST_F(CaptureCloseWindow, AVersionRetiredDuringARecordingWaitsForTheStopThenOpensTheUpgradePage) {
  auto& w = launch();
  ASSERT_NO_FATAL_FAILURE(start_capture());
  std::this_thread::sleep_for(3s);
  // The service retires this version; its version policy does not answer, so the 426 of the next
  // request of the page is what asks for the upgrade.
  service_->post("/__control/web/policy", {{"min_supported_version", next_patch(package_version(), 1)}});
  service_->post("/__control/faults",
                 {{"method", "GET"}, {"pathPrefix", "/api/desktop/version-policy/"}, {"status", 503}, {"count", 50}});
  // A page with requests of its own: answered 426.
  w.click(kPatientsLink.x, kPatientsLink.y);
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& r : service_->get("/__control/requests"))
          if (r.value("status", 0) == 426) return true;
        return false;
      },
      30s))
      << "no request was refused with 426";
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "upgrade-deferred.png"));
  for (auto& page : w.pages()) EXPECT_NE(page.path, "/desktop-upgrade") << "the upgrade cut the capture short";
  EXPECT_EQ(recordings().at(0)["status"], "recording");
  // (The capture's clock keeps the window changing: the page's path, not a still window.)
  ASSERT_TRUE(w.page().has_value());
  EXPECT_EQ(w.page()->path, "/sessions-v3/" + session_uuid_) << "the capture's page was left";

  w.click(kCaptureStartStop.x, kCaptureStartStop.y);
  ASSERT_TRUE(shows("/desktop-upgrade", 60s));
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "upgrade-after-stop.png"));
  ASSERT_TRUE(eventually([&] { return recordings().at(0)["status"] == "stopped"; }, 60s)) << recordings().at(0).dump();
  expect_v3_delivered_whole(recordings().at(0), 5.0);
}

// The page's process ends (it crashed): a close request that no page is left to answer closes
// the window, and the program ends, instead of going to the listeners of the page that died.
TEST_F(CaptureCloseWindow, AWindowWhosePageProcessEndedStillCloses) {
  auto& w = launch();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(shows("/dashboard"));
  int ended = 0;
  for (int web : w.web_processes()) ended += ::kill(web, SIGKILL) == 0;
  ASSERT_GT(ended, 0) << w.describe_state();
  // The window learns of it: the page it reports is no page.
  ASSERT_TRUE(eventually([&] { return w.page() && w.page()->path.empty(); }, 10s)) << w.describe_state();
  ASSERT_TRUE(w.request_close());
  EXPECT_TRUE(eventually([&] { return !w.running(); }, 15s)) << "the window stayed: " << w.describe_state();
}

}  // namespace
}  // namespace sarvo::testing::capture_close_window
