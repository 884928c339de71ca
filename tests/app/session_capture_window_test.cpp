// Session capture with the real program (build/sarvo-desktop) under Xvfb, driven with xdotool as
// a practitioner drives it, against the development service, a real keyring and the private
// PulseAudio, whose virtual microphone hears a tone the server generates:
//   - the virtual microphone chosen on the microphone check, a clip recorded and played back;
//   - 30 s of the tone recorded in a session and stopped: every segment reaches the service once,
//     with its checksum, and carries the tone;
//   - the program killed mid-recording and started again: the recording is delivered;
//   - screenshots of the capture panel while recording (build/screenshots/capture/).
// The system default input is a silent source here, so audio of the tone proves the chosen
// microphone was used. The controls are found by their role and name in the window's accessible
// tree (support/accessible_page.h), not at fixed points.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <random>
#include <regex>

#include "support/fs.h"
#include "support/json.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/tone_analysis.h"
#include "support/workspace_window.h"

namespace sarvo::testing::session_capture_window {
namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 440.0;

class SessionCaptureWindow : public WorkspaceWindow {
 protected:
  SessionCaptureWindow()
      : WorkspaceWindow({.screenshots = "capture", .programs = {}, .pulse = true, .accessible = true, .online = true}) {}

  void SetUp() override {
    WorkspaceWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The system default input is silent: only the chosen microphone hears the tone.
    ASSERT_EQ(pulse_->pactl({"set-default-source", std::string(PrivatePulse::kPaceSink) + ".monitor"}), 0);
    session_uuid_ = new_session("Tess", "Tone");
  }

  // The session from the dashboard's recent sessions (the only one of the account).
  void open_session() {
    window_->focus();
    ASSERT_TRUE(click_on(".*", ".*Tess Tone.*"));
    ASSERT_TRUE(shows("/sessions-v3/" + session_uuid_));
  }

  // Chooses the private server's microphone in the list `list` (a combo box found in the
  // page): the list opens, the microphone's name is typed to pick it from the open list, Return.
  void choose_virtual_microphone(const AccessibleNode& list) {
    auto& w = *window_;
    w.click(list.centre_x(), list.centre_y());
    // The open list's entries join the tree.
    ASSERT_TRUE(a11y_->wait_for(
        [&](const AccessibleNode& n) { return n.name == PrivatePulse::kSourceDescription && n.role != "combo box"; }, 20s,
        4096, 4096))
        << "the list did not open:\n" << a11y_->describe();
    w.type(PrivatePulse::kSourceDescription);
    w.key("Return");
  }

  std::vector<Json> service_recordings() { return v3_recordings(session_uuid_); }

  // Every segment of a stopped recording at the service exactly once, with its checksum, and
  // the tone in it.
  void expect_delivered_with_tone(const Json& rec, double min_seconds, int max_uploads = 1) {
    std::vector<std::string> audio;
    ASSERT_NO_FATAL_FAILURE(expect_v3_delivered_whole(rec, min_seconds, &audio, max_uploads));
    SCOPED_TRACE(rec.dump());
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const Json& seg = rec["segments"][i];
      SCOPED_TRACE("segment " + std::to_string(i));
      EXPECT_EQ(seg["confirmations"], 1);
      EXPECT_EQ(static_cast<int64_t>(audio[i].size()), seg["byte_size"].get<int64_t>());
      if (i + 1 < audio.size()) {
        EXPECT_EQ(audio[i].size(), 320000u) << "only the last segment may be shorter";
      }
      auto samples = pcm16_to_float(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(audio[i].data()), audio[i].size()));
      // The middle of the segment (the first may start before the tone reached the microphone).
      std::size_t from = samples.size() / 4, to = samples.size() * 3 / 4;
      if (to - from < 1600) continue;
      auto tone = estimate_tone(std::span<const float>(samples.data() + from, to - from), 16000.0);
      EXPECT_NEAR(tone.frequency_hz, kToneHz, 2.0);
      EXPECT_GT(tone.amplitude, 0.2);
    }
  }

  std::string session_uuid_;
};

TEST_F(SessionCaptureWindow, TheChosenMicrophoneIsCheckedThenThirtySecondsOfASessionAreDeliveredWhole) {
  pulse_->play_tone(kToneHz, 0.5);
  auto& w = launch();
  sign_in();

  // The microphone check from the capture panel: the virtual microphone chosen, a clip of the tone.
  open_session();
  ASSERT_TRUE(click_on(".*", "Microphone: .*"));
  ASSERT_TRUE(click_on("link", "Test my microphone"));
  ASSERT_TRUE(shows("/microphone-check"));
  AccessibleNode list;
  // The page's microphone list (beside the side bar).
  ASSERT_TRUE(find("combo box", "Microphone", list));
  ASSERT_NO_FATAL_FAILURE(choose_virtual_microphone(list));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "microphone-check-chosen.png"));
  ASSERT_TRUE(click_on("push button", "Start the test"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "microphone-check-recording.png"));
  ASSERT_TRUE(click_on("push button", "Stop the test"));
  ASSERT_TRUE(w.wait_for_output("[microphone-check] clip playable:", 20s)) << w.output();
  {
    std::smatch m;
    std::string out = w.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[microphone-check\] clip ready: audio/wav, ([0-9.]+) ms)")));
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
  ASSERT_TRUE(click_on("push button", "Back"));
  ASSERT_TRUE(shows("/sessions-v3/" + session_uuid_));
  // The capture panel names the microphone chosen on the check.
  ASSERT_TRUE(find_any(std::string("Microphone: ") + PrivatePulse::kSourceDescription));

  // 30 s of the session.
  ASSERT_TRUE(click_on("push button", "Start"));
  ASSERT_TRUE(eventually([&] { return service_recordings().size() == 1; }, 20s));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "capture-panel-recording.png"));
  std::this_thread::sleep_for(27s);
  ASSERT_TRUE(click_on("push button", "Stop"));
  ASSERT_TRUE(eventually([&] { return service_recordings().at(0)["status"] == "stopped"; }, 60s))
      << service_recordings().at(0).dump();
  expect_delivered_with_tone(service_recordings().at(0), 29.0);
  // The panel lists the capture, ready.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "capture-panel-after-stop.png"));
}

