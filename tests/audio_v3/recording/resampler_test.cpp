// The session sample-rate converter: its settings, the output length rules, the partial last
// chunk, timing, and what it does to tones and sweeps (level, frequency, passband, stopband).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "audio_v3/recording/resampler/sinc_resampler.h"
#include "support/tone_analysis.h"

namespace sarvo::audio_v3::recording::resampler {
namespace {

constexpr double kOut = 16000.0;
constexpr std::size_t kChunk = kSessionChunkFrames;

// Runs `in` through a session converter in full chunks, then the rest as a partial chunk of which
// the writer keeps ceil(ratio * rest) frames.
std::vector<float> convert(double rate, std::span<const float> in) {
  auto r = make_session_resampler(kOut / rate);
  EXPECT_TRUE(r) << r.error();
  std::vector<float> out, buf(r->max_output_frames());
  std::size_t i = 0;
  for (; i + kChunk <= in.size(); i += kChunk) {
    auto n = r->process(in.subspan(i, kChunk), buf);
    EXPECT_TRUE(n);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (i < in.size()) {
    const std::size_t rest = in.size() - i;
    auto n = r->process_partial(in.subspan(i), rest, buf);
    EXPECT_TRUE(n);
    auto keep = static_cast<std::size_t>(std::ceil(r->ratio() * static_cast<double>(rest)));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(keep, *n)));
  }
  return out;
}

// The ideal output of a sine: the input sine at each output's position, k / ratio - 64 frames.
double ideal(double f, double amp, double rate, std::size_t k) {
  const double t = (static_cast<double>(k) * rate / kOut - 64.0) / rate;
  return amp * std::sin(2 * std::numbers::pi * f * t);
}

double max_error_against_ideal(const std::vector<float>& out, double f, double amp, double rate,
                               std::size_t from, std::size_t to) {
  double worst = 0;
  for (std::size_t k = from; k < to && k < out.size(); ++k)
    worst = std::max(worst, std::abs(out[k] - ideal(f, amp, rate, k)));
  return worst;
}

// The level of whatever comes out for a steady tone (RMS), relative to the tone's.
double level_db(double rate, double f) {
  const double amp = 0.5;
  auto out = convert(rate, sarvo::testing::make_sine(f, amp, rate, static_cast<std::size_t>(rate / 2)));
  std::span<const float> mid(out.data() + 1000, out.size() - 2000);
  return sarvo::testing::ratio_db(sarvo::testing::rms(mid), amp / std::sqrt(2.0));
}

// The gain of a tone: the amplitude of the best-fitting sine of its frequency in the output.
double gain_db(double rate, double f) {
  const double amp = 0.5;
  auto out = convert(rate, sarvo::testing::make_sine(f, amp, rate, static_cast<std::size_t>(rate / 2)));
  std::span<const float> mid(out.data() + 1000, out.size() - 2000);
  return sarvo::testing::ratio_db(sarvo::testing::tone_amplitude_at(mid, kOut, f), amp);
}

TEST(SincResampler, RefusesBadSettings) {
  struct Case {
    double ratio, relative;
    SincParameters p;
    std::size_t chunk;
    const char* error;
  };
  SincParameters ok;
  auto with = [&](auto change) {
    SincParameters p = ok;
    change(p);
    return p;
  };
  const Case cases[] = {
      {0.0, 1.01, ok, 4096, "resampling ratio 0 is out of range"},
      {-1.0, 1.01, ok, 4096, "resampling ratio -1 is out of range"},
      {std::numeric_limits<double>::quiet_NaN(), 1.01, ok, 4096, "resampling ratio nan is out of range"},
      {std::numeric_limits<double>::infinity(), 1.01, ok, 4096, "resampling ratio inf is out of range"},
      {1e-4, 1.01, ok, 4096, "resampling ratio 0.0001 is out of range"},
      {0.5, 0.99, ok, 4096, "largest relative ratio change 0.99 must be at least 1"},
      {0.5, 1.01, with([](auto& p) { p.sinc_len = 100; }), 4096,
       "sinc length 100 must be a multiple of 8 from 8 to 1024"},
      {0.5, 1.01, with([](auto& p) { p.sinc_len = 0; }), 4096,
       "sinc length 0 must be a multiple of 8 from 8 to 1024"},
      {0.5, 1.01, with([](auto& p) { p.f_cutoff = 0.0; }), 4096, "cutoff 0 must be above 0 and at most 1"},
      {0.5, 1.01, with([](auto& p) { p.f_cutoff = 1.2; }), 4096, "cutoff 1.2 must be above 0 and at most 1"},
      {0.5, 1.01, with([](auto& p) { p.oversampling_factor = 0; }), 4096,
       "oversampling factor 0 must be from 1 to 4096"},
      {0.5, 1.01, ok, 0, "chunk of 0 frames is out of range"},
  };
  for (const auto& c : cases) {
    auto r = SincResampler::create(c.ratio, c.relative, c.p, c.chunk);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SincResampler, SessionConverterForCommonRates) {
  struct Case {
    double rate;
    bool phase_table;
  };
  // 16,000/16,001 has 16,000 phases: too many to tabulate, interpolated on the fly.
  for (auto c : {Case{8000, true}, Case{11025, true}, Case{22050, true}, Case{32000, true},
                 Case{44100, true}, Case{48000, true}, Case{88200, true}, Case{96000, true},
                 Case{192000, true}, Case{16001, false}}) {
    auto r = make_session_resampler(kOut / c.rate);
    ASSERT_TRUE(r) << c.rate;
    EXPECT_EQ(r->input_frames(), 4096u);
    EXPECT_EQ(r->uses_phase_table(), c.phase_table) << c.rate;
    EXPECT_EQ(r->max_output_frames(),
              static_cast<std::size_t>(std::ceil(4096.0 * kOut / c.rate * 1.01)) + 2) << c.rate;
    EXPECT_DOUBLE_EQ(r->output_delay(), 64.0 * kOut / c.rate);
  }
}

class LengthRules : public ::testing::TestWithParam<double> {};

// After n full chunks exactly ceil(n * 4096 * ratio) frames have come out; every call writes what
// next_output_frames() announced, never more than max_output_frames(); a partial chunk writes as
// many frames as a full one.
TEST_P(LengthRules, CumulativeOutputFollowsTheRatioExactly) {
  const double ratio = GetParam();
  auto r = SincResampler::create(ratio, 1.01, SincParameters{}, kChunk);
  ASSERT_TRUE(r);
  std::vector<float> chunk(kChunk, 0.25f), out(r->max_output_frames());
  std::size_t total = 0;
  for (int n = 1; n <= 40; ++n) {
    const std::size_t announced = r->next_output_frames();
    auto written = n == 40 ? r->process_partial(chunk, 17, out) : r->process(chunk, out);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, announced);
    EXPECT_LE(*written, r->max_output_frames());
    total += *written;
    const double exact = static_cast<double>(n) * kChunk * ratio;
    if (r->uses_phase_table())
      EXPECT_EQ(total, static_cast<std::size_t>(std::ceil(exact - 1e-9))) << "after chunk " << n;
    else
      EXPECT_NEAR(static_cast<double>(total), exact, 1.0) << "after chunk " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, LengthRules,
                         ::testing::Values(16000.0 / 8000, 16000.0 / 11025, 16000.0 / 22050,
                                           16000.0 / 44100, 16000.0 / 48000, 16000.0 / 96000,
                                           16000.0 / 16001, 1.0 / std::numbers::pi));

TEST(SincResampler, PartialChunkReadsSilenceBeyondItsValidFrames) {
  for (double rate : {44100.0, 48000.0, 8000.0}) {
    auto a = make_session_resampler(kOut / rate);
    auto b = make_session_resampler(kOut / rate);
    ASSERT_TRUE(a && b);
    auto tone = sarvo::testing::make_sine(440, 0.5, rate, 2 * kChunk);
    std::vector<float> oa(a->max_output_frames()), ob(b->max_output_frames());
    ASSERT_TRUE(a->process(std::span<const float>(tone).first(kChunk), oa));
    ASSERT_TRUE(b->process(std::span<const float>(tone).first(kChunk), ob));
    // The same last 1,000 frames: padded with zeros, with garbage after them, and passed alone.
    std::vector<float> padded(kChunk, 0.0f), garbage(kChunk, 0.9f);
    std::copy_n(tone.begin() + kChunk, 1000, padded.begin());
    std::copy_n(tone.begin() + kChunk, 1000, garbage.begin());
    auto full = a->process(padded, oa);
    auto part = b->process_partial(garbage, 1000, ob);
    ASSERT_TRUE(full && part);
    ASSERT_EQ(*full, *part);
    for (std::size_t i = 0; i < *full; ++i) ASSERT_EQ(oa[i], ob[i]) << rate << " at " << i;

    auto c = make_session_resampler(kOut / rate);
    ASSERT_TRUE(c->process(std::span<const float>(tone).first(kChunk), oa));
    auto alone = c->process_partial(std::span<const float>(tone).subspan(kChunk, 1000), 1000, oa);
    ASSERT_TRUE(alone);
    for (std::size_t i = 0; i < *alone; ++i) ASSERT_EQ(oa[i], ob[i]) << rate << " at " << i;
  }
}

TEST(SincResampler, RefusesWrongBuffers) {
  auto r = make_session_resampler(kOut / 48000);
  ASSERT_TRUE(r);
  std::vector<float> in(kChunk), out(r->max_output_frames()), small(10);
  EXPECT_EQ(r->process(std::span<const float>(in).first(4095), out).error(), "expected 4096 input frames, got 4095");
  EXPECT_EQ(r->process(in, small).error(), "output buffer holds 10 frames, 1366 are needed");
  EXPECT_EQ(r->process_partial(in, 4097, out).error(), "4097 valid frames exceed the chunk of 4096");
  EXPECT_EQ(r->process_partial(std::span<const float>(in).first(10), 11, out).error(),
            "input holds 10 frames, 11 were declared valid");
  // A refused call changes nothing: the next one still writes the first chunk's frames.
  EXPECT_EQ(*r->process(in, out), 1366u);
  auto list = r->process(in);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1365u);
}

// Output k is the input at position k / ratio - 64: the converter delays by half its sinc length
// and keeps that timing over long runs (exact phase stepping: no drift).
TEST(SincResampler, TimingMatchesTheIdealSineOverLongRuns) {
  struct Case {
    double rate, f;
    double seconds;
  };
  for (auto c : {Case{44100, 1000, 300}, Case{48000, 997, 60}, Case{22050, 3000, 60}, Case{8000, 440, 30},
                 Case{96000, 1234.5, 30}}) {
    const auto n = static_cast<std::size_t>(c.rate * c.seconds);
    auto out = convert(c.rate, sarvo::testing::make_sine(c.f, 0.5, c.rate, n));
    const std::size_t expected =
        static_cast<std::size_t>(std::ceil(static_cast<double>(n / kChunk * kChunk) * kOut / c.rate - 1e-9)) +
        static_cast<std::size_t>(std::ceil(static_cast<double>(n % kChunk) * kOut / c.rate));
    EXPECT_EQ(out.size(), expected) << c.rate;
    // Skip the first 200 frames (the filter's start) and check the start, middle and very end.
    EXPECT_LT(max_error_against_ideal(out, c.f, 0.5, c.rate, 200, 20000), 2e-5) << c.rate;
    EXPECT_LT(max_error_against_ideal(out, c.f, 0.5, c.rate, out.size() / 2, out.size() / 2 + 20000), 2e-5)
        << c.rate;
    EXPECT_LT(max_error_against_ideal(out, c.f, 0.5, c.rate, out.size() - 20000, out.size()), 2e-5) << c.rate;
  }
}

TEST(SincResampler, ToneFrequencyAndLevelPreserved) {
  for (double rate : {8000.0, 11025.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 16001.0}) {
    for (double f : {200.0, 1000.0, 3100.0}) {
      auto out = convert(rate, sarvo::testing::make_sine(f, 0.5, rate, static_cast<std::size_t>(rate)));
      std::span<const float> mid(out.data() + 500, out.size() - 1000);
      auto tone = sarvo::testing::estimate_tone(mid, kOut);
      EXPECT_NEAR(tone.frequency_hz, f, 1e-3) << rate << " Hz, tone " << f;
      EXPECT_NEAR(sarvo::testing::ratio_db(tone.amplitude, 0.5), 0.0, 0.005) << rate << " Hz, tone " << f;
      EXPECT_LT(tone.residual_db, -100.0) << rate << " Hz, tone " << f;
    }
  }
}

// Passband: the gain of tones from 50 Hz to 4 kHz stays within a thousandth of a decibel (at
// 96 kHz, whose transition band is twice as wide: five thousandths), and a logarithmic sweep over
// the same band follows the ideal sweep sample by sample.
TEST(SincResampler, PassbandRippleOnTonesAndSweeps) {
  for (double rate : {22050.0, 44100.0, 48000.0, 96000.0}) {
    const double allowed = rate > 48000 ? 0.005 : 0.001;
    double lo = 1e9, hi = -1e9;
    for (double f = 50; f <= 4000; f *= 1.25) {
      double g = gain_db(rate, f);
      lo = std::min(lo, g);
      hi = std::max(hi, g);
    }
    EXPECT_LT(hi, allowed) << rate;
    EXPECT_GT(lo, -allowed) << rate;

    // Sweep 50 Hz to 4 kHz in 3 s; the ideal is the same sweep at each output's position.
    const double amp = 0.5, f0 = 50, f1 = 4000, seconds = 3;
    const double k = std::log(f1 / f0) / seconds;
    auto phase = [&](double t) { return 2 * std::numbers::pi * f0 * (std::exp(k * t) - 1) / k; };
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(amp * std::sin(phase(static_cast<double>(i) / rate)));
    auto out = convert(rate, in);
    double worst = 0;
    for (std::size_t j = 200; j + 200 < out.size(); ++j) {
      const double t = (static_cast<double>(j) * rate / kOut - 64.0) / rate;
      worst = std::max(worst, std::abs(out[j] - amp * std::sin(phase(t))));
    }
    // The sweep never strays further from the ideal than the allowed gain error.
    EXPECT_LT(worst, amp * (std::pow(10.0, allowed / 20) - 1)) << rate;
  }
}

// Stopband: above the band edge the converter passes nothing audible. The edge lies where the
// 128-tap Blackman-Harris-squared sinc reaches its floor: about 1.25 times the output's Nyquist
// frequency for 44.1 and 48 kHz input; twice as wide a transition at 96 kHz.
TEST(SincResampler, StopbandRejectionOnTonesAndSweeps) {
  struct Case {
    double rate, stop_from, rejection_db;
  };
  for (auto c : {Case{22050, 9000, 120}, Case{44100, 10000, 120}, Case{48000, 10500, 120},
                 Case{96000, 13000, 95}}) {
    const double top = std::min(0.45 * c.rate, 20000.0);
    for (double f = c.stop_from; f <= top; f += 750)
      EXPECT_LT(level_db(c.rate, f), -c.rejection_db) << c.rate << " Hz, tone " << f;
    // A sweep across the whole stopband.
    const double amp = 0.5, seconds = 2;
    const double k = std::log(top / c.stop_from) / seconds;
    const auto n = static_cast<std::size_t>(c.rate * seconds);
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / c.rate;
      in[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * c.stop_from * (std::exp(k * t) - 1) / k));
    }
    auto out = convert(c.rate, in);
    std::span<const float> mid(out.data() + 300, out.size() - 600);
    EXPECT_LT(sarvo::testing::ratio_db(sarvo::testing::rms(mid), amp / std::sqrt(2.0)), -c.rejection_db) << c.rate;
  }
}

