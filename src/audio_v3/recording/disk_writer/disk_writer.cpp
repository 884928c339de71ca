#include "audio_v3/recording/disk_writer/disk_writer.h"

#include "audio_v3/recording/disk_writer/wav.h"
#include "support/log.h"

namespace sarvo::audio_v3::recording::disk_writer {

std::size_t v3_write_wav_segments(storage::V3RecordingHandle& recording,
                                  std::vector<V3PcmSegment>& segments, WriterShared& shared) {
  std::size_t written = 0;
  for (auto& segment : segments) {
    auto bytes = v3_wav_file_bytes(segment.data);
    auto r = storage::v3_write_segment_file(recording, segment.index, bytes);
    if (r) {
      shared.consecutive_write_failures.store(0, std::memory_order_release);
      written++;
    } else {
      log::error(writer_log_target, "audio_v3 session writer: failed to write segment: {}", r.error());
      shared.consecutive_write_failures.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  return written;
}

void v3_session_writer_run(storage::V3RecordingHandle recording, uint32_t source_rate,
                           WriterEnds ends, std::shared_ptr<WriterShared> shared,
                           const ConverterFactory& factory) {
  auto processor = V3PcmProcessor::build(source_rate, factory);
  if (!processor) {
    log::error(writer_log_target, "audio_v3 session writer: failed to build PCM processor: {}",
               processor.error());
    shared->set_error(processor.error());
    shared->processor_failed.store(true, std::memory_order_release);
    return;  // the ends, the counter and the recording are released; the manifest keeps "recording"
  }

  uint64_t lost_segments = 0;
  uint64_t lost_buffers = 0;
  bool clean = true;
  std::vector<V3PcmSegment> segments;
  segments.reserve(4);

  while (auto index = ends->receive_work()) {
    SampleBuffer& buffer = ends->buffer(*index);
    if (buffer.length > 0) {
      segments.clear();
      auto pushed = processor->push(buffer.samples(), segments);
      if (pushed) {
        std::size_t written = v3_write_wav_segments(recording, segments, *shared);
        if (written < segments.size()) {
          lost_segments += segments.size() - written;
          clean = false;
        }
      } else {
        // The segments cut during this push are dropped; their indexes stay used.
        log::error(writer_log_target, "audio_v3 session writer: resample/segment failed: {}",
                   pushed.error());
        lost_buffers++;
        clean = false;
      }
      shared->lost_segments.store(lost_segments, std::memory_order_relaxed);
      shared->lost_buffers.store(lost_buffers, std::memory_order_relaxed);
    }
    ends->return_to_pool(*index);
  }

  // End of input.
  segments.clear();
  bool summary = false;
  if (auto flushed = processor->flush(segments); !flushed) {
    segments.clear();
    log::error(writer_log_target, "audio_v3 session writer: flush failed: {}", flushed.error());
    lost_buffers++;
    summary = true;
  } else {
    std::size_t written = v3_write_wav_segments(recording, segments, *shared);
    if (written < segments.size()) {
      lost_segments += segments.size() - written;
      summary = true;
    } else {
      summary = !clean;
    }
  }
  if (summary)
    log::warn(writer_log_target,
              "audio_v3 session writer: {} segment(s) and {} buffer(s) lost to write/resample "
              "errors; finalizing anyway with the segments actually written (server will assemble "
              "a partial).",
              lost_segments, lost_buffers);

  recording.lost_segment_count = lost_segments;
  recording.lost_buffer_count = lost_buffers;
  shared->lost_segments.store(lost_segments, std::memory_order_relaxed);
  shared->lost_buffers.store(lost_buffers, std::memory_order_relaxed);
  // Mark the session as finished on disk first, so that a failed or interrupted final write
  // cannot make the start-up purge take the recording for an orphan.
  (void)storage::v3_write_finished_marker(recording.directory);
  shared->finished.store(true, std::memory_order_release);
  if (auto w = storage::v3_write_manifest(recording, storage::status_stopped); w) {
    storage::v3_remove_finished_marker(recording.directory);
    shared->finalized.store(true, std::memory_order_release);
  } else {
    log::error(writer_log_target, "audio_v3 session writer: failed to finalize manifest: {}", w.error());
  }
  ends.release();
}

}  // namespace sarvo::audio_v3::recording::disk_writer
