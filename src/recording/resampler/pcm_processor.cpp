/*
 * Turns float frames at the source rate into little-endian 16-bit PCM at the canonical rate, cut
 * into numbered segments of fixed size. push converts whole chunks and keeps the remainder,
 * append_canonical encodes the result and feeds the segmenter, and flush converts the tail and
 * takes out the last, shorter segment. Errors travel beside the batch, so segments finished before
 * a failure still reach the caller.
 */
#include "recording/resampler/pcm_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "support/pcm.h"

namespace sarvo::recording::resampler {

int16_t to_canonical_sample(float x) { return pcm::to_i16(x); }

// Rounds to the nearest millisecond, halves upwards, at 32 bytes per millisecond. For 48 bytes,
// whole is 1 and rest is 16, and 32000 / 32000 adds 1, giving 2 ms; 46 bytes give 1 ms.
uint64_t final_segment_duration_ms(uint64_t bytes) {
  // bytes * 1000 + 16000 without overflow: split off whole 32-byte milliseconds first.
  uint64_t whole = bytes / 32;
  uint64_t rest = bytes % 32;
  return whole + (rest * 1000 + 16000) / 32000;
}

std::expected<std::vector<CapturedSegment>, std::string> NativePcmSegmenter::append(std::span<const uint8_t> bytes) {
  // Refused before anything is stored, so pending_ holds whole samples and a cut cannot split one.
  if (bytes.size() % 2 != 0)
    return std::unexpected(fmt::format("PCM byte length {} is not aligned to {}-byte Int16 samples.", bytes.size(), 2));
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::vector<CapturedSegment> out;
  // One call can complete several segments; what is left is shorter than a segment and waits for
  // more.
  while (pending_.size() >= kSegmentBytes) {
    std::vector<uint8_t> rest(pending_.begin() + kSegmentBytes, pending_.end());
    pending_.resize(kSegmentBytes);
    CapturedSegment seg{std::move(pending_), next_index_++, kSegmentBytes, storage::kFullSegmentMs};
    out.push_back(std::move(seg));
    pending_ = std::move(rest);
  }
  return out;
}

std::optional<CapturedSegment> NativePcmSegmenter::take_rest() {
  // No audio means no segment, and no index is used up.
  if (pending_.empty()) return std::nullopt;
  // Read before the move below empties pending_.
  uint64_t size = pending_.size();
  CapturedSegment seg{std::move(pending_), next_index_++, size, final_segment_duration_ms(size)};
  pending_.clear();
  return seg;
}

std::expected<std::unique_ptr<NativePcmProcessor>, std::string> NativePcmProcessor::create(
    uint32_t source_rate_hz, uint64_t first_segment_index) {
  if (source_rate_hz == 0)
    return std::unexpected(std::string("Native PCM processor requires a non-zero source sample rate."));
  std::unique_ptr<ChunkConverter> converter;
  // A source already at the canonical rate gets no converter, and push and flush take the null
  // pointer as the sign to skip resampling.
  if (source_rate_hz != kCanonicalRate) {
    auto made = make_native_converter(source_rate_hz);
    if (!made) return std::unexpected(fmt::format("Failed to construct native capture resampler: {}", made.error()));
    converter = std::move(*made);
  }
  return std::make_unique<NativePcmProcessor>(source_rate_hz, std::move(converter), first_segment_index);
}

NativePcmProcessor::NativePcmProcessor(uint32_t source_rate_hz, std::unique_ptr<ChunkConverter> converter,
                                       uint64_t first_segment_index)
    : source_rate_(source_rate_hz), converter_(std::move(converter)), segmenter_(first_segment_index) {
  pending_.reserve(8192);
  scratch_.reserve(8192);
}

std::optional<std::string> NativePcmProcessor::append_canonical(std::span<const float> frames, PcmBatch& batch) {
  scratch_.clear();
  for (float x : frames) {
    // Made unsigned so that the shift yields the plain high byte: -2 becomes 0xfffe and is stored
    // as fe ff.
    auto v = static_cast<uint16_t>(to_canonical_sample(x));
    scratch_.push_back(static_cast<uint8_t>(v & 0xff));
    scratch_.push_back(static_cast<uint8_t>(v >> 8));
  }
  batch.canonical_frames += frames.size();
  batch.canonical_bytes += 2 * frames.size();
  auto cut = segmenter_.append(scratch_);
  if (!cut) return fmt::format("Failed to append native canonical PCM to segmenter: {}", cut.error());
  for (auto& s : *cut) batch.segments.push_back(std::move(s));
  return std::nullopt;
}

PcmOutcome NativePcmProcessor::push(std::span<const float> frames) {
  PcmOutcome out;
  if (frames.empty()) return out;
  out.batch.source_frames = frames.size();
  if (!converter_) {
    out.error = append_canonical(frames, out.batch);
    return out;
  }
  pending_.insert(pending_.end(), frames.begin(), frames.end());
  std::size_t consumed = 0;
  // With 5,000 frames pending, one chunk of 4,096 is converted and 904 wait for the next push.
  while (pending_.size() - consumed >= kChunkFrames) {
    auto converted = converter_->process(std::span<const float>(pending_.data() + consumed, kChunkFrames));
    if (!converted) {
      out.error = fmt::format("Failed to resample native capture frames: {}", converted.error());
      break;  // the chunk stays pending and is tried again with the next push
    }
    // Advanced before the append, so a chunk the converter has already taken in is not fed to it
    // twice if the append fails.
    consumed += kChunkFrames;
    if (auto e = append_canonical(*converted, out.batch)) {
      out.error = std::move(e);
      break;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return out;
}

PcmOutcome NativePcmProcessor::flush() {
  PcmOutcome out;
  if (converter_ && !pending_.empty()) {
    // More than one chunk can be pending only after a failed push: convert the whole chunks.
    std::size_t consumed = 0;
    // Strictly greater, unlike in push, so that 1 to kChunkFrames frames always remain for the
    // partial step.
    while (!out.error && pending_.size() - consumed > kChunkFrames) {
      auto converted = converter_->process(std::span<const float>(pending_.data() + consumed, kChunkFrames));
      if (!converted) {
        out.error = fmt::format("Failed to flush native partial resampler frames: {}", converted.error());
        break;
      }
      consumed += kChunkFrames;
      out.error = append_canonical(*converted, out.batch);
    }
    if (!out.error) {
      std::size_t p = pending_.size() - consumed;
      std::vector<float> chunk(kChunkFrames, 0.0f);
      std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(consumed), pending_.end(), chunk.begin());
      // The output the real tail is worth, rounded up: 904 frames at 48,000 Hz give 302. It caps
      // what is kept below, so the zero padding does not lengthen the recording.
      auto expected = static_cast<std::size_t>(
          std::ceil(static_cast<double>(p) * (static_cast<double>(kCanonicalRate) / source_rate_)));
      std::vector<float> buffer(converter_->max_output_frames());
      auto written = converter_->process_partial(chunk, p, buffer);
      if (!written) {
        out.error = fmt::format("Failed to flush native partial resampler frames: {}", written.error());
        out.lost_frames = p;
      } else {
        std::size_t k = std::min({expected, *written, buffer.size()});
        out.error = append_canonical(std::span<const float>(buffer.data(), k), out.batch);
      }
    } else {
      out.lost_frames = pending_.size() - consumed;
    }
    // Cleared after a failure too; the frames given up are counted in lost_frames.
    pending_.clear();
  }
  // Whatever was converted becomes the last segment, also after a failure above.
  if (auto rest = segmenter_.take_rest()) out.batch.segments.push_back(std::move(*rest));
  return out;
}

}  // namespace sarvo::recording::resampler
