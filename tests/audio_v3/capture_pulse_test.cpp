// Dictation and the microphone check over a real capture stream of the private PulseAudio,
// fed a known tone.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/capture_busy.h"
#include "support/app_fixture.h"
#include "support/private_pulse.h"
#include "support/tone_analysis.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

struct Window {
  std::vector<float> samples;
  std::vector<float> levels;
};

TEST(CaptureOverPulse, DictationStreamsTheToneAtTheDeviceRate) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse(PrivatePulseOptions{"float32le", 44100, 2});
  pulse.play_tone(440.0, 0.5);
  AppFixture fx;
  auto table = app::build_app_command_table();
  auto channel = fx.shell.fake_channel(3);
  auto start = call(table, fx.runtime,
                    fx.request("dictation_start", {{"captureId", "d1"},
                                                   {"deviceId", pulse.device_id()},
                                                   {"onPcm", "__CHANNEL__:3"}}));
  ASSERT_TRUE(start.has_value()) << start.error().dump();
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  std::size_t loud_end = channel->messages().size();
  pulse.play_tone(440.0, 0.1);
  std::this_thread::sleep_for(1500ms);
  auto stop = call(table, fx.runtime, fx.request("dictation_stop", {{"captureId", "d1"}}));
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(stop.has_value()) << stop.error().dump();
  EXPECT_FALSE(audio_v3::capture_busy_held());

  auto messages = channel->messages();
  ASSERT_GT(messages.size(), 20u);
  EXPECT_EQ(messages.back().dump(), R"({"type":"stopped"})");
  Window loud, quiet, all;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const auto& m = messages[i];
    ASSERT_EQ(m.at("type"), "pcm") << m.dump();
    EXPECT_EQ(m.at("sampleRate"), 44100);
    std::vector<float> s = m.at("samples").get<std::vector<float>>();
    all.samples.insert(all.samples.end(), s.begin(), s.end());
    // The tone needs a moment through the server: look at the middle of each half.
    Window* w = nullptr;
    if (i > messages.size() / 10 && i + 10 < loud_end) w = &loud;
    if (i > loud_end + 30 && i + 10 < messages.size()) w = &quiet;
    if (w) {
      w->samples.insert(w->samples.end(), s.begin(), s.end());
      w->levels.push_back(m.at("level").get<float>());
    }
  }
  // Samples arrive at the device's pace.
  EXPECT_NEAR(all.samples.size() / elapsed, 44100.0, 44100.0 * 0.15);
  ASSERT_FALSE(loud.levels.empty());
  ASSERT_FALSE(quiet.levels.empty());
  auto mean = [](const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += x;
    return sum / v.size();
  };
  // The level follows the tone: RMS of a sine is its amplitude over the square root of two.
  EXPECT_NEAR(mean(loud.levels), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(mean(quiet.levels), 0.1 / std::sqrt(2.0), 0.02);
  auto tone = estimate_tone(loud.samples, 44100.0);
  EXPECT_NEAR(tone.frequency_hz, 440.0, 2.0);
  EXPECT_NEAR(tone.amplitude, 0.5, 0.05);
}

TEST(CaptureOverPulse, ClipOfTheToneIsAValidWav) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse(PrivatePulseOptions{"s16le", 48000, 1});
  pulse.play_tone(1000.0, 0.4);
  AppFixture fx;
  auto table = app::build_app_command_table();
  auto started = call(table, fx.runtime,
                      fx.request("audio_v3_clip_recorder_start", {{"options", {{"device_id", pulse.device_id()}}}}));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  std::this_thread::sleep_for(700ms);
  auto level = call(table, fx.runtime, fx.request("audio_v3_clip_recorder_level"));
  ASSERT_TRUE(level.has_value());
  EXPECT_NEAR(std::get<Json>(*level).at("level").get<double>(), 0.4 / std::sqrt(2.0), 0.05);
  std::this_thread::sleep_for(500ms);
  auto stopped = call(table, fx.runtime, fx.request("audio_v3_clip_recorder_stop"));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().dump();
  const auto& wav = std::get<app::Bytes>(*stopped);
  ASSERT_GT(wav.size(), 44u);
  auto u32 = [&](std::size_t at) { uint32_t v; std::memcpy(&v, wav.data() + at, 4); return v; };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u32(40), wav.size() - 44);
  EXPECT_EQ(u32(4), wav.size() - 8);
  double seconds = (wav.size() - 44) / 2.0 / 48000.0;
  EXPECT_NEAR(seconds, 1.2, 0.3);
  auto samples = pcm16_to_float(std::span<const uint8_t>(wav).subspan(44));
  // Past the first moments, the clip is the tone.
  std::span<const float> settled(samples.data() + samples.size() / 2, samples.size() / 2);
  auto tone = estimate_tone(settled, 48000.0);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 3.0);
  EXPECT_NEAR(tone.amplitude, 0.4, 0.05);
  EXPECT_LT(tone.residual_db, -30.0);
}

}  // namespace
}  // namespace sarvo::testing
