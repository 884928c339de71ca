// Session capture with the real program (build/sarvo-desktop) under Xvfb, driven with xdotool as
// a practitioner drives it, against the development service, a real keyring and the private
// PulseAudio, whose virtual microphone hears a tone the server generates:
//   - the virtual microphone chosen on the microphone check, a clip recorded and played back;
//   - 30 s of the tone recorded in a session and stopped: every segment reaches the service once,
//     with its checksum, and carries the tone;
//   - the program killed mid-recording and started again: the recording is delivered;
//   - screenshots of the capture panel while recording (build/screenshots/capture/).
// The system default input is a silent source here, so audio of the tone proves the chosen
// microphone was used.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <regex>

#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/window_assertions.h"
#include "support/tone_analysis.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://127.0.0.1:9000";
constexpr double kToneHz = 440.0;

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / "capture";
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

// Points inside the controls a practitioner clicks, in the 1280x800 window.
struct Point {
  int x, y;
};
constexpr Point kEmailField{896, 399};
constexpr Point kRecentSession{460, 391};       // the dashboard's first recent session
constexpr Point kMicrophoneSection{682, 358};   // the capture panel's microphone section
constexpr Point kTestMicrophoneLink{570, 445};  // inside it, "Test my microphone"
constexpr Point kSectionSelect{756, 397};         // inside it, the microphone list
constexpr Point kSectionSecondOption{400, 453};   // its second entry: the virtual microphone
constexpr Point kMicrophoneCheckSelect{562, 407};
constexpr Point kSecondOption{400, 462};        // the list's second entry: the virtual microphone
constexpr Point kMicrophoneCheckStart{345, 579};
constexpr Point kMicrophoneCheckStop{345, 656};
constexpr Point kBackButton{297, 133};
constexpr Point kCaptureStartStop{1036, 308};

class SessionCaptureWindow : public ::testing::Test {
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
    // The system default input is silent: only the chosen microphone hears the tone.
    ASSERT_EQ(pulse_->pactl({"set-default-source", std::string(PrivatePulse::kPaceSink) + ".monitor"}), 0);
    session_ = std::make_unique<XSession>();
    token_ = service_->sign_in();
    session_uuid_ = new_session();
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

  std::string new_session() {
    Json patient = api("POST", "/api/patients/", {{"first_name", "Tess"}, {"last_name", "Tone"}});
    Json session = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient["uuid"]}});
    return session["uuid"].get<std::string>();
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

  // Signs in through the form (the keyring keeps the token for a restart).
  void sign_in() {
    auto& w = *window_;
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    w.click(kEmailField.x, kEmailField.y);
    w.type("practitioner@sarvo.test");
    w.key("Tab");
    w.type("sarvo-dev-password");
    w.key("Return");
    ASSERT_TRUE(shows("/dashboard"));
  }

  // The session from the dashboard's recent sessions (the only one of the account).
  void open_session() {
    auto& w = *window_;
    w.focus();
    w.click(kRecentSession.x, kRecentSession.y);
    ASSERT_TRUE(shows("/sessions-v3/" + session_uuid_));
  }

  // The service's view of the session's recordings (the control hook's).
  std::vector<Json> service_recordings() {
    std::vector<Json> out;
    for (auto& r : service_->get("/__control/v3/recordings"))
      if (r.value("session_uuid", "") == session_uuid_) out.push_back(r);
    return out;
  }

  // Every segment of a stopped recording at the service exactly once, with its checksum, and
  // the tone in it.
  void expect_delivered_with_tone(const Json& rec, double min_seconds) {
    SCOPED_TRACE(rec.dump());
    EXPECT_EQ(rec["status"], "stopped");
    ASSERT_TRUE(rec["stop_segment_count"].is_number());
    int count = rec["stop_segment_count"].get<int>();
    ASSERT_GE(count, 1);
    ASSERT_EQ(rec["segments"].size(), static_cast<std::size_t>(count));
    double total_seconds = 0;
    for (int i = 0; i < count; ++i) {
      const Json& seg = rec["segments"][i];
      SCOPED_TRACE("segment " + std::to_string(i));
      EXPECT_EQ(seg["index"], i);
      EXPECT_EQ(seg["upload_count"], 1);
      EXPECT_EQ(seg["confirmations"], 1);
      EXPECT_EQ(seg["confirmed"], true);
      EXPECT_EQ(seg["uploaded_sha256"], seg["checksum_sha256"]);
      auto audio = http_request("GET", std::string(kOrigin) + "/__control/v3/recordings/" + rec["id"].get<std::string>() +
                                           "/segments/" + std::to_string(i) + "/audio");
      ASSERT_EQ(audio.status, 200);
      EXPECT_EQ(hex_sha256(audio.body), seg["checksum_sha256"].get<std::string>());
      EXPECT_EQ(static_cast<int64_t>(audio.body.size()), seg["byte_size"].get<int64_t>());
      total_seconds += audio.body.size() / 32000.0;
      if (i + 1 < count) { EXPECT_EQ(audio.body.size(), 320000u) << "only the last segment may be shorter"; }
      auto samples = pcm16_to_float(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(audio.body.data()), audio.body.size()));
      // The middle of the segment (the first may start before the tone reached the microphone).
      std::size_t from = samples.size() / 4, to = samples.size() * 3 / 4;
      if (to - from < 1600) continue;
      auto tone = estimate_tone(std::span<const float>(samples.data() + from, to - from), 16000.0);
      EXPECT_NEAR(tone.frequency_hz, kToneHz, 2.0);
      EXPECT_GT(tone.amplitude, 0.2);
    }
    EXPECT_GE(total_seconds, min_seconds);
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

