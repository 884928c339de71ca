// A session recording in the program's own start-up and window (build/sarvo-shell-harness: the
// program's run, guard, instance lock, set-up step, states, dispatcher and bridge; only the page
// is a fixture), with a private PulseAudio tone as the microphone:
// - killed with SIGKILL 25 s into the recording, the next start finishes it as "stopped" with its
//   two whole segments and the delivery worker hands them to the development service;
// - a second launch while it records, with and without a session bus, never touches it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "delivery/delivery_support.h"
#include "support/json.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace store = audio_v3::recording::storage;
using delivery_test::kInstance;
using delivery_test::kToken;

// The page: `MODE` says what this launch does; the other constants are written in by the test.
const char* kInterruptedPageScript = R"JS(
const S = window.__SARVO_SHELL__;
async function invoke(cmd, args) {
  const r = await fetch(S.ipcBase + encodeURIComponent(cmd), {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(args ?? {})});
  const type = r.headers.get("content-type") || "";
  const value = type.includes("json") ? await r.json() : null;
  return {ok: r.ok, value};
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {mode: MODE};
try {
  if (MODE === "record") {
    // As the interface does: start, then attach the recording to its service session.
    out.start = await invoke("audio_v3_recorder_start", {options: {recording_id: ID, device_id: DEVICE}});
    out.context = await invoke("audio_v3_recording_set_delivery_context",
        {options: {recording_id: ID, session_uuid: "session-1", client_instance_id: INSTANCE}});
    console.log("RECORDING " + JSON.stringify(out));
    if (RECORD_MS > 0) {
      await sleep(RECORD_MS);
      out.level = await invoke("audio_v3_recorder_level", {});
      out.stop = await invoke("audio_v3_recorder_stop", {});
      console.log("RESULT " + JSON.stringify(out));
      await invoke("plugin:process|exit", {code: 7});
    }
  } else if (MODE === "look") {
    out.segments = await invoke("audio_v3_recorder_list_segments", {options: {recording_id: ID}});
    console.log("RESULT " + JSON.stringify(out));
    await invoke("plugin:process|exit", {code: 7});
  } else if (MODE === "deliver") {
    out.configure = await invoke("audio_v3_delivery_configure",
        {config: {api_base_url: SERVICE, session_token: TOKEN, desktop_version: "0.5.2"}});
    out.worker = await invoke("audio_v3_delivery_worker_start", {});
    console.log("DELIVERING " + JSON.stringify(out.worker.ok));
  } else {
    console.log("SECOND_LAUNCH_RAN");
    await invoke("plugin:process|exit", {code: 9});
  }
} catch (e) {
  out.exception = String(e && e.stack || e);
  console.log("RESULT " + JSON.stringify(out));
}
)JS";

class InterruptedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb") || !have_program("dbus-daemon")) {
      if (services_required()) FAIL() << "Xvfb or dbus-daemon is not installed";
      GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
    }
  }

  // A page folder for one launch.
  fs::path page(const std::string& mode, const std::string& service = "", int record_ms = 0) {
    fs::path dir = pages_.path() / (mode + std::to_string(++pages_made_));
    fs::create_directories(dir);
    std::ofstream(dir / "index.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
           "<script type=\"module\" src=\"/test.js\"></script></head><body>t</body></html>";
    std::ofstream(dir / "index.html.csp")
        << "default-src 'self'; script-src 'self'; connect-src 'self' ipc://localhost";
    std::ofstream(dir / "test.js") << "const MODE = " << Json(mode).dump() << ", ID = " << Json(id_).dump()
                                   << ", DEVICE = " << Json(device_).dump() << ", INSTANCE = " << Json(kInstance).dump()
                                   << ", SERVICE = " << Json(service).dump() << ", TOKEN = " << Json(kToken).dump()
                                   << ", RECORD_MS = " << record_ms << ";\n"
                                   << kInterruptedPageScript;
    return dir;
  }

  std::unique_ptr<ChildProcess> launch(const XSession& session, const fs::path& pages, const std::string& log,
                                       bool without_bus = false) {
    auto env = session.env();
    env["SARVO_WEB_CONSOLE"] = "1";
    if (pulse_) env["PULSE_SERVER"] = pulse_->server();
    // No session bus: the single-instance guard is off.
    if (without_bus) env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness", pages.string()}, env,
        session.home() / log);
  }

  static fs::path root_of(const XSession& session) {
    return session.home() / ".local/share/app.korvane.desktop/recording-audio/v3";
  }

  static std::optional<store::RecordingManifest> manifest(const fs::path& folder) {
    auto m = store::v3_read_manifest(folder);
    if (!m || !*m) return std::nullopt;
    return **m;
  }

  // Names, sizes and modification times of everything in a folder.
  static std::map<std::string, std::pair<uintmax_t, int64_t>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      struct stat st{};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      out[e.path().filename().string()] = {static_cast<uintmax_t>(st.st_size),
                                           int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
  }

  void start_tone() {
    SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
    pulse_ = std::make_unique<PrivatePulse>(PrivatePulseOptions{"float32le", 48000, 2});
    device_ = pulse_->device_id();
    pulse_->play_tone(440.0, 0.5, 600.0);
  }

  TempDir pages_;
  int pages_made_ = 0;
  std::string id_ = "rec-interrupted";
  std::string device_;
  std::unique_ptr<PrivatePulse> pulse_;
};

TEST_F(InterruptedSession, KilledDuringCaptureIsFinishedAndDeliveredAtTheNextStart) {
  start_tone();
  if (IsSkipped()) return;
  DevService svc;
  svc.sign_in(kToken);
  delivery_test::declare(svc, id_);
  XSession session;
  fs::path folder = root_of(session) / id_;

  // 1. Record, and kill the program 25 s in: two segments are on disk, the third in memory.
  auto first = launch(session, page("record"), "first.log");
  ASSERT_TRUE(eventually([&] { return first->output().find("RECORDING ") != std::string::npos; }, 60s))
      << first->output();
  auto recording = tagged_json_line(first->output(), "RECORDING");
  ASSERT_TRUE(recording) << first->output();
  ASSERT_EQ((*recording)["start"]["ok"], true) << recording->dump();
  ASSERT_EQ((*recording)["context"]["ok"], true) << recording->dump();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { auto m = manifest(folder); return m && m->segment_count >= 2; }, 60s));
  std::this_thread::sleep_until(started + 25s);
  first->kill(SIGKILL);
  // A killed process is gone only once it leaves the kernel: a write or sync of its segment files
  // on a disk that other work keeps busy can hold it there for seconds.
  ASSERT_TRUE(first->wait_for(60s).has_value());
  auto left = manifest(folder);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->status, "recording");
  ASSERT_EQ(left->segment_count, 2u) << "the kill came late: a third segment was written";

  // 2. The next start finishes it: "stopped", the two whole segments, nothing lost.
  auto second = launch(session, page("look"), "second.log");
  auto second_status = second->wait_for(60s);
  ASSERT_TRUE(second_status.has_value()) << second->output();
  EXPECT_EQ(*second_status, 7) << second->output();
  auto salvaged = manifest(folder);
  ASSERT_TRUE(salvaged);
  EXPECT_EQ(salvaged->status, "stopped");
  EXPECT_EQ(salvaged->segment_count, 2u);
  EXPECT_EQ(salvaged->lost_segment_count, 0u);
  auto look = tagged_json_line(second->output(), "RESULT");
  ASSERT_TRUE(look) << second->output();
  EXPECT_EQ((*look)["segments"]["value"],
            (Json{{{"segment_index", 0}, {"byte_size", 320'044}}, {{"segment_index", 1}, {"byte_size", 320'044}}}));
  delivery_test::StoredRecording expected{id_, folder, {}, {}};
  for (uint64_t i = 0; i < 2; ++i) {
    auto wav = store::v3_read_segment(folder, i);
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_TRUE(store::v3_segment_file_is_whole(*wav, wav->size()));
    expected.checksums.push_back(delivery_test::pcm_sha(*wav));
    expected.sizes.push_back(wav->size() - 44);
    // The tone is in it: not silence.
    int64_t energy = 0;
    for (std::size_t at = 44 + 160'000; at + 1 < wav->size(); at += 2)
      energy += std::abs(static_cast<int16_t>((*wav)[at] | ((*wav)[at + 1] << 8)));
    EXPECT_GT(energy / 80'000, 5'000) << "segment " << i;
  }

  // 3. Once delivery is configured, the worker delivers it like any stopped recording.
  auto third = launch(session, page("deliver", svc.base_url() + "/"), "third.log");
  bool delivered = eventually([&] { return !fs::exists(folder); }, 90s, 100ms);
  third->kill(SIGTERM);
  third->wait_for(20s);
  ASSERT_TRUE(delivered) << third->output();
  delivery_test::expect_delivered(svc, expected);
  Json service = delivery_test::service_recording(svc, id_);
  EXPECT_EQ(service["stop_segment_count"], 2);
  EXPECT_EQ(service["status"], "stopped");
  EXPECT_TRUE(service["incidents"].empty()) << service.dump();
}

