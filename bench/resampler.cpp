// The session converter against libsoxr's high-quality mode, measured in the same run: throughput
// (input frames per second, one thread, 4,096-frame chunks as the writer feeds them) and quality
// (passband ripple and stopband rejection on tones and on sweeps, distortion of a 1 kHz tone).
// Prints figures and ratios; asserts nothing.
//
//   bench_resampler [--seconds N] [--repeat N] [--no-quality]
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "audio_v3/recording/resampler/sinc_resampler.h"
#include "support/tone_analysis.h"

namespace {

using sarvo::audio_v3::recording::resampler::make_session_resampler;
using sarvo::audio_v3::recording::resampler::kSessionChunkFrames;
namespace for_tests = sarvo::audio_v3::recording::resampler::for_tests;
constexpr double kOut = 16000.0;

using Converter = std::function<std::vector<float>(double rate, const std::vector<float>& in)>;

std::vector<float> ours(double rate, const std::vector<float>& in) {
  auto r = make_session_resampler(kOut / rate);
  if (!r) return {};
  std::vector<float> out, buf(r->max_output_frames());
  out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * kOut / rate) + 8192);
  std::size_t i = 0;
  for (; i + kSessionChunkFrames <= in.size(); i += kSessionChunkFrames) {
    auto n = r->process(std::span<const float>(in.data() + i, kSessionChunkFrames), buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  auto n = r->process_partial(std::span<const float>(in.data() + i, in.size() - i), in.size() - i, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  return out;
}

std::vector<float> soxr_hq(double rate, const std::vector<float>& in) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(rate, kOut, 1, &error, &io, &quality, &runtime);
  if (error) return {};
  std::vector<float> out, buf(static_cast<std::size_t>(kSessionChunkFrames * kOut / rate) + 4096);
  out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * kOut / rate) + 8192);
  for (std::size_t i = 0; i < in.size(); i += kSessionChunkFrames) {
    std::size_t n = std::min<std::size_t>(kSessionChunkFrames, in.size() - i);
    std::size_t done_in = 0, done_out = 0;
    soxr_process(s, in.data() + i, n, &done_in, buf.data(), buf.size(), &done_out);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done_out));
  }
  for (int i = 0; i < 64; ++i) {  // drain
    std::size_t done_out = 0;
    soxr_process(s, nullptr, 0, nullptr, buf.data(), buf.size(), &done_out);
    if (done_out == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done_out));
  }
  soxr_delete(s);
  return out;
}

std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  uint32_t x = 12345;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(x) / 2147483648.0 * 0.5);
  }
  return v;
}

std::vector<float> sine(double f, double amp, double rate, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate));
  return v;
}

double rms(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(s / static_cast<double>(n)) : 0;
}

double db(double x) { return x > 0 ? 20 * std::log10(x) : -400; }

// Gain of a steady tone (dB): the amplitude of the best-fitting sine of its frequency in the
// output, skipping the converter's start and end.
double tone_gain(const Converter& c, double rate, double f) {
  const double amp = 0.5;
  auto out = c(rate, sine(f, amp, rate, static_cast<std::size_t>(rate)));
  if (out.size() < 4000) return -400;
  std::span<const float> mid(out.data() + 2000, out.size() - 4000);
  return db(sarvo::testing::tone_amplitude_at(mid, kOut, f) / amp);
}

// Everything that comes out for a steady tone (RMS, dB): for tones the converter must remove.
double tone_level(const Converter& c, double rate, double f) {
  const double amp = 0.5;
  auto out = c(rate, sine(f, amp, rate, static_cast<std::size_t>(rate)));
  if (out.size() < 4000) return -400;
  return db(rms(out.data() + 2000, out.size() - 4000) / (amp / std::sqrt(2.0)));
}

// Distortion and noise of a 1 kHz tone: what remains beside the best-fitting sine (dB).
double tone_residual(const Converter& c, double rate) {
  auto out = c(rate, sine(1000, 0.5, rate, static_cast<std::size_t>(rate)));
  if (out.size() < 4000) return 0;
  std::span<const float> mid(out.data() + 2000, out.size() - 4000);
  return sarvo::testing::estimate_tone(mid, kOut).residual_db;
}

// A logarithmic sweep from f0 to f1 over `seconds`, and the ideal output: the same sweep at each
// output's time less the converter's delay. The delay is found by correlating with the ideal.
struct Sweep {
  double f0, f1, seconds, amp = 0.5;
  double phase(double t) const {
    const double k = std::log(f1 / f0) / seconds;
    return 2 * std::numbers::pi * f0 * (std::exp(k * t) - 1) / k;
  }
};

