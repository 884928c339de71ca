// Measures a recorded sine: its frequency, amplitude and what is left beside it. Used by capture,
// converter and recording tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sarvo::testing {

struct ToneEstimate {
  double frequency_hz = 0;  // from the sub-sample zero crossings
  double amplitude = 0;     // peak amplitude of the best-fitting sine at that frequency
  double rms = 0;           // of the whole signal
  double residual_db = 0;   // RMS of signal minus the fitted sine, relative to the sine's RMS (dB)
};

// Analyses `samples` taken at `rate_hz`. Expects a few cycles of a tone; returns zeros otherwise.
ToneEstimate estimate_tone(std::span<const float> samples, double rate_hz);

// Amplitude of the best-fitting sine of exactly `frequency_hz` (least squares with a DC term).
double tone_amplitude_at(std::span<const float> samples, double rate_hz, double frequency_hz);

double rms(std::span<const float> samples);
// 20 log10(a / b); -400 when a is 0.
double ratio_db(double a, double b);

// A sine of `frequency_hz` at `amplitude`, `frames` long, starting at phase `phase`.
std::vector<float> make_sine(double frequency_hz, double amplitude, double rate_hz, std::size_t frames,
                             double phase = 0.0);

// Little-endian 16-bit PCM bytes to floats (x / 32768).
std::vector<float> pcm16_to_float(std::span<const uint8_t> bytes);

}  // namespace sarvo::testing