// A second launch while the first one records: with a session bus it hands over to the first;
// without one it finds the data folder's lock taken and ends before its set-up step. Either way
// the recording, only 3 s old (a set-up step would remove it as empty), is left alone.
TEST_F(InterruptedSession, SecondLaunchNeverTouchesTheRunningRecording) {
  start_tone();
  if (IsSkipped()) return;
  for (bool without_bus : {false, true}) {
    SCOPED_TRACE(without_bus ? "without a session bus" : "with a session bus");
    XSession session;
    id_ = without_bus ? "rec-nobus" : "rec-bus";
    fs::path folder = root_of(session) / id_;
    auto first = launch(session, page("record", "", 13'000), "first.log", without_bus);
    ASSERT_TRUE(eventually([&] { return first->output().find("RECORDING ") != std::string::npos; }, 60s))
        << first->output();
    auto before = snapshot(folder);
    ASSERT_TRUE(before.contains("manifest.json"));

    auto second = launch(session, page("second"), "second.log", without_bus);
    auto status = second->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << second->output();
    EXPECT_EQ(second->output().find("SECOND_LAUNCH_RAN"), std::string::npos) << second->output();
    if (without_bus) {
      EXPECT_EQ(*status, 1) << second->output();
      EXPECT_NE(second->output().find("another instance is already running on"), std::string::npos)
          << second->output();
    } else {
      EXPECT_EQ(*status, 0) << second->output();
    }
    // Nothing of the folder changed but what the first program itself writes (a segment at 10 s).
    auto after = snapshot(folder);
    if (after.size() == before.size()) {
      EXPECT_EQ(after, before);
    }
    auto m = manifest(folder);
    ASSERT_TRUE(m) << "the running recording was removed";
    EXPECT_EQ(m->status, "recording");

    // The first program goes on and finishes its recording normally.
    auto first_status = first->wait_for(60s);
    ASSERT_TRUE(first_status.has_value()) << first->output();
    EXPECT_EQ(*first_status, 7) << first->output();
    auto result = tagged_json_line(first->output(), "RESULT");
    ASSERT_TRUE(result) << first->output();
    EXPECT_EQ((*result)["stop"]["ok"], true) << result->dump();
    auto done = manifest(folder);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "stopped");
    EXPECT_EQ(done->segment_count, 2u);
    EXPECT_EQ(done->lost_segment_count, 0u);
  }
}

}  // namespace
}  // namespace sarvo::testing