std::vector<double> sweep_window_gains(const Converter& c, double rate, const Sweep& s) {
  const auto n = static_cast<std::size_t>(rate * s.seconds);
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(s.amp * std::sin(s.phase(static_cast<double>(i) / rate)));
  auto out = c(rate, in);
  auto ideal = [&](double delay_frames, std::size_t j) {
    double t = static_cast<double>(j) / kOut - delay_frames / kOut;
    return t < 0 ? 0.0 : s.amp * std::sin(s.phase(t));
  };
  // Delay in output frames: best correlation over whole frames up to 10 ms, then a parabola.
  auto correlation = [&](double d) {
    double sum = 0;
    for (std::size_t j = 1600; j + 1600 < out.size(); j += 3) sum += out[j] * ideal(d, j);
    return sum;
  };
  int best = 0;
  double best_c = -1e300;
  for (int d = 0; d <= 160; ++d) {
    double v = correlation(d);
    if (v > best_c) best_c = v, best = d;
  }
  double cm = correlation(best - 1), c0 = best_c, cp = correlation(best + 1);
  double delay = best + (cm - cp) / (2 * (cm - 2 * c0 + cp));
  std::vector<double> gains;
  const std::size_t win = 320;
  for (std::size_t at = 1600; at + win + 1600 <= out.size(); at += win) {
    double so = 0, si = 0;
    for (std::size_t j = at; j < at + win; ++j) {
      double r = ideal(delay, j);
      so += static_cast<double>(out[j]) * out[j];
      si += r * r;
    }
    gains.push_back(db(std::sqrt(so / si)));
  }
  return gains;
}

// Output level of a sweep across a band the converter must remove (dB against the input).
double sweep_level(const Converter& c, double rate, const Sweep& s) {
  const auto n = static_cast<std::size_t>(rate * s.seconds);
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(s.amp * std::sin(s.phase(static_cast<double>(i) / rate)));
  auto out = c(rate, in);
  if (out.size() < 4000) return -400;
  return db(rms(out.data() + 2000, out.size() - 4000) / (s.amp / std::sqrt(2.0)));
}

struct Quality {
  double ripple_tones_4k = 0;    // max - min gain of tones from 50 Hz to 4 kHz (dB)
  double ripple_tones_6k = 0;    // ... to 6 kHz
  double ripple_sweep_4k = 0;    // max - min 20 ms window gain of a sweep from 50 Hz to 4 kHz
  double stop_tones = 0;         // loudest output of tones from 10 kHz to 0.45 fs (dB)
  double stop_sweep = 0;         // output level of a sweep over the same band
  double alias_8k_10k = 0;       // loudest output of tones from 8.5 to 10 kHz
  double residual_1k = 0;        // 1 kHz tone: distortion and noise (dB)
};

Quality measure(const Converter& c, double rate) {
  Quality q;
  const double band_top = 0.45 * std::min(rate, kOut);  // passband measurements stay below both Nyquists
  auto ripple = [&](double hi) {
    double lo_g = 1e9, hi_g = -1e9;
    for (double f = 50; f <= std::min(hi, band_top); f *= 1.12) {
      double g = tone_gain(c, rate, f);
      lo_g = std::min(lo_g, g);
      hi_g = std::max(hi_g, g);
    }
    return hi_g - lo_g;
  };
  q.ripple_tones_4k = ripple(4000);
  q.ripple_tones_6k = ripple(6000);
  auto sweep = sweep_window_gains(c, rate, Sweep{50, std::min(4000.0, band_top), 4.0});
  q.ripple_sweep_4k = sweep.empty() ? 0
                                    : *std::max_element(sweep.begin(), sweep.end()) -
                                          *std::min_element(sweep.begin(), sweep.end());
  const double stop_hi = std::min(0.45 * rate, 20000.0);
  q.stop_tones = q.stop_sweep = q.alias_8k_10k = -400;
  for (double f = 10000; f <= stop_hi; f += 500) q.stop_tones = std::max(q.stop_tones, tone_level(c, rate, f));
  if (stop_hi > 10000) q.stop_sweep = sweep_level(c, rate, Sweep{10000, stop_hi, 2.0});
  for (double f = 8500; f <= 10000 && f < 0.5 * rate; f += 250)
    q.alias_8k_10k = std::max(q.alias_8k_10k, tone_level(c, rate, f));
  q.residual_1k = tone_residual(c, rate);
  return q;
}

