// Dictation and the microphone check over a real capture stream of the private PulseAudio,
// fed a known tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/capture_busy.h"
#include "support/app_fixture.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/tone_analysis.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

double median(std::vector<float> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// RMS of consecutive 20 ms windows.
std::vector<float> window_rms(std::span<const float> s, double rate) {
  std::vector<float> out;
  std::size_t n = static_cast<std::size_t>(rate / 50);
  for (std::size_t at = 0; at + n <= s.size(); at += n) out.push_back(static_cast<float>(rms(s.subspan(at, n))));
  return out;
}

// The longest stretch of 20 ms windows whose RMS is above `threshold`: where the player kept up.
std::span<const float> longest_toned_run(std::span<const float> s, double rate, double threshold) {
  std::size_t n = static_cast<std::size_t>(rate / 50);
  std::size_t best_at = 0, best_len = 0, run_at = 0, run_len = 0;
  for (std::size_t at = 0; at + n <= s.size(); at += n) {
    if (rms(s.subspan(at, n)) > threshold) {
      if (run_len == 0) run_at = at;
      run_len += n;
      if (run_len > best_len) best_at = run_at, best_len = run_len;
    } else {
      run_len = 0;
    }
  }
  return s.subspan(best_at, best_len);
}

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
  // The stream so far, its samples in order, taken from the channel's messages as they arrive.
  // Only the new ones are read, inside the channel's own wait: the capture thread's sends share
  // that lock, and a copy of the whole stream each time (seconds on a loaded machine) held them
  // back until its buffers ran out and the capture was lost.
  std::vector<float> heard;
  std::size_t read = 0;
  auto listen_until = [&](auto&& done, std::chrono::milliseconds timeout) {
    return channel->wait_for(
        [&](const std::vector<Json>& m) {
          for (; read < m.size(); ++read)
            if (m[read].at("type") == "pcm")
              for (const auto& x : m[read].at("samples")) heard.push_back(x.get<float>());
          return done();
        },
        timeout);
  };
  const std::size_t rate = 44100;
  // 1.5 s of the loud tone (by the samples' count: a slow start shortens nothing).
  ASSERT_TRUE(listen_until([&] { return heard.size() >= rate * 3 / 2; }, 20s)) << heard.size();
  // What was delivered before the tone turned quiet: the samples up to here are all loud.
  const std::size_t loud_end = heard.size();
  pulse.play_tone(440.0, 0.1);
  // The quiet tone reaches the stream behind what the server had rendered already, which on a
  // loaded machine can be a second or more: wait until the stream's last 0.8 s is the quiet tone
  // throughout (each 20 ms of it well below the loud tone and well above silence).
  const std::size_t quiet_span = rate * 8 / 10;
  auto quiet_tail = [&] {
    const std::size_t n = heard.size();
    if (n < loud_end + quiet_span) return false;
    for (std::size_t at = n - quiet_span; at + rate / 50 <= n; at += rate / 50) {
      double r = rms(std::span<const float>(heard).subspan(at, rate / 50));
      if (r < 0.03 || r > 0.15) return false;
    }
    return true;
  };
  ASSERT_TRUE(listen_until(quiet_tail, 30s))
      << heard.size() - loud_end << " samples since the change; the stream's last message: "
      << (channel->messages().empty() ? std::string("none") : channel->messages().back().dump().substr(0, 300));
  const std::size_t quiet_from = heard.size() - quiet_span;
  auto stop = call(table, fx.runtime, fx.request("dictation_stop", {{"captureId", "d1"}}));
  ASSERT_TRUE(stop.has_value()) << stop.error().dump();
  EXPECT_FALSE(audio_v3::capture_busy_held());

  auto messages = channel->messages();
  ASSERT_GT(messages.size(), 20u);
  EXPECT_EQ(messages.back().dump(), R"({"type":"stopped"})");
  std::size_t total = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i)
    if (messages[i].at("type") == "pcm") total += messages[i].at("samples").size();
  // The windows are cut by the samples' position in the stream (at the declared rate), whatever
  // the size of a message's block: the loud one after the tone's first moment through the server,
  // the quiet one where it was heard, and the last blocks may be cut short by the stop.
  const std::size_t loud_from = rate * 3 / 10, loud_to = loud_end > rate / 10 ? loud_end - rate / 10 : 0;
  const std::size_t quiet_to = total > rate / 10 ? total - rate / 10 : 0;
  Window loud, quiet;
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const auto& m = messages[i];
    ASSERT_EQ(m.at("type"), "pcm") << m.dump();
    EXPECT_EQ(m.at("sampleRate"), 44100);
    std::vector<float> s = m.at("samples").get<std::vector<float>>();
    Window* w = nullptr;
    if (at >= loud_from && at + s.size() <= loud_to) w = &loud;
    if (at >= quiet_from && at + s.size() <= quiet_to) w = &quiet;
    if (w) {
      w->samples.insert(w->samples.end(), s.begin(), s.end());
      w->levels.push_back(m.at("level").get<float>());
    }
    at += s.size();
  }
  // The rate is what the stream declares; the tone's frequency below, measured in the samples
  // at that rate, shows that they are at it (no clock: a loaded machine delivers in bursts).
  ASSERT_FALSE(loud.levels.empty());
  ASSERT_FALSE(quiet.levels.empty());
  // The level follows the tone: RMS of a sine is its amplitude over the square root of two. The
  // median, because a player that falls behind on a loaded machine leaves short gaps.
  EXPECT_NEAR(median(loud.levels), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(median(quiet.levels), 0.1 / std::sqrt(2.0), 0.02);
  auto toned = longest_toned_run(loud.samples, rate, 0.2);
  ASSERT_GT(toned.size(), rate / 10);
  auto tone = estimate_tone(toned, rate);
  EXPECT_NEAR(tone.frequency_hz, 440.0, 4.0);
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
  // The level shows the tone once it comes through (a loaded machine may need a moment).
  double level = 0;
  EXPECT_TRUE(eventually([&] {
    auto r = call(table, fx.runtime, fx.request("audio_v3_clip_recorder_level"));
    level = r ? std::get<Json>(*r).at("level").get<double>() : 0;
    return std::abs(level - 0.4 / std::sqrt(2.0)) < 0.05;
  }, 5s, 50ms)) << level;
  std::this_thread::sleep_for(600ms);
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
  // At least the time slept after the tone came through, less what was still on its way from the
  // server when the stop came (a fragment or two).
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, 7.0);
  auto samples = pcm16_to_float(std::span<const uint8_t>(wav).subspan(44));
  // The clip is the tone, at the device's rate.
  auto toned = longest_toned_run(samples, 48000.0, 0.2);
  ASSERT_GT(toned.size(), 48000u / 10);
  auto tone = estimate_tone(toned, 48000.0);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 5.0);
  EXPECT_NEAR(tone.amplitude, 0.4, 0.04);
  EXPECT_NEAR(median(window_rms(toned, 48000.0)), 0.4 / std::sqrt(2.0), 0.04);
}

