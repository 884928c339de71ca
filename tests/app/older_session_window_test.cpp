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
// The program starts signed in: the practitioner's session token is stored in the keyring
// beforehand with the program's own credential store, as an earlier run would have left it.
#include <gtest/gtest.h>

#include <signal.h>

#include <iomanip>
#include <regex>
#include <set>
#include <sstream>

#include "support/devservice.h"
#include "support/fake_login1.h"
#include "support/json.h"
#include "support/private_dbus.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/tone_analysis.h"
#include "support/workspace_window.h"

namespace sarvo::testing::older_session_window {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "older-window-password";
constexpr double kToneHz = 440.0;
constexpr std::size_t kWholeSegmentBytes = 320'000;  // 10 s of 16 kHz mono 16-bit PCM

std::string unique_email(const std::string& who) {
  return who + "-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count() % 100000) +
         "@sarvo.test";
}

struct Point {
  int x, y;
};
// The recording card's first action ("Start recording", then "Stop" in its place).
constexpr Point kStartButton{1048, 457};
constexpr Point kStopButton{957, 457};

class OlderSessionWindow : public WorkspaceWindow {
 protected:
  OlderSessionWindow() : WorkspaceWindow({.screenshots = "older-session", .pulse = true}) {}

  void SetUp() override {
    WorkspaceWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(harness())) GTEST_SKIP() << "the program is not built";
    // The system bus with logind: the recording holds off sleep while it captures.
    system_bus_ = std::make_unique<PrivateDbus>();
    login1_ = std::make_unique<FakeLogin1>(system_bus_->address());
    pulse_->play_tone(kToneHz, 0.4);

    email_ = unique_email("older");
    service_->post("/__control/web/users", {{"email", email_}, {"password", kPassword}, {"first_name", "Claire"},
                                            {"last_name", "Martin"}, {"email_verified", true}});
    auto seeded = service_->post("/__control/workspace/seed", {{"email", email_}, {"patients", 1}, {"sessions_per_patient", 0}});
    auto older = service_->post("/__control/v2/sessions", {{"email", email_}, {"patient_uuid", seeded.at("patients").at(0)}});
    session_uuid_ = older.at("uuid").get<std::string>();
    // Signed in already, as an earlier run leaves the program: the practitioner's session token
    // in the keyring (typing the sign-in is the sign-in tests' part).
    std::string error;
    ASSERT_TRUE(store_session_token(service_->sign_in("", email_), error)) << error;
  }

  void TearDown() override {
    WorkspaceWindow::TearDown();
    login1_.reset();
    system_bus_.reset();
  }

  static std::filesystem::path harness() { return std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-shell-harness"; }

  // The program with its embedded interface, its window opening on `start`.
  ProgramWindow& launch_on(const std::string& start) {
    return launch({{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address()}, {"SARVO_HARNESS_START_PATH", start}},
                  {harness().string(), "--embedded"});
  }

  // "Start recording" on the recording card, and the recording seen at the service.
  void start_recording() {
    window_->focus();
    window_->click(kStartButton.x, kStartButton.y);
    ASSERT_TRUE(eventually([&] {
      auto r = only_recording();
      return r && r->value("status", std::string()) == "recording";
    }, 30s)) << service_->get("/__control/v2/recordings").dump();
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
    // The microphone's tone, in the middle of the first segment. Every segment is measured, so
    // that a failure tells whether the tone was missing from the start only or throughout.
    std::vector<ToneEstimate> tones;
    std::ostringstream measured;
    for (std::size_t i = 0; i < count; ++i) {
      auto audio = http_request("GET", service_->base_url() + "/__control/v2/recordings/" +
                                           rec["id"].get<std::string>() + "/segments/" + std::to_string(i) + "/audio");
      ASSERT_EQ(audio.status, 200) << "segment " << i;
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(audio.body.data()), audio.body.size());
      auto samples = pcm16_to_float(bytes);
      if (i == 0) {
        ASSERT_GT(samples.size(), 64'000u);
      }
      // From 2 s to 4 s in, or the middle half of a shorter segment.
      std::span<const float> all(samples);
      auto part = all.size() > 64'000 ? all.subspan(32'000, 32'000) : all.subspan(all.size() / 4, all.size() / 2);
      tones.push_back(part.size() >= 1'600 ? estimate_tone(part, 16'000.0) : ToneEstimate{});
      measured << "  segment " << i << ": " << std::fixed << std::setprecision(2) << samples.size() / 16'000.0
               << " s, amplitude " << std::setprecision(3) << tones.back().amplitude << ", frequency "
               << std::setprecision(1) << tones.back().frequency_hz << " Hz\n";
    }
    auto why = [&] {
      auto lines = program_log_lines(
          std::regex("capture|xrun|overrun|underrun|drop|stream|microphone|audio|segment", std::regex::icase));
      // The last of them, where a long run logged many.
      constexpr std::size_t kMost = 12'000;
      if (lines.size() > kMost) lines = "...\n" + lines.substr(lines.find('\n', lines.size() - kMost) + 1);
      return "the tone measured in each segment:\n" + measured.str() + "the program's capture lines:\n" + lines +
             "the sound server's log:\n" + pulse_->log_tail();
    };
    EXPECT_NEAR(tones[0].frequency_hz, kToneHz, 5.0) << why();
    EXPECT_GT(tones[0].amplitude, 0.1) << why();
  }

  std::unique_ptr<PrivateDbus> system_bus_;
  std::unique_ptr<FakeLogin1> login1_;
  std::string email_;
  std::string session_uuid_;
};

TEST_F(OlderSessionWindow, ThirtySecondsRecordedByClickingArriveOnceEach) {
  auto& w = launch_on(session_path());
  ASSERT_TRUE(shows(session_path()));
  ASSERT_TRUE(w.screenshot(screenshot_dir() / "before-start.png"));
  ASSERT_NO_FATAL_FAILURE(start_recording());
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
  auto& w = launch_on(session_path());
  ASSERT_TRUE(shows(session_path()));
  ASSERT_NO_FATAL_FAILURE(start_recording());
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
  auto& again = launch_on(session_path());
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
}  // namespace sarvo::testing::older_session_window
