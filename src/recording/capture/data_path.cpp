/*
 * Carries audio from the device callback to segment storage in two halves that meet at the
 * pipeline. The callback half mixes each block to mono in a pooled buffer and queues it; the
 * worker half takes the buffers in order, feeds them to a PCM processor, stores the segments that
 * come out and returns each buffer to the pool. Both halves report through shared counters and a
 * last error text, not through return values. The worker's loop ends once the queue is closed and
 * drained, so the stream has to stop before the senders are closed.
 */
#include "recording/capture/data_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "recording/resampler/pcm_processor.h"
#include "recording/storage/lifecycle.h"
#include "support/pcm.h"

namespace sarvo::recording::capture {

// Reserves the buffers up front so that the callback can fill one without allocating: 32 buffers
// of 96,000 floats, 384,000 bytes each, about 12.3 MB per session. The pool holds pointers into
// `buffers`, so the pipeline must stay at one address.
CapturePipeline::CapturePipeline() {
  for (auto& b : buffers) {
    b.reserve(kBufferCapacity);
    std::vector<float>* buffer = &b;
    pool.try_push(buffer);
  }
}

std::vector<float>* CapturePipeline::receive() { return work.recv().value_or(nullptr); }

void CapturePipeline::close_senders() { work.close(); }

namespace {

// Each sample read by `pcm::to_float_by_max` and clamped before the frame is mixed.
template <class S>
void data_callback(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels, std::span<const S> samples) {
  s.callback_count.fetch_add(1, std::memory_order_relaxed);
  if (channels == 0) {
    set_last_error(s, "Native capture callback received a zero-channel buffer.");
    return;
  }
  // Integer division ignores a trailing partial frame: 961 stereo samples give 480 frames, and the
  // last sample is not read.
  std::size_t frames = samples.size() / channels;
  if (frames == 0) return;
  s.callback_frames.fetch_add(frames, std::memory_order_relaxed);
  auto drop = [&] {
    s.dropped_callbacks.fetch_add(1, std::memory_order_relaxed);
    s.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
  };
  if (p.pool.empty()) {
    drop();
    return;
  }
  // Every buffer has the same capacity: an oversized block is refused before one is taken, so
  // that only the worker puts buffers back while it lives.
  if (frames > kBufferCapacity) {
    s.oversized_callbacks.fetch_add(1, std::memory_order_relaxed);
    drop();
    return;
  }
  // Dereferenced without a check because the callback is the pool's only consumer, so nothing can
  // have emptied it since the test above.
  std::vector<float>* buffer = *p.pool.try_pop();
  buffer->clear();
  const auto read = [](S x) { return pcm::clamp_unit(pcm::to_float_by_max(x)); };
  for (std::size_t f = 0; f < frames; ++f)  // within capacity: no allocation
    buffer->push_back(pcm::clamp_unit(pcm::frame_mean(&samples[f * channels], channels, read)));
  // The acquire pairs with the worker's release store, so the worker's last return to the pool is
  // visible before this thread pushes there itself.
  if (!p.worker_alive.load(std::memory_order_acquire)) {
    set_last_error(s, "Native capture worker is disconnected.");
    drop();
    buffer->clear();
    p.pool.try_push(buffer);
    return;
  }
  // Once sent, the buffer belongs to the worker, which may already be clearing it; the count
  // therefore uses `frames`.
  if (p.work.try_send(buffer)) {
    s.queued_frames.fetch_add(frames, std::memory_order_relaxed);
    return;
  }
  // The queue has room for every buffer, so only a closed one refuses; the senders close it once
  // no callback runs any more.
  set_last_error(s, "Native capture worker is disconnected.");
  drop();
  buffer->clear();
}

// Counts the whole batch as emitted before storing any of it, so a segment that fails to store
// leaves stored below emitted, which the stop code compares. One failure does not end the loop.
// Without storage the segments are only counted.
void store_native_segment(NativeCaptureStats& s, resampler::PcmBatch& batch,
                          const std::optional<NativeCaptureStorageContext>& storage) {
  s.source_frames_processed.fetch_add(batch.source_frames);
  s.canonical_frames.fetch_add(batch.canonical_frames);
  s.canonical_bytes.fetch_add(batch.canonical_bytes);
  s.emitted_segments.fetch_add(batch.segments.size());
  uint64_t bytes = 0;
  for (const auto& seg : batch.segments) bytes += seg.byte_size;
  s.emitted_segment_bytes.fetch_add(bytes);
  if (!storage) return;
  for (auto& seg : batch.segments) {
    uint64_t size = seg.byte_size;
    auto stored = storage::store_captured_segment(storage->segments_dir, storage->options.session_uuid,
                                                  storage->options.recording_uuid, std::move(seg));
    if (stored) {
      s.stored_segments.fetch_add(1);
      s.stored_segment_bytes.fetch_add(size);
    } else {
      s.segment_storage_error_count.fetch_add(1);
      set_last_error(s, fmt::format("Native capture segment storage failed: {}", stored.error()));
    }
  }
}

void heartbeat(NativeCaptureStats& s, const std::optional<NativeCaptureStorageContext>& storage,
               std::chrono::steady_clock::time_point& last) {
  if (!storage) return;
  auto now = std::chrono::steady_clock::now();
  // Whole seconds are compared: 4.9 s truncates to 4 and waits, 5.0 s writes. `last` also advances
  // after a failed write, so a retry waits just as long.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last).count() <= 4) return;
  if (auto ok = storage::write_native_heartbeat(storage->recording_dir, storage->options); !ok)
    set_last_error(s, fmt::format("Native capture local heartbeat failed: {}", ok.error()));
  last = now;
}

}  // namespace

void native_capture_callback_f32(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels,
                                 std::span<const float> samples) {
  data_callback(p, s, channels, samples);
}
void native_capture_callback_i16(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels,
                                 std::span<const int16_t> samples) {
  data_callback(p, s, channels, samples);
}
void native_capture_callback_u16(CapturePipeline& p, NativeCaptureStats& s, uint16_t channels,
                                 std::span<const uint16_t> samples) {
  data_callback(p, s, channels, samples);
}

void native_capture_stream_error(NativeCaptureStats& s, const std::string& message) {
  s.stream_error_count.fetch_add(1);
  set_last_error(s, fmt::format("Native capture stream error: {}", message));
}

void native_capture_worker_main(std::shared_ptr<CapturePipeline> pipeline, std::shared_ptr<NativeCaptureStats> stats,
                                std::optional<NativeCaptureStorageContext> storage) {
  // Declared first so that it is destroyed last: the callback sees the worker as gone only after
  // the final flush.
  struct MarkGone {
    CapturePipeline& p;
    ~MarkGone() { p.worker_alive.store(false, std::memory_order_release); }
  } gone{*pipeline};
  auto& s = *stats;
  auto last_heartbeat = std::chrono::steady_clock::now();
  std::unique_ptr<resampler::NativePcmProcessor> processor;
  uint64_t first_index = storage ? storage->first_segment_index : 0;

  while (auto* buffer = pipeline->receive()) {
    std::size_t frames = buffer->size();
    s.processed_buffers.fetch_add(1);
    s.processed_frames.fetch_add(frames);
    heartbeat(s, storage, last_heartbeat);
    // Creation is tried again with each buffer until it succeeds; buffers that arrive before then
    // are counted as dropped.
    if (!processor) {
      uint64_t rate = s.source_sample_rate_hz.load();
      if (rate == 0) {
        set_last_error(s, "Native capture worker received audio before source sample rate was known.");
      } else if (auto made = resampler::NativePcmProcessor::create(static_cast<uint32_t>(rate), first_index); made) {
        processor = std::move(*made);
      } else {
        set_last_error(s, fmt::format("Native capture PCM processor init failed: {}", made.error()));
      }
    }
    if (!processor) {
      s.dropped_callbacks.fetch_add(1);
      s.dropped_frames.fetch_add(frames);
    } else {
      auto outcome = processor->push(*buffer);
      if (outcome.error) set_last_error(s, fmt::format("Native capture PCM processing failed: {}", *outcome.error));
      store_native_segment(s, outcome.batch, storage);
    }
    // Cleared before the push, since the callback may take the buffer as soon as it is in the
    // pool.
    buffer->clear();
    pipeline->pool.try_push(buffer);
  }

  if (processor) {
    auto outcome = processor->flush();
    if (outcome.error) set_last_error(s, fmt::format("Native capture PCM finalization failed: {}", *outcome.error));
    if (outcome.lost_frames) s.dropped_frames.fetch_add(outcome.lost_frames);
    store_native_segment(s, outcome.batch, storage);
  }
  s.worker_exit_count.fetch_add(1);
}

}  // namespace sarvo::recording::capture
