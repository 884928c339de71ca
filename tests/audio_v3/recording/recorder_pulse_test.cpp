// The whole recording road on a real audio server: a private PulseAudio whose virtual microphone
// plays a known tone, listed, recorded for 25 seconds through the real recorder and checked on
// disk. This test takes real time; it is the only one of its kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/storage/storage.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"
#include "support/tone_analysis.h"
#include "writer_support.h"

namespace sarvo::audio_v3::recording::recorder {
namespace {

namespace st = storage;
using namespace std::chrono_literals;
using sarvo::testing::PrivatePulse;

TEST(RecorderOnPulse, RecordsTwentyFiveSecondsOfAToneIntoThreeSegments) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse;  // 48 kHz stereo float, the program's own host reaches it
  constexpr double tone_hz = 1'000.0;
  constexpr double amplitude = 0.5;
  pulse.play_tone(tone_hz, amplitude);

  sarvo::testing::AppFixture fx;
  sarvo::testing::LogCapture logs;
  auto table = app::build_app_command_table();
  auto call = [&](const char* name, Json payload = Json::object()) {
    return sarvo::testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  };

  // The virtual microphone is listed with its configuration.
  auto listed = call("audio_v3_audio_input_devices");
  ASSERT_TRUE(listed) << listed.error().dump();
  const Json* mic = nullptr;
  for (const auto& d : std::get<Json>(*listed)["devices"])
    if (d["id"] == pulse.device_id()) mic = &d;
  ASSERT_NE(mic, nullptr) << std::get<Json>(*listed).dump();
  EXPECT_EQ((*mic)["default_config"]["sample_rate_hz"], 48'000);
  EXPECT_EQ((*mic)["default_config"]["channels"], 2);

  auto started = call("audio_v3_recorder_start",
                      Json{{"options", {{"recording_id", "pulse-session"}, {"device_id", pulse.device_id()}}}});
  ASSERT_TRUE(started) << started.error().dump();

  // Poll as the interface does, every 100 ms, for 25 s.
  auto begin = std::chrono::steady_clock::now();
  int polls = 0, lost = 0, failing = 0;
  double level_sum = 0;
  while (std::chrono::steady_clock::now() - begin < 25s) {
    std::this_thread::sleep_for(100ms);
    auto l = call("audio_v3_recorder_level");
    ASSERT_TRUE(l);
    const Json& status = std::get<Json>(*l);
    ASSERT_EQ(status["active"], true);
    lost += status["capture_lost"].get<bool>();
    failing += status["storage_failing"].get<bool>();
    if (polls++ >= 5) level_sum += status["level"].get<double>();
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(failing, 0);
  // The RMS of a sine is its amplitude over the square root of two.
  EXPECT_NEAR(level_sum / (polls - 5), amplitude / std::sqrt(2.0), 0.02);

  auto stopped = call("audio_v3_recorder_stop");
  ASSERT_TRUE(stopped) << stopped.error().dump();
  auto folder = *st::v3_recording_dir(fx.app, "pulse-session");
  EXPECT_EQ(std::get<Json>(*stopped), Json(folder.string()));

  auto manifest = **st::v3_read_manifest(folder);
  EXPECT_EQ(manifest.status, "stopped");
  EXPECT_EQ(manifest.segment_count, 3u);
  EXPECT_EQ(manifest.lost_segment_count, 0u);
  EXPECT_EQ(manifest.lost_buffer_count, 0u);
  EXPECT_EQ(logs.count("dropped"), 0u);
  EXPECT_EQ(logs.count("lost to write/resample errors"), 0u);

  auto files = *st::v3_list_segment_files(folder);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].size, 320'044u);
  EXPECT_EQ(files[1].size, 320'044u);
  EXPECT_GT(files[2].size, 44u);
  EXPECT_LT(files[2].size, 320'044u);
  EXPECT_EQ(files[2].size % 2, 0u);
  // About 25 s of audio in all (start-up and stop each cost a little).
  double seconds = static_cast<double>(files[0].size + files[1].size + files[2].size - 3 * 44) / 32'000.0;
  EXPECT_NEAR(seconds, 25.0, 1.0);

  std::vector<float> all;
  for (const auto& f : files) {
    auto bytes = *st::v3_read_segment(folder, f.index);
    auto wav = recording::testing::parse_wav(bytes);
    recording::testing::expect_canonical_header(wav, static_cast<uint32_t>(f.size - 44));
    auto pcm = sarvo::testing::pcm16_to_float(std::span<const uint8_t>(bytes).subspan(44));
    all.insert(all.end(), pcm.begin(), pcm.end());
  }
  // Frequency and level survive the down-mix, the conversion to 16 kHz and the quantisation:
  // measured in each second of the middle segment, and across the segment joints. (A tone player
  // that falls behind on a loaded machine can spoil a second at its source; nothing of ours can,
  // as no buffer was lost.)
  int clean_seconds = 0;
  for (std::size_t second = 10; second < 20; ++second) {
    std::span<const float> window(all.data() + second * 16'000, 16'000);
    auto tone = sarvo::testing::estimate_tone(window, 16'000.0);
    bool clean = std::abs(tone.frequency_hz - tone_hz) < 0.05 && std::abs(tone.amplitude - amplitude) < 0.002 &&
                 tone.residual_db < -70.0;
    clean_seconds += clean;
    if (!clean)
      std::printf("note: second %zu: %.3f Hz, amplitude %.4f, residual %.1f dB\n", second, tone.frequency_hz,
                  tone.amplitude, tone.residual_db);
  }
  EXPECT_GE(clean_seconds, 8);
  for (std::size_t joint : {160'000u, 320'000u}) {
    std::span<const float> window(all.data() + joint - 800, 1'600);
    auto tone = sarvo::testing::estimate_tone(window, 16'000.0);
    EXPECT_NEAR(tone.amplitude, amplitude, 0.002) << joint;
    EXPECT_LT(tone.residual_db, -70.0) << joint;
  }
}

}  // namespace
}  // namespace sarvo::audio_v3::recording::recorder
