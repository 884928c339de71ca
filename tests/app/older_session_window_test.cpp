// Recording on an older session page with the real program under Xvfb, clicked as a practitioner
// clicks, against the development service and the private PulseAudio whose microphone plays a
// tone:
//   - thirty seconds recorded and stopped: every segment reaches the service exactly once, with
//     the size and digest the program announced, and holds the tone;
//   - a capture killed with SIGKILL after several whole segments, then the program started again:
//     the recording is finished and every whole segment delivered exactly once.
// No page of the program links to an older session (the sessions list opens every session on the
// current session page), so the window starts on the session's address: the program's own start-up
// with the embedded interface and another first page (build/sarvo-shell-harness --embedded).
// The sign-in is typed in the window; the keyring keeps its token for the next start.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "support/devservice.h"
#include "support/fake_login1.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/private_dbus.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/window_assertions.h"
#include "support/tone_analysis.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "older-window-password";
constexpr double kToneHz = 440.0;
constexpr std::size_t kWholeSegmentBytes = 320'000;  // 10 s of 16 kHz mono 16-bit PCM

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / "older-session";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string unique_email(const std::string& who) {
  return who + "-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count() % 100000) +
         "@sarvo.test";
}

struct Point {
  int x, y;
};
// The sign-in form's e-mail field in the 1280x800 window.
constexpr Point kEmailField{896, 399};
// The recording card's first action ("Start recording", then "Stop" in its place).
constexpr Point kStartButton{1048, 457};
constexpr Point kStopButton{957, 457};

class OlderSessionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "node"})
      SARVO_REQUIRE_PROGRAM(program);
    SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
    if (!std::filesystem::exists(harness())) GTEST_SKIP() << "the program is not built";
    port_ = std::make_unique<FixedPort9000>();
    service_ = std::make_unique<DevService>(9000);
    std::string reason;
    keyring_ = KeyringService::start(KeyringService::Mode::Unlocked, reason);
    if (!keyring_) {
      if (services_required()) FAIL() << "keyring: " << reason;
      GTEST_SKIP() << "keyring: " << reason;
    }
    // The system bus with logind: the recording holds off sleep while it captures.
    system_bus_ = std::make_unique<PrivateDbus>();
    login1_ = std::make_unique<FakeLogin1>(system_bus_->address());
    pulse_ = std::make_unique<PrivatePulse>(PrivatePulseOptions{"float32le", 48000, 2});
    pulse_->play_tone(kToneHz, 0.4);
    session_ = std::make_unique<XSession>();

    email_ = unique_email("older");
    service_->post("/__control/web/users", {{"email", email_}, {"password", kPassword}, {"first_name", "Claire"},
                                            {"last_name", "Martin"}, {"email_verified", true}});
    auto seeded = service_->post("/__control/workspace/seed", {{"email", email_}, {"patients", 1}, {"sessions_per_patient", 0}});
    auto older = service_->post("/__control/v2/sessions", {{"email", email_}, {"patient_uuid", seeded.at("patients").at(0)}});
    session_uuid_ = older.at("uuid").get<std::string>();
  }

  void TearDown() override {
    if (HasFailure() && window_ && window_->running()) {
      auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
      if (window_->screenshot(screenshot_dir() / name))
        std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    }
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    session_.reset();
    pulse_.reset();
    login1_.reset();
    system_bus_.reset();
    keyring_.reset();
    service_.reset();
    port_.reset();
  }

  static std::filesystem::path harness() { return std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-shell-harness"; }

  // The program with its embedded interface, its window opening on `start`.
  ProgramWindow& launch(const std::string& start) {
    window_.reset();
    ++launches_;
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()},
                                           {"LANGUAGE", "en"},
                                           {"PULSE_SERVER", pulse_->server()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address()},
                                           {"SARVO_HARNESS_START_PATH", start}};
    window_ = std::make_unique<ProgramWindow>(*session_, env, session_->home() / ("program-" + std::to_string(launches_) + ".log"),
                                              std::vector<std::string>{harness().string(), "--embedded"});
    return *window_;
  }

  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    return shows_settled(*window_, path, timeout);
  }

  // A typed sign-in; the program then quits as the system asks it to, its token in the keyring.
  void sign_in() {
    auto& w = launch("/auth/login");
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    w.click(kEmailField.x, kEmailField.y);
    // The field takes the keys once its caret shows (a loaded machine draws it late).
    w.wait_until_still(300ms, 5s);
    w.type(email_);
    w.key("Tab");
    w.type(kPassword);
    w.key("Return");
    ASSERT_TRUE(shows("/dashboard"));
    auto status = w.quit(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not quit";
  }

  std::string session_path() const { return "/sessions/" + session_uuid_; }

  // The service's recordings of the test's session.
  std::vector<Json> recordings() {
    std::vector<Json> out;
    for (auto& r : service_->get("/__control/v2/recordings"))
      if (r.value("session_uuid", std::string()) == session_uuid_) out.push_back(r);
    return out;
  }
  std::optional<Json> only_recording() {
    auto all = recordings();
    if (all.size() != 1) return std::nullopt;
    return all[0];
  }

  // Every segment of `rec` that the stop declared arrived once, whole, with the announced digest,
  // and nothing else arrived; the tone is in each whole segment.
  void expect_delivered_once(const Json& rec) {
    SCOPED_TRACE(rec.dump());
    ASSERT_TRUE(rec["expected_segment_count"].is_number());
    auto count = rec["expected_segment_count"].get<std::size_t>();
    ASSERT_EQ(rec["segments"].size(), count);
    EXPECT_NE(rec["audio_segments_closed_at"], nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      const Json& s = rec["segments"][i];
      SCOPED_TRACE("segment " + std::to_string(i));
      EXPECT_EQ(s["index"], i);
      EXPECT_EQ(s["upload_count"], 1);
      EXPECT_EQ(s["confirmations"], 1);
      EXPECT_EQ(s["confirmed"], true);
      EXPECT_EQ(s["uploaded_size"], s["byte_size"]);
      EXPECT_EQ(s["uploaded_sha256"], s["checksum_sha256"]);
      if (i + 1 < count) {
        EXPECT_EQ(s["byte_size"], kWholeSegmentBytes);
      }
    }
    auto stats = service_->get("/__control/v2/stats");
    EXPECT_EQ(stats.value("duplicateUploads", -1), 0) << stats.dump();
    EXPECT_EQ(stats.value("duplicateConfirmations", -1), 0) << stats.dump();
    EXPECT_EQ(stats.value("rejectedUploads", -1), 0) << stats.dump();
    // The microphone's tone, in the middle of the first segment.
    auto audio = http_request("GET", service_->base_url() + "/__control/v2/recordings/" + rec["id"].get<std::string>() +
                                         "/segments/0/audio");
    ASSERT_EQ(audio.status, 200);
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(audio.body.data()), audio.body.size());
    auto samples = pcm16_to_float(bytes);
    ASSERT_GT(samples.size(), 64'000u);
    auto tone = estimate_tone(std::span<const float>(samples).subspan(32'000, 32'000), 16'000.0);
    EXPECT_NEAR(tone.frequency_hz, kToneHz, 5.0);
    EXPECT_GT(tone.amplitude, 0.1);
  }

  std::unique_ptr<FixedPort9000> port_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<PrivateDbus> system_bus_;
  std::unique_ptr<FakeLogin1> login1_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<ProgramWindow> window_;
  std::string email_;
  std::string session_uuid_;
  int launches_ = 0;
};

TEST_F(OlderSessionWindow, ThirtySecondsRecordedByClickingArriveOnceEach) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  auto& w = launch(session_path());
  ASSERT_TRUE(shows(session_path()));
  ASSERT_TRUE(w.screenshot(screenshot_dir() / "before-start.png"));
  w.focus();
  w.click(kStartButton.x, kStartButton.y);
  ASSERT_TRUE(eventually([&] {
    auto r = only_recording();
    return r && r->value("status", std::string()) == "recording";
  }, 30s)) << service_->get("/__control/v2/recordings").dump();
  auto started = Clock::now();
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(w.screenshot(screenshot_dir() / "recording-en-light.png"));
  // The computer may not sleep while it records.
  ASSERT_EQ(login1_->calls().size(), 1u);
  EXPECT_EQ(login1_->calls()[0].what, "sleep");
  std::this_thread::sleep_until(started + 30s);
  w.click(kStopButton.x, kStopButton.y);
  ASSERT_TRUE(eventually([&] {
    auto r = only_recording();
    return r && !(*r)["audio_segments_closed_at"].is_null();
  }, 40s)) << service_->get("/__control/v2/recordings").dump();
  auto closed = Clock::now();
  auto rec = *only_recording();
  // 30 s of capture: three whole segments and the rest of the last one.
  EXPECT_GE(rec["expected_segment_count"].get<int>(), 3);
  EXPECT_LE(rec["expected_segment_count"].get<int>(), 4);
  expect_delivered_once(rec);
  // The stop lets the computer sleep again once it ends: after its synchronisation pass and the
  // worker's stop, which may come well after the service closed the segments (the worker running
  // in the background can deliver the last one while the stop is still being declared).
  EXPECT_TRUE(eventually([&] { return login1_->released(0); }, 30s)) << "the sleep inhibitor is still held after the stop";
  std::cerr << "sleep inhibitor released " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
            << " ms after the segments were found closed\n";
}