TEST(SincResampler, ANonFiniteSampleOnlyTouchesTheOutputsThatSeeIt) {
  auto in = sarvo::testing::make_sine(1000, 0.5, 48000, 8 * kChunk);
  in[3 * kChunk + 100] = std::numeric_limits<float>::quiet_NaN();
  auto out = convert(48000, in);
  std::size_t bad = 0;
  for (float v : out) bad += std::isfinite(v) ? 0 : 1;
  EXPECT_GT(bad, 0u);
  EXPECT_LE(bad, 128u / 3 + 1);  // only the outputs whose 128 taps cover it
  EXPECT_TRUE(std::isfinite(out.back()));
}

TEST(SincResampler, AllInnerLoopsAgree) {
  using for_tests::Kernels;
  for (double rate : {44100.0, 48000.0, 8000.0, 16001.0, 1e5 / std::numbers::pi}) {
    auto in = sarvo::testing::make_sine(1500, 0.5, rate, 3 * kChunk + 777);
    for_tests::use_kernels(Kernels::Portable);
    auto reference = convert(rate, in);
    for (auto kernels : {Kernels::Best, Kernels::Avx2}) {
      const char* name = for_tests::use_kernels(kernels);
      auto got = convert(rate, in);
      ASSERT_EQ(got.size(), reference.size());
      double worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(got[i] - reference[i])));
      EXPECT_LT(worst, 1e-6) << rate << " (" << name << " against portable)";
    }
    for_tests::use_kernels(Kernels::Best);
  }
}

}  // namespace
}  // namespace sarvo::audio_v3::recording::resampler