// The clip sits ready for a while, then Play: what the sound server plays (its sink's monitor,
// recorded) starts at once after the click and lasts as long as the clip.
TEST_F(SessionCaptureWindow, TheCheckedClipPlaysAtOnceAfterItSatReady) {
  SARVO_REQUIRE_PROGRAM("parecord");
  pulse_->play_tone(kToneHz, 0.5);
  auto& w = launch();
  sign_in();
  open_session();
  ASSERT_TRUE(click_on(".*", "Microphone: .*"));
  ASSERT_TRUE(click_on("link", "Test my microphone"));
  ASSERT_TRUE(shows("/microphone-check"));
  AccessibleNode list;
  ASSERT_TRUE(find("combo box", "Microphone", list));
  ASSERT_NO_FATAL_FAILURE(choose_virtual_microphone(list));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(click_on("push button", "Start the test"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(click_on("push button", "Stop the test"));
  // How soon the clip is playable is not what this measures: on a machine six times over-committed
  // the stop alone can come 12 s late and the clip's decoding take longer still.
  ASSERT_TRUE(w.wait_for_output("[microphone-check] clip playable:", 60s)) << w.output();
  double playable_s = 0;
  {
    std::smatch m;
    std::string out = w.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[microphone-check\] clip playable: ([0-9.]+) s)")));
    playable_s = std::stod(m[1]);
  }
  ASSERT_GT(playable_s, 2.0);
  // From here the sink carries only what the window plays.
  pulse_->stop_tone();
  auto recorded = session_->home() / "playback.wav";
  ChildProcess recorder({"parecord", "-d", std::string(PrivatePulse::kSink) + ".monitor", "--rate=48000",
                         "--channels=1", "--format=s16le", "--file-format=wav", "--latency-msec=20",
                         recorded.string()},
                        {{"PULSE_SERVER", pulse_->server()}}, session_->home() / "parecord.log");
  auto recording_from = std::chrono::steady_clock::now();
  // The clip sits ready longer than it lasts. A player that starts silent stays so for about that
  // long; one that starts at once may still take a few seconds to start its media pipeline on a
  // busy machine, so "at once" is "in under half the time it sat ready".
  const auto sat_ready = std::chrono::milliseconds(static_cast<int>(playable_s * 1000)) + 6s;
  const double at_once_s = std::chrono::duration<double>(sat_ready).count() / 2;
  std::this_thread::sleep_for(sat_ready);
  AccessibleNode play;
  ASSERT_TRUE(find("push button", "Play", play)) << a11y_->describe();
  auto clicked = std::chrono::steady_clock::now();
  w.click(play.centre_x(), play.centre_y());
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>((playable_s + at_once_s) * 1000)) + 1s);
  recorder.kill(SIGINT);
  ASSERT_TRUE(recorder.wait_for(10s).has_value());
  auto bytes = fs::read_file(recorded);
  ASSERT_TRUE(bytes.has_value() && bytes->size() > 44) << recorder.output();
  auto samples = pcm16_to_float(std::span<const uint8_t>(*bytes).subspan(44));
  // The toned 20 ms windows: where the sound starts and where it ends. (A loaded machine may
  // leave short gaps in the clip and in its playback: the span counts, not the toned time.)
  const std::size_t n = 960;
  std::optional<double> onset;
  double end = 0;
  for (std::size_t at = 0; at + n <= samples.size(); at += n) {
    if (rms(std::span<const float>(samples).subspan(at, n)) < 0.05) continue;
    if (!onset) onset = at / 48000.0;
    end = (at + n) / 48000.0;
  }
  double click_at = std::chrono::duration<double>(clicked - recording_from).count();
  ASSERT_TRUE(onset.has_value()) << "nothing was heard; clicked at " << click_at << " s of the recording";
  std::cerr << "the clip was heard " << *onset - click_at << " s after the click\n";
  // At once: well before the time the clip sat ready (which a silent start would add).
  EXPECT_LT(*onset - click_at, at_once_s) << "clicked at " << click_at << " s";
  // The whole clip came out: nothing of its start was swallowed.
  EXPECT_GT(end - *onset, playable_s - 0.3) << "heard from " << *onset << " s to " << end << " s";
}

TEST_F(SessionCaptureWindow, ARecordingOfAProgramKilledMidWayIsDeliveredAfterTheRestart) {
  pulse_->play_tone(kToneHz, 0.5);
  auto& first = launch();
  sign_in();
  open_session();
  // The virtual microphone chosen in the capture panel's microphone section.
  ASSERT_TRUE(click_on(".*", "Microphone: .*"));
  AccessibleNode list;
  ASSERT_TRUE(find("combo box", "Microphone", list));
  ASSERT_NO_FATAL_FAILURE(choose_virtual_microphone(list));
  ASSERT_TRUE(find_any(std::string("Microphone: ") + PrivatePulse::kSourceDescription));
  ASSERT_TRUE(click_on("push button", "Start"));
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
  expect_delivered_with_tone(service_recordings().at(0), 10.0, 2);
}

}  // namespace
}  // namespace sarvo::testing::session_capture_window