TEST_F(SessionCaptureWindow, TheChosenMicrophoneIsCheckedThenThirtySecondsOfASessionAreDeliveredWhole) {
  pulse_->play_tone(kToneHz, 0.5);
  auto& w = launch();
  sign_in();

  // The microphone check from the capture panel: the virtual microphone chosen, a clip of the tone.
  open_session();
  w.click(kMicrophoneSection.x, kMicrophoneSection.y);
  std::this_thread::sleep_for(500ms);
  w.click(kTestMicrophoneLink.x, kTestMicrophoneLink.y);
  ASSERT_TRUE(shows("/microphone-check"));
  w.click(kMicrophoneCheckSelect.x, kMicrophoneCheckSelect.y);
  std::this_thread::sleep_for(700ms);
  w.click(kSecondOption.x, kSecondOption.y);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "microphone-check-chosen.png"));
  w.click(kMicrophoneCheckStart.x, kMicrophoneCheckStart.y);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "microphone-check-recording.png"));
  w.click(kMicrophoneCheckStop.x, kMicrophoneCheckStop.y);
  ASSERT_TRUE(w.wait_for_output("[microphone-check] clip playable:", 20s)) << w.output();
  {
    std::smatch m;
    std::string out = w.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[microphone-check\] clip ready: audio/wav, (\d+) ms)")));
    double clip_ms = std::stod(m[1]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[microphone-check\] clip playable: ([0-9.]+) s)")));
    double playable_s = std::stod(m[1]);
    // The page's own decoder read the WAV: about as long as the clip (the native recorder opens
    // before the page starts counting and closes after it stops).
    EXPECT_GT(playable_s, 1.0);
    EXPECT_NEAR(playable_s, clip_ms / 1000.0, 1.0);
  }
  // (The audio player keeps redrawing: no wait for a still window here.)
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "microphone-check-ready.png"));
  w.click(kBackButton.x, kBackButton.y);
  ASSERT_TRUE(shows("/sessions-v3/" + session_uuid_));

  // 30 s of the session.
  w.click(kCaptureStartStop.x, kCaptureStartStop.y);
  ASSERT_TRUE(eventually([&] { return service_recordings().size() == 1; }, 20s));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "capture-panel-recording.png"));
  std::this_thread::sleep_for(27s);
  w.click(kCaptureStartStop.x, kCaptureStartStop.y);
  ASSERT_TRUE(eventually([&] { return service_recordings().at(0)["status"] == "stopped"; }, 60s))
      << service_recordings().at(0).dump();
  expect_delivered_with_tone(service_recordings().at(0), 29.0);
  // The panel lists the capture, ready.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "capture-panel-after-stop.png"));
}

TEST_F(SessionCaptureWindow, ARecordingOfAProgramKilledMidWayIsDeliveredAfterTheRestart) {
  pulse_->play_tone(kToneHz, 0.5);
  auto& first = launch();
  sign_in();
  open_session();
  // The virtual microphone chosen in the capture panel's microphone section.
  first.click(kMicrophoneSection.x, kMicrophoneSection.y);
  std::this_thread::sleep_for(500ms);
  first.click(kSectionSelect.x, kSectionSelect.y);
  std::this_thread::sleep_for(700ms);
  first.click(kSectionSecondOption.x, kSectionSecondOption.y);
  std::this_thread::sleep_for(500ms);
  first.click(kCaptureStartStop.x, kCaptureStartStop.y);
  ASSERT_TRUE(eventually([&] { return service_recordings().size() == 1; }, 20s));
  std::this_thread::sleep_for(12s);
  ASSERT_EQ(kill(-first.pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !first.running(); }, 10s));
  EXPECT_EQ(service_recordings().at(0)["status"], "recording");

  // Started again with the token the keyring kept: the worker finishes what was left.
  launch();
  ASSERT_TRUE(shows("/dashboard"));
  ASSERT_TRUE(eventually([&] { return service_recordings().at(0)["status"] == "stopped"; }, 60s))
      << service_recordings().at(0).dump();
  expect_delivered_with_tone(service_recordings().at(0), 10.0);
}

}  // namespace
}  // namespace sarvo::testing
