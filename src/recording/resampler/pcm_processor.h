// The native capture's PCM processor: mono frames at the source rate become canonical audio
// (16 kHz mono signed 16-bit little-endian) cut into 320,000-byte segments. Between the two sits
// a fixed-chunk sample-rate converter (4,096 input frames a call) unless the source already runs
// at 16 kHz.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/storage/lifecycle.h"

namespace sarvo::recording::resampler {

using storage::CapturedSegment;

inline constexpr uint32_t kCanonicalRate = 16'000;
inline constexpr std::size_t kChunkFrames = 4'096;
inline constexpr std::size_t kSegmentBytes = 320'000;

// What the processor needs of a fixed-chunk converter.
class ChunkConverter {
 public:
  virtual ~ChunkConverter() = default;
  // Converts one full chunk of kChunkFrames frames.
  virtual std::expected<std::vector<float>, std::string> process(std::span<const float> chunk) = 0;
  // Converts a chunk of which only the first `valid` frames count (the rest is silence) into
  // `out`; returns the number of frames written.
  virtual std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk, std::size_t valid,
                                                                  std::span<float> out) = 0;
  // The most frames one chunk can produce.
  virtual std::size_t max_output_frames() const = 0;
};

// The converter of the native path: ratio 16,000 / source rate, one channel, chunks of 4,096,
// windowed sinc (128 taps, cutoff 0.95, oversampling 128, Blackman-Harris squared, linear
// interpolation).
std::expected<std::unique_ptr<ChunkConverter>, std::string> make_native_converter(uint32_t source_rate_hz);

// What one push or the flush produced.
struct PcmBatch {
  std::vector<CapturedSegment> segments;
  uint64_t source_frames = 0;
  uint64_t canonical_frames = 0;
  uint64_t canonical_bytes = 0;
};

// A push or flush that failed part way keeps what it produced before the failure: those segments
// are real audio and are stored, never dropped in silence.
struct PcmOutcome {
  PcmBatch batch;
  std::optional<std::string> error;
  uint64_t lost_frames = 0;  // source frames given up for good (only a failed flush)
};

// Cuts canonical bytes into segments with consecutive indexes.
class NativePcmSegmenter {
 public:
  explicit NativePcmSegmenter(uint64_t first_index = 0) : next_index_(first_index) {}
  std::expected<std::vector<CapturedSegment>, std::string> append(std::span<const uint8_t> bytes);
  // The bytes left as a last, shorter segment (none when empty).
  std::optional<CapturedSegment> take_rest();
  uint64_t next_index() const { return next_index_; }

 private:
  std::vector<uint8_t> pending_;
  uint64_t next_index_;
};

// Duration of a last segment of `bytes` canonical bytes: (bytes * 1000 + 16000) / 32000.
uint64_t final_segment_duration_ms(uint64_t bytes);

class NativePcmProcessor {
 public:
  // Fails with "Native PCM processor requires a non-zero source sample rate." for 0, or with
  // "Failed to construct native capture resampler: {}".
  static std::expected<std::unique_ptr<NativePcmProcessor>, std::string> create(uint32_t source_rate_hz,
                                                                                uint64_t first_segment_index = 0);
  // With an explicit converter (tests).
  NativePcmProcessor(uint32_t source_rate_hz, std::unique_ptr<ChunkConverter> converter, uint64_t first_segment_index);

  PcmOutcome push(std::span<const float> frames);
  PcmOutcome flush();
  bool has_converter() const { return converter_ != nullptr; }
  std::size_t pending_frames() const { return pending_.size(); }

 private:
  std::optional<std::string> append_canonical(std::span<const float> frames, PcmBatch& batch);

  uint32_t source_rate_;
  std::unique_ptr<ChunkConverter> converter_;
  std::vector<float> pending_;
  std::vector<uint8_t> scratch_;
  NativePcmSegmenter segmenter_;
};

// Canonical conversion of one sample: clamp, scale by 32768 below zero and 32767 otherwise,
// truncate; a value that is not a number gives 0.
int16_t to_canonical_sample(float x);

}  // namespace sarvo::recording::resampler
