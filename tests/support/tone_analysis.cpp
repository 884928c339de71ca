/*
 * Measures tones in float samples and builds signals to test with. estimate_tone gets a rough
 * frequency from zero crossings, sharpens it by comparing the phase of the two halves, then fits a
 * sine at the result to get amplitude and residual. fit_sine does the fitting there and in
 * tone_amplitude_at, which takes the caller's frequency as given. The functions keep no state
 * between calls.
 */
#include "support/tone_analysis.h"

#include <cmath>
#include <numbers>

namespace sarvo::testing {
namespace {

struct Fit {
  double a = 0, b = 0, c = 0;  // a sin + b cos + c
};

// Least-squares fit of a sin(wt) + b cos(wt) + c, solved through the 3x3 normal equations.
Fit fit_sine(std::span<const float> x, double rate_hz, double frequency_hz) {
  const double w = 2.0 * std::numbers::pi * frequency_hz / rate_hz;
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double s = std::sin(w * static_cast<double>(i)), c = std::cos(w * static_cast<double>(i));
    ss += s * s; sc += s * c; cc += c * c; s1 += s; c1 += c; n += 1;
    xs += x[i] * s; xc += x[i] * c; x1 += x[i];
  }
  // Cramer's rule on [[ss sc s1][sc cc c1][s1 c1 n]] (a b c)^T = (xs xc x1)^T.
  auto det3 = [](double m00, double m01, double m02, double m10, double m11, double m12, double m20,
                 double m21, double m22) {
    return m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
  };
  // The determinant vanishes when the samples cannot tell the three terms apart: with no samples,
  // or at frequency 0, where the sine column is all zeros. The zero Fit then reads as amplitude 0.
  double d = det3(ss, sc, s1, sc, cc, c1, s1, c1, n);
  if (std::abs(d) < 1e-300) return {};
  Fit f;
  f.a = det3(xs, sc, s1, xc, cc, c1, x1, c1, n) / d;
  f.b = det3(ss, xs, s1, sc, xc, c1, s1, x1, n) / d;
  f.c = det3(ss, sc, xs, sc, cc, xc, s1, c1, x1) / d;
  return f;
}

}  // namespace

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double ratio_db(double a, double b) {
  // Keeps the logarithm finite. A zero or negative b gives -400 as well, so a fit without
  // amplitude reads as -400 dB, not as a large residual.
  if (a <= 0 || b <= 0) return -400.0;
  return 20.0 * std::log10(a / b);
}

ToneEstimate estimate_tone(std::span<const float> x, double rate_hz) {
  ToneEstimate e;
  e.rms = rms(x);
  // Too short to measure: only rms is filled in.
  if (x.size() < 8) return e;
  double mean = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(x.size());
  // Rising zero crossings, interpolated between samples.
  double first = -1, last = -1;
  std::size_t count = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    double p = x[i - 1] - mean, q = x[i] - mean;
    if (p < 0 && q >= 0) {
      // Here p < 0 <= q, so the divisor is never 0 and t lies after i - 1 and at most at i. With p
      // = -1 and q = 3 the crossing is a quarter of a sample after i - 1.
      double t = static_cast<double>(i - 1) + p / (p - q);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return e;
  // N crossings enclose N - 1 cycles: 11 crossings spread over 480 samples at 48000 Hz give 10 *
  // 48000 / 480 = 1000 Hz.
  e.frequency_hz = static_cast<double>(count - 1) * rate_hz / (last - first);
  // Refine: the phase advance between the two halves, fitted at the current estimate, tells how
  // far the estimate is off.
  const std::size_t half = x.size() / 2;
  for (int round = 0; round < 3 && half >= 8; ++round) {
    Fit f1 = fit_sine(x.subspan(0, half), rate_hz, e.frequency_hz);
    Fit f2 = fit_sine(x.subspan(half, half), rate_hz, e.frequency_hz);
    const double span_s = static_cast<double>(half) / rate_hz;
    // Both fits count time from their own first sample, so at the right frequency the phase grows
    // by exactly 2 pi f span_s from one to the other. What remains is the error.
    double advance = std::atan2(f2.b, f2.a) - std::atan2(f1.b, f1.a) -
                     2.0 * std::numbers::pi * e.frequency_hz * span_s;
    // Folding into +-pi limits a round's correction to half a cycle per span: with halves of 0.5
    // s, at most 1 Hz. The crossing estimate must already be that close.
    advance = std::remainder(advance, 2.0 * std::numbers::pi);
    e.frequency_hz += advance / (2.0 * std::numbers::pi * span_s);
  }
  Fit f = fit_sine(x, rate_hz, e.frequency_hz);
  e.amplitude = std::hypot(f.a, f.b);
  const double w = 2.0 * std::numbers::pi * e.frequency_hz / rate_hz;
  double residual = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double model = f.a * std::sin(w * static_cast<double>(i)) + f.b * std::cos(w * static_cast<double>(i)) + f.c;
    residual += (x[i] - model) * (x[i] - model);
  }
  residual = std::sqrt(residual / static_cast<double>(x.size()));
  e.residual_db = ratio_db(residual, e.amplitude / std::sqrt(2.0));
  return e;
}

double tone_amplitude_at(std::span<const float> samples, double rate_hz, double frequency_hz) {
  Fit f = fit_sine(samples, rate_hz, frequency_hz);
  return std::hypot(f.a, f.b);
}

std::vector<float> make_sine(double frequency_hz, double amplitude, double rate_hz, std::size_t frames,
                             double phase) {
  std::vector<float> out(frames);
  const double w = 2.0 * std::numbers::pi * frequency_hz / rate_hz;
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(i) + phase));
  return out;
}

std::vector<float> pcm16_to_float(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The bytes are joined unsigned and only then read as signed, so FF FF becomes -1. An odd last
    // byte is ignored, as out holds whole samples only.
    auto v = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) | (static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

}  // namespace sarvo::testing