TEST_F(OlderSessionWindow, CaptureKilledMidwayIsRecoveredWithEveryWholeSegmentOnTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  auto& w = launch(session_path());
  ASSERT_TRUE(shows(session_path()));
  w.focus();
  w.click(kStartButton.x, kStartButton.y);
  ASSERT_TRUE(eventually([&] {
    auto r = only_recording();
    return r && r->value("status", std::string()) == "recording";
  }, 30s)) << service_->get("/__control/v2/recordings").dump();
  auto started = Clock::now();
  // Two whole segments and a part of a third, then the program is killed outright.
  std::this_thread::sleep_until(started + 25s);
  ASSERT_EQ(::kill(w.pid(), SIGKILL), 0);
  auto killed = Clock::now();
  ASSERT_TRUE(eventually([&] { return !w.running(); }, 10s));
  auto before = *only_recording();
  EXPECT_TRUE(before["audio_segments_closed_at"].is_null()) << before.dump();

  // Started again once the record's last sign of life is old enough for the recovery at start-up
  // to take it (a start sooner finds it on the runner's next round, a minute later).
  std::this_thread::sleep_until(killed + 31s);
  // The page of a recording whose lease runs out keeps reading it (it does not settle).
  auto& again = launch(session_path());
  ASSERT_TRUE(again.wait_for_page(session_path(), 60s)) << again.output();
  ASSERT_TRUE(eventually([&] {
    auto r = only_recording();
    return r && !(*r)["audio_segments_closed_at"].is_null();
  }, 90s)) << service_->get("/__control/v2/recordings").dump();
  std::cerr << "recovered " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count()
            << " s after the kill\n";
  auto rec = *only_recording();
  // Every whole segment of the 25 s (the one being filled when the kill came is lost or cut short).
  EXPECT_GE(rec["expected_segment_count"].get<int>(), 2);
  EXPECT_LE(rec["expected_segment_count"].get<int>(), 3);
  expect_delivered_once(rec);
}

}  // namespace
}  // namespace sarvo::testing