// Steady-state throughput: one converter fed `passes` times with the same input, 4,096 frames a
// call, its output stored as a session writer would; construction is not timed.
double ours_throughput(double rate, const std::vector<float>& in, int passes) {
  auto r = make_session_resampler(kOut / rate);
  if (!r) return 0;
  std::vector<float> buf(r->max_output_frames());
  std::vector<float> sink(static_cast<std::size_t>(static_cast<double>(in.size()) * kOut / rate) + 8192);
  auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    std::size_t at = 0;
    for (std::size_t i = 0; i + kSessionChunkFrames <= in.size(); i += kSessionChunkFrames) {
      auto n = r->process(std::span<const float>(in.data() + i, kSessionChunkFrames), buf);
      std::size_t k = std::min(*n, sink.size() - at);
      std::memcpy(sink.data() + at, buf.data(), k * sizeof(float));
      at += k;
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(in.size() / kSessionChunkFrames * kSessionChunkFrames) * passes / s;
}

double soxr_throughput(double rate, const std::vector<float>& in, int passes) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(rate, kOut, 1, &error, &io, &quality, &runtime);
  if (error) return 0;
  std::vector<float> buf(static_cast<std::size_t>(kSessionChunkFrames * kOut / rate) + 4096);
  std::vector<float> sink(static_cast<std::size_t>(static_cast<double>(in.size()) * kOut / rate) + 8192);
  auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    std::size_t at = 0;
    for (std::size_t i = 0; i + kSessionChunkFrames <= in.size(); i += kSessionChunkFrames) {
      std::size_t done_in = 0, done_out = 0;
      soxr_process(s, in.data() + i, kSessionChunkFrames, &done_in, buf.data(), buf.size(), &done_out);
      std::size_t k = std::min(done_out, sink.size() - at);
      std::memcpy(sink.data() + at, buf.data(), k * sizeof(float));
      at += k;
    }
  }
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  soxr_delete(s);
  return static_cast<double>(in.size() / kSessionChunkFrames * kSessionChunkFrames) * passes / t;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int repeat = 5;
  bool no_quality = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-quality") == 0) no_quality = true;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  const double rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000};

  std::printf("Throughput: steady state, %.0f s of mono noise per pass, best of %d runs of 6 passes, "
              "one thread, 4,096-frame chunks\n", seconds, repeat);
  std::printf("%8s %16s %16s %10s %12s %11s %11s\n", "rate", "ours frames/s", "soxr HQ frames/s",
              "ours/soxr", "ours x real", "avx2/soxr", "port/soxr");
  for (double rate : rates) {
    auto in = noise(static_cast<std::size_t>(rate * seconds));
    double a = 0, b = 0, v = 0, p = 0;
    for (int i = 0; i < repeat; ++i) {  // interleaved, so that load changes hit all alike
      a = std::max(a, ours_throughput(rate, in, 6));
      b = std::max(b, soxr_throughput(rate, in, 6));
      for_tests::use_kernels(for_tests::Kernels::Avx2);
      v = std::max(v, ours_throughput(rate, in, 6));
      for_tests::use_kernels(for_tests::Kernels::Portable);
      p = std::max(p, ours_throughput(rate, in, 6));
      for_tests::use_kernels(for_tests::Kernels::Best);
    }
    std::printf("%8.0f %16.3e %16.3e %10.2f %12.0f %11.2f %11.2f\n", rate, a, b, b > 0 ? a / b : 0, a / rate,
                b > 0 ? v / b : 0, b > 0 ? p / b : 0);
  }
  std::printf("(ours: the best inner loops on this processor, %s; avx2 and port: the loops for processors "
              "with AVX2 only and without it)\n",
              for_tests::use_kernels(for_tests::Kernels::Best));

  if (no_quality) return 0;
  std::printf("\nQuality (dB; to 16,000 Hz). ripple: max-min gain; stop/alias: loudest output vs input\n");
  std::printf("%8s %-6s %10s %10s %11s %10s %10s %11s %10s\n", "rate", "", "ripple4k", "ripple6k",
              "sweep4k", "stop", "stopsweep", "alias8-10k", "resid1k");
  for (double rate : rates) {
    Quality q[2] = {measure(ours, rate), measure(soxr_hq, rate)};
    const char* names[2] = {"ours", "soxrHQ"};
    for (int k = 0; k < 2; ++k)
      std::printf("%8.0f %-6s %10.4f %10.4f %11.4f %10.1f %10.1f %11.1f %10.1f\n", rate, names[k],
                  q[k].ripple_tones_4k, q[k].ripple_tones_6k, q[k].ripple_sweep_4k, q[k].stop_tones,
                  q[k].stop_sweep, q[k].alias_8k_10k, q[k].residual_1k);
    std::printf("%8s %-6s %10.4f %10.4f %11.4f %10.1f %10.1f %11.1f %10.1f\n", "", "diff",
                q[0].ripple_tones_4k - q[1].ripple_tones_4k, q[0].ripple_tones_6k - q[1].ripple_tones_6k,
                q[0].ripple_sweep_4k - q[1].ripple_sweep_4k, q[0].stop_tones - q[1].stop_tones,
                q[0].stop_sweep - q[1].stop_sweep, q[0].alias_8k_10k - q[1].alias_8k_10k,
                q[0].residual_1k - q[1].residual_1k);
  }
  std::printf("(diff row: ours minus soxr in dB; negative = ours has less ripple, rejects more or "
              "distorts less; -400: no such band at this rate)\n");
  return 0;
}
