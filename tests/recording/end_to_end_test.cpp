// The older recording path end to end: native capture from a private PulseAudio server's tone
// into the v2 store, delivered by the sync worker to the development service's v2 API.
#include <gtest/gtest.h>

#include <thread>

#include "recording/capture/native_capture.h"
#include "recording/storage/lifecycle.h"
#include "recording/sync_worker/sync_worker.h"
#include "support/app_fixture.h"
#include "support/devservice.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/tone_analysis.h"

namespace sarvo::recording {
namespace {

using namespace std::chrono_literals;
using sarvo::testing::eventually;
using sarvo::testing::http_request;

constexpr const char* kRecording = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

TEST(NativeRecordingEndToEnd, CapturedToneReachesTheServiceOnceAndTheRecordGoes) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  SARVO_REQUIRE_PROGRAM("node");
  sarvo::testing::PrivatePulse pulse;
  sarvo::testing::DevService service;
  service.sign_in("session-token");
  sarvo::testing::AppFixture fx;
  http_request("POST", service.base_url() + "/__control/v2/recordings", Json{{"id", kRecording}}.dump());

  auto& config = *fx.app.state<sync_config::NativeRecordingSyncConfigManager>();
  auto& worker = *fx.app.state<sync_worker::NativeRecordingSyncWorkerManager>();
  auto& capture_state = *fx.app.state<capture::NativeCaptureManager>();
  worker.timings = {200ms, 300ms, 300ms, 200ms, 1000ms};
  ASSERT_TRUE(sync_config::native_sync_configure(config, {service.base_url(), "session-token", "0.5.2"}));
  ASSERT_TRUE(sync_worker::native_sync_worker_start(fx.app, worker, config));

  pulse.play_tone(440.0, 0.5);
  capture::NativeCaptureStartOptions options{pulse.device_id(),
                                             storage::NativeCaptureStorageOptions{"5e55-0001", kRecording, "owner-7"}};
  auto started = capture::native_capture_start(fx.app, capture_state, options);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->stream->sample_rate_hz, 48000u);

  auto root = *storage::native_storage_root(fx.app);
  auto record_at = [&] { return **storage::read_recording_under_root(root, kRecording); };
  std::string heartbeat_at_start = record_at().last_heartbeat_at;
  // Record a little over 12 s: one full segment, a local heartbeat, and a shorter last segment.
  std::this_thread::sleep_for(12500ms);
  auto live = *capture::native_capture_status(capture_state);
  EXPECT_GT(live.stats->get(capture::kCallbackCount), 0u);
  EXPECT_NE(record_at().last_heartbeat_at, heartbeat_at_start);
  EXPECT_GT(service.get(std::string("/__control/v2/recordings/") + kRecording)["heartbeats"].get<int>(), 0);

  auto stopped = capture::native_capture_stop(fx.app, capture_state);
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(stopped->stats->last_error) << *stopped->stats->last_error;
  uint64_t stored = stopped->stats->get(capture::kStoredSegments);
  EXPECT_EQ(stored, 2u);
  // A machine busy flushing files can stall the worker past the pool's reserve; that loses audio
  // the stats then show, but must stay rare.
  EXPECT_LT(stopped->stats->get(capture::kDroppedFrames), 48000u) << "frames dropped";
  EXPECT_EQ(stopped->stats->get(capture::kProcessedFrames), stopped->stats->get(capture::kQueuedFrames));
  auto closed = record_at();
  EXPECT_EQ(closed.status, "pending_stop");
  EXPECT_EQ(closed.expected_segment_count, stored);

  // The flush the interface asks for at the end of a recording, racing the worker's own passes.
  auto flushed = sync_worker::native_sync_flush_once(fx.app, config);
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(flushed->failed_recording_count, 0u);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root / "recordings" / kRecording); }, 15s));
  ASSERT_TRUE(sync_worker::native_sync_worker_stop(worker));

  auto remote = service.get(std::string("/__control/v2/recordings/") + kRecording);
  EXPECT_EQ(remote["status"], "stopped");
  EXPECT_EQ(remote["expected_segment_count"], stored);
  for (const auto& r : service.get("/__control/v2/requests"))
    if (r["method"] == "POST") {
      EXPECT_EQ(r["json"]["client_instance_id"], "owner-7");
    }
  ASSERT_EQ(remote["segments"].size(), stored);
  EXPECT_EQ(service.get("/__control/v2/stats")["duplicateUploads"], 0);
  EXPECT_EQ(service.get("/__control/v2/stats")["rejectedUploads"], 0);
  for (const auto& seg : remote["segments"]) {
    EXPECT_EQ(seg["upload_count"], 1);
    EXPECT_EQ(seg["uploaded_sha256"], seg["checksum_sha256"]);
    EXPECT_EQ(seg["confirmed"], true);
    auto audio = http_request("GET", service.base_url() + "/__control/v2/recordings/" + kRecording + "/segments/" +
                                         std::to_string(seg["index"].get<int>()) + "/audio");
    ASSERT_EQ(audio.status, 200);
    EXPECT_EQ(audio.body.size(), seg["byte_size"].get<std::size_t>());
    auto samples = sarvo::testing::pcm16_to_float(
        std::span(reinterpret_cast<const uint8_t*>(audio.body.data()), audio.body.size()));
    // Past the start of capture, the segment is the tone at 16 kHz.
    auto body = std::span<const float>(samples).subspan(samples.size() / 4, samples.size() / 2);
    auto tone = sarvo::testing::estimate_tone(body, 16000.0);
    EXPECT_NEAR(tone.frequency_hz, 440.0, 2.0);
    EXPECT_GT(tone.amplitude, 0.2);
  }
  EXPECT_EQ(remote["segments"][0]["byte_size"], 320000);
}

}  // namespace
}  // namespace sarvo::recording
