// A session capture in the real program (build/sarvo-desktop) under Xvfb, against the development
// service, a real keyring and the private PulseAudio, and what must not cut it short:
//   - the window closed as a window manager closes it (WM_DELETE_WINDOW) 20 s into a recording,
//     "Quit" chosen in the question: the recording is stopped and every segment reaches the
//     service once, with its checksum (what was left to send, at the next start);
//   - the service retiring the program's version while it records (426 to the page's requests):
//     the capture goes on and is delivered, the page tells the user the update waits, and the
//     upgrade page opens once the capture is stopped.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/package_release.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/window_assertions.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://127.0.0.1:9000";

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / "capture-close";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

struct Point {
  int x, y;
};
constexpr Point kEmailField{896, 399};
constexpr Point kRecentSession{460, 391};  // the dashboard's first recent session
constexpr Point kCaptureStartStop{1036, 308};
constexpr Point kPatientsLink{50, 113};  // the sidebar's "Patients"

class CaptureCloseWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "node"})
      SARVO_REQUIRE_PROGRAM(program);
    SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
    if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
    port_ = std::make_unique<FixedPort9000>();
    // A namespace of its own has only a loopback interface; without a default route the web
    // view reports itself offline, and a capture refuses to start offline.
    if (port_->private_network()) { ASSERT_EQ(std::system("ip route replace default dev lo"), 0); }
    service_ = std::make_unique<DevService>(9000);
    std::string reason;
    keyring_ = KeyringService::start(KeyringService::Mode::Unlocked, reason);
    if (!keyring_) {
      if (services_required()) FAIL() << "keyring: " << reason;
      GTEST_SKIP() << "keyring: " << reason;
    }
    pulse_ = std::make_unique<PrivatePulse>(PrivatePulseOptions{"float32le", 48000, 2});
    session_ = std::make_unique<XSession>();
    token_ = service_->sign_in();
    Json patient = api("POST", "/api/patients/", {{"first_name", "Quinn"}, {"last_name", "Close"}});
    session_uuid_ = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient["uuid"]}})["uuid"].get<std::string>();
  }

  void TearDown() override {
    if (HasFailure() && window_ && window_->running()) {
      auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
      if (window_->screenshot(screenshot_dir() / name)) std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    }
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    session_.reset();
    pulse_.reset();
    keyring_.reset();
    service_.reset();
    port_.reset();
  }

  Json api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = http_request(method, std::string(kOrigin) + path, body.is_null() ? "" : body.dump(), "application/json",
                          {"X-Session-Token: " + token_});
    auto parsed = parse_json(r.body);
    if (r.status < 200 || r.status >= 300 || !parsed) throw std::runtime_error(method + " " + path + ": " + r.body);
    return *parsed;
  }

  ProgramWindow& launch() {
    window_.reset();
    ++launches_;
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()},
                                           {"PULSE_SERVER", pulse_->server()},
                                           {"LANGUAGE", "en"}};
    window_ = std::make_unique<ProgramWindow>(*session_, env, session_->home() / ("program-" + std::to_string(launches_) + ".log"));
    return *window_;
  }

  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    return shows_settled(*window_, path, timeout);
  }

  // Signed in through the form, on the session's page, the capture started and seen at the service.
  void start_capture() {
    auto& w = *window_;
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    w.click(kEmailField.x, kEmailField.y);
    w.type("practitioner@sarvo.test");
    w.key("Tab");
    w.type("sarvo-dev-password");
    w.key("Return");
    ASSERT_TRUE(shows("/dashboard"));
    w.click(kRecentSession.x, kRecentSession.y);
    ASSERT_TRUE(shows("/sessions-v3/" + session_uuid_));
    w.click(kCaptureStartStop.x, kCaptureStartStop.y);
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; }, 20s)) << "the capture did not start";
  }

  std::vector<Json> recordings() {
    std::vector<Json> out;
    for (auto& r : service_->get("/__control/v3/recordings"))
      if (r.value("session_uuid", "") == session_uuid_) out.push_back(r);
    return out;
  }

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

  // The stopped recording at the service: every segment once, confirmed, with its checksum.
  void expect_delivered_whole(const Json& rec, double min_seconds) {
    SCOPED_TRACE(rec.dump());
    EXPECT_EQ(rec["status"], "stopped");
    ASSERT_TRUE(rec["stop_segment_count"].is_number());
    int count = rec["stop_segment_count"].get<int>();
    ASSERT_GE(count, 1);
    ASSERT_EQ(rec["segments"].size(), static_cast<std::size_t>(count));
    double seconds = 0;
    for (int i = 0; i < count; ++i) {
      const Json& seg = rec["segments"][i];
      SCOPED_TRACE("segment " + std::to_string(i));
      EXPECT_EQ(seg["index"], i);
      EXPECT_EQ(seg["upload_count"], 1);
      EXPECT_EQ(seg["confirmed"], true);
      EXPECT_EQ(seg["uploaded_sha256"], seg["checksum_sha256"]);
      auto audio = http_request("GET", std::string(kOrigin) + "/__control/v3/recordings/" + rec["id"].get<std::string>() +
                                           "/segments/" + std::to_string(i) + "/audio");
      ASSERT_EQ(audio.status, 200);
      EXPECT_EQ(hex_sha256(audio.body), seg["checksum_sha256"].get<std::string>());
      seconds += audio.body.size() / 32000.0;
    }
    EXPECT_GE(seconds, min_seconds);
  }

  std::unique_ptr<FixedPort9000> port_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<ProgramWindow> window_;
  std::string token_;
  std::string session_uuid_;
  int launches_ = 0;
};

TEST_F(CaptureCloseWindow, ClosingTheWindowDuringARecordingAndQuittingStopsItAndDeliversItWhole) {
  auto& w = launch();
  start_capture();
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(recordings().at(0)["status"], "recording");

  ASSERT_TRUE(w.request_close());
  auto asked = dialog("Capture in progress");
  ASSERT_FALSE(asked.empty()) << "closing the window did not ask";
  // Still recording while the question waits.
  EXPECT_EQ(recordings().at(0)["status"], "recording");
  EXPECT_TRUE(w.running());
  answer(asked, true);

  // The capture stops on disk, then the window goes and the program ends; what the delivery had
  // not sent yet goes at the next start (the keyring kept the sign-in), each segment once.
  ASSERT_TRUE(eventually([&] { return !w.running(); }, 60s)) << "the program did not end after \"Quit\"";
  launch();
  ASSERT_TRUE(shows("/dashboard"));
  ASSERT_TRUE(eventually([&] { return recordings().at(0)["status"] == "stopped"; }, 60s)) << recordings().at(0).dump();
  expect_delivered_whole(recordings().at(0), 19.0);
}

TEST_F(CaptureCloseWindow, AVersionRetiredDuringARecordingWaitsForTheStopThenOpensTheUpgradePage) {
  auto& w = launch();
  start_capture();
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
  expect_delivered_whole(recordings().at(0), 5.0);
}

}  // namespace
}  // namespace sarvo::testing