// The clip holds what was recorded: from the start's answer to the stop's call, less the audio
// still on its way from the server at the stop: a period or two on a quiet machine, a few tenths
// of a second where the server's thread waits for a core (0.17 s was seen at a load of 55 on 8
// cores), while losing the clip's tail cost 0.85 to 1.9 s.
TEST(CaptureOverPulse, ClipHoldsWhatWasRecorded) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse(PrivatePulseOptions{"s16le", 48000, 1});
  pulse.play_tone(1000.0, 0.4);
  AppFixture fx;
  auto table = app::build_app_command_table();
  for (auto wait : {1500ms, 4000ms}) {
    SCOPED_TRACE(wait.count());
    auto started = call(table, fx.runtime,
                        fx.request("audio_v3_clip_recorder_start", {{"options", {{"device_id", pulse.device_id()}}}}));
    ASSERT_TRUE(started.has_value()) << started.error().dump();
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(wait);
    auto recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    auto stopped = call(table, fx.runtime, fx.request("audio_v3_clip_recorder_stop"));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().dump();
    const auto& wav = std::get<app::Bytes>(*stopped);
    double seconds = (wav.size() - 44) / 2.0 / 48000.0;
    EXPECT_GT(seconds, recorded - 0.5) << "recorded " << recorded << " s";
  }
}

}  // namespace
}  // namespace sarvo::testing
