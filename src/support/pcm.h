// Sample-format conversions of the capture paths, written once: a stream's f32, i16 and u16
// samples to the 32-bit floats the paths work in, floats to the signed 16-bit samples that files
// hold, a frame's mean and a block's level. Header-only and free of allocation, locks and waits:
// audio callbacks call them.
//
// Two readings of 16-bit samples exist, and each caller uses the one its own format gives:
// - `to_float` scales by 2^-15 (x / 32768; u16 as (x - 32768) / 32768): sessions, dictation and
//   the microphone check.
// - `to_float_by_max` divides by the largest value (i16 x / 32767, u16 x / 65535 * 2 - 1, so
//   -32768 reads a little below -1): the older recording path, which clamps each sample after.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sarvo::pcm {

inline float to_float(float x) { return x; }
inline float to_float(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float to_float(uint16_t x) { return static_cast<float>(static_cast<int32_t>(x) - 32768) * (1.0f / 32768.0f); }

inline float to_float_by_max(float x) { return x; }
inline float to_float_by_max(int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float to_float_by_max(uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; }

// x clamped to [-1, 1]; a NaN stays NaN.
inline float clamp_unit(float x) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }

// A float to signed 16-bit as the recording segments hold it, in 32-bit float arithmetic: clamp to
// [-1, 1], times 32768 below zero and 32767 otherwise, truncated toward zero; a NaN gives 0.
// 1.0 gives 32767, -1.0 gives -32768, 0.5 gives 16383, -0.5 gives -16384.
inline int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  const float c = clamp_unit(x);
  float v = c < 0.0f ? c * 32768.0f : c * 32767.0f;
  v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
  return static_cast<int16_t>(v);
}

// A float to signed 16-bit scaled by 32767 on both sides (the microphone check's clip): clamp to
// [-1, 1], times 32767, truncated toward zero; a NaN gives 0. -1.0 gives -32767.
inline int16_t to_i16_symmetric(float x) {
  if (std::isnan(x)) return 0;
  float v = clamp_unit(x) * 32767.0f;
  v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
  return static_cast<int16_t>(v);
}

// The offset-binary (u16) form of a signed 16-bit sample: -32768 gives 0, 0 gives 32768.
inline uint16_t i16_to_u16(int16_t x) { return static_cast<uint16_t>(static_cast<int32_t>(x) + 32768); }

// The mean of one interleaved frame: each of its `channels` samples read by `read`, added in
// channel order in 32-bit float, the sum divided by the channel count.
template <class S, class Read>
inline float frame_mean(const S* frame, std::size_t channels, Read&& read) {
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) sum += read(frame[c]);
  return sum / static_cast<float>(channels);
}

// The level of a block: the square root of the mean of the squares of every sample read by
// `read` (all channels, a trailing partial frame too), summed in order in 32-bit float; 0 for no
// samples.
template <class S, class Read>
inline float rms(std::span<const S> samples, Read&& read) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (const S& x : samples) {
    const float v = read(x);
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<float>(samples.size()));
}
inline float rms(std::span<const float> samples) { return rms(samples, [](float x) { return x; }); }

}  // namespace sarvo::pcm
