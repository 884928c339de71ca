// The writer's conversion pipeline: source-rate mono floats to canonical audio (16 kHz mono signed
// 16-bit little-endian), cut into 320,000-byte segments.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/pcm.h"

namespace sarvo::audio_v3::recording::disk_writer {

// What the pipeline needs of a sample-rate converter: fixed input chunks, a partial last chunk,
// and the largest output of one call.
class ChunkConverter {
 public:
  virtual ~ChunkConverter() = default;
  virtual std::size_t input_frames() const = 0;       // frames every full call takes
  virtual std::size_t max_output_frames() const = 0;  // largest output of one call
  // Converts exactly input_frames() frames; returns the frames written to `out`.
  virtual std::expected<std::size_t, std::string> process(std::span<const float> in,
                                                          std::span<float> out) = 0;
  // The last chunk: `chunk` holds input_frames() frames of which the first `valid` are input
  // (the rest zeros).
  virtual std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk,
                                                                  std::size_t valid,
                                                                  std::span<float> out) = 0;
};

// Builds the converter for a ratio (output rate / input rate); the error is the converter's.
using ConverterFactory =
    std::function<std::expected<std::unique_ptr<ChunkConverter>, std::string>(double ratio)>;

// The converter of the product, with the writer's settings.
ConverterFactory default_converter_factory();

inline constexpr std::size_t converter_chunk_frames = 4'096;

struct V3PcmSegment {
  uint64_t index = 0;
  std::vector<uint8_t> data;
  uint64_t byte_length() const { return data.size(); }
};

// One float sample to signed 16-bit, as the segment files hold it.
inline int16_t v3_quantize_sample(float x) { return pcm::to_i16(x); }

class V3PcmProcessor {
 public:
  // No converter for a 16,000 Hz source; a rate of 0 or a converter that refuses fails.
  static std::expected<V3PcmProcessor, std::string> build(uint32_t source_rate,
                                                          const ConverterFactory& factory);

  // Source-rate samples in; the segments cut during the call are appended to `out`.
  std::expected<void, std::string> push(std::span<const float> samples,
                                        std::vector<V3PcmSegment>& out);
  // End of input: converts what waits in pending input (at most ceil(ratio * pending) samples
  // come out) and cuts the last, shorter segment from what is left. On failure nothing more is
  // cut and the bytes still buffered are dropped.
  std::expected<void, std::string> flush(std::vector<V3PcmSegment>& out);

  // 16 kHz samples straight to the segmenter.
  void segmenter_append(std::span<const float> samples, std::vector<V3PcmSegment>& out);

  uint64_t next_index() const { return next_index_; }
  std::size_t pending_input() const { return pending_.size() - pending_start_; }
  std::size_t buffered_bytes() const { return segment_.size(); }
  bool has_converter() const { return converter_ != nullptr; }

 private:
  V3PcmProcessor() = default;
  void cut_segment(std::vector<V3PcmSegment>& out);

  std::unique_ptr<ChunkConverter> converter_;
  double ratio_ = 1.0;
  std::vector<float> pending_;
  std::size_t pending_start_ = 0;  // consumed samples at the front of pending_
  std::vector<float> converted_;   // one call's output
  std::vector<uint8_t> segment_;   // canonical PCM not yet cut
  uint64_t next_index_ = 0;
};

}  // namespace sarvo::audio_v3::recording::disk_writer
