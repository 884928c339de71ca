/*
 * Converts mono float samples to the canonical rate, quantizes them to 16 bits and cuts the bytes
 * into segments of fixed size. Push collects input until the converter can take a whole chunk, or
 * bypasses it when the source already has the canonical rate. Both routes meet in
 * segmenter_append, which fills the open segment and hands full ones to the caller. Flush must
 * come last, as it pads the remaining input and closes a segment that may be short.
 */
#include "audio_v3/recording/disk_writer/pcm_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_v3/recording/disk_writer/wav.h"

namespace sarvo::audio_v3::recording::disk_writer {

std::expected<V3PcmProcessor, std::string> V3PcmProcessor::build(uint32_t source_rate,
                                                                 const ConverterFactory& factory) {
  V3PcmProcessor p;
  if (source_rate != canonical_rate_hz) {
    if (source_rate == 0)
      return std::unexpected(std::string("Native PCM processor requires a non-zero source sample rate."));
    // A source at twice the canonical rate gives 0.5. The zero check above keeps this from
    // dividing by zero.
    p.ratio_ = static_cast<double>(canonical_rate_hz) / static_cast<double>(source_rate);
    if (!factory)
      return std::unexpected(std::string("Failed to construct native capture resampler: no converter"));
    auto converter = factory(p.ratio_);
    if (!converter)
      return std::unexpected(fmt::format("Failed to construct native capture resampler: {}", converter.error()));
    // Push feeds chunks of exactly this size, so a converter that expects another one is refused
    // here.
    if (!*converter || (*converter)->input_frames() != converter_chunk_frames)
      return std::unexpected(
          std::string("Failed to construct native capture resampler: unexpected chunk size"));
    p.converter_ = std::move(*converter);
    // Sized once for the largest output and reused for every chunk.
    p.converted_.resize(p.converter_->max_output_frames());
    p.pending_.reserve(8'192);
  }
  p.segment_.reserve(segment_bytes);
  return p;
}

void V3PcmProcessor::cut_segment(std::vector<V3PcmSegment>& out) {
  V3PcmSegment seg;
  // An index is used up by the cut itself, whatever the caller then does with the segment, so
  // numbers are not given out twice.
  seg.index = next_index_++;
  seg.data = std::move(segment_);
  out.push_back(std::move(seg));
  // A moved-from vector has no specified content, so a fresh one is put in its place and given its
  // full capacity again.
  segment_ = std::vector<uint8_t>();
  segment_.reserve(segment_bytes);
}

void V3PcmProcessor::segmenter_append(std::span<const float> samples, std::vector<V3PcmSegment>& out) {
  std::size_t at = 0;
  while (at < samples.size()) {
    // Room is counted in samples of two bytes. With 4 bytes left and 5 samples given, 2 complete
    // this segment and the other 3 open the next.
    std::size_t room = (segment_bytes - segment_.size()) / 2;
    std::size_t n = std::min(room, samples.size() - at);
    std::size_t old = segment_.size();
    segment_.resize(old + 2 * n);
    uint8_t* dst = segment_.data() + old;
    for (std::size_t i = 0; i < n; ++i) {
      auto v = static_cast<uint16_t>(v3_quantize_sample(samples[at + i]));
      // Low byte first, as WAV expects: a quantized -2 is 0xFFFE and is stored as FE, FF.
      dst[2 * i] = static_cast<uint8_t>(v);
      dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    at += n;
    // Cutting as soon as the segment is full means there is room at the start of each round; with
    // none, the loop would not advance.
    if (segment_.size() >= segment_bytes) cut_segment(out);
  }
}

std::expected<void, std::string> V3PcmProcessor::push(std::span<const float> samples,
                                                      std::vector<V3PcmSegment>& out) {
  if (!converter_) {
    segmenter_append(samples, out);
    return {};
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::expected<void, std::string> result;
  // Input of two and a half chunks is converted as two, and the half waits for the next push or
  // the flush.
  while (pending_input() >= converter_chunk_frames) {
    std::span<const float> chunk(pending_.data() + pending_start_, converter_chunk_frames);
    auto produced = converter_->process(chunk, converted_);
    if (!produced) {
      result = std::unexpected(fmt::format("Failed to resample native capture frames: {}", produced.error()));
      break;
    }
    pending_start_ += converter_chunk_frames;
    segmenter_append(std::span<const float>(converted_.data(), std::min(*produced, converted_.size())), out);
  }
  // Consumed input is removed once after the loop, so the remaining samples are moved a single
  // time however many chunks were converted.
  if (pending_start_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
    pending_start_ = 0;
  }
  return result;
}

std::expected<void, std::string> V3PcmProcessor::flush(std::vector<V3PcmSegment>& out) {
  std::size_t y = pending_input();
  if (converter_ && y > 0) {
    std::vector<float> chunk(converter_chunk_frames, 0.0f);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_), y, chunk.begin());
    std::vector<float> converted(converter_->max_output_frames());
    // The zeros that fill up the chunk also yield output, so only the share of the real input is
    // kept. At ratio 0.5, 101 frames give 50.5, rounded up to 51.
    auto keep = static_cast<std::size_t>(std::ceil(ratio_ * static_cast<double>(y)));
    auto produced = converter_->process_partial(chunk, y, converted);
    if (!produced)
      return std::unexpected(
          fmt::format("Failed to flush native partial resampler frames: {}", produced.error()));
    std::size_t take = std::min({keep, *produced, converted.size()});
    pending_.clear();
    pending_start_ = 0;
    segmenter_append(std::span<const float>(converted.data(), take), out);
  }
  // Nothing is cut when the audio ended exactly on a segment boundary or there was none, so no
  // empty segment is produced.
  if (!segment_.empty()) cut_segment(out);
  return {};
}

}  // namespace sarvo::audio_v3::recording::disk_writer
