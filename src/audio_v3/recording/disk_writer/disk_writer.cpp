/*
 * Turns the buffers of one capture session into numbered WAV segment files and a final manifest.
 * The writer thread receives buffer indexes, pushes the samples through the PCM processor and
 * returns each buffer to the pool, while finished segments go through a queue to a second thread
 * that does the disk work. Losses are counted on both sides and do not end the session. At the end
 * of input the processor is flushed, the queue is drained and the second thread joined, and only
 * then is the manifest written.
 */
#include "audio_v3/recording/disk_writer/disk_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "audio_v3/recording/disk_writer/wav.h"
#include "support/log.h"
#include "support/thread.h"

namespace sarvo::audio_v3::recording::disk_writer {
namespace {

// The disk side of one session: owns the recording's handle and writes what the writer cuts, in
// order, on its own thread (or inline when that thread cannot be started).
class SegmentIo {
 public:
  SegmentIo(storage::V3RecordingHandle recording, std::shared_ptr<WriterShared> shared)
      : recording_(std::move(recording)), shared_(std::move(shared)) {}
  // Joins before the members are destroyed, since the thread uses the queue, the mutex and the
  // recording through this.
  ~SegmentIo() { stop_thread(); }

  // Without a thread, thread_ stays unjoinable, which is what submit checks to write inline
  // instead.
  void start() {
    auto t = Thread::spawn(writer_io_thread_name, [this] { run(); });
    if (t) thread_ = std::move(*t);
  }

  void submit(std::vector<V3PcmSegment>& segments) {
    if (segments.empty()) return;
    // Counted before the segments are handed over: write subtracts them, and if it ran first the
    // unsigned counter would wrap below zero.
    shared_->segments_pending.fetch_add(segments.size(), std::memory_order_acq_rel);
    // This path leaves the written segments in the vector, so the caller has to clear it before
    // cutting more.
    if (!thread_.joinable()) {
      write(segments);
      return;
    }
    {
      std::lock_guard g(mutex_);
      for (auto& s : segments) queue_.push_back(std::move(s));
    }
    segments.clear();
    changed_.notify_one();
  }

  // The end of input: writes what is left, then the final manifest.
  void finish(std::vector<V3PcmSegment>& last, uint64_t lost_buffers, bool clean, bool flush_failed) {
    submit(last);
    stop_thread();
    finalize(lost_buffers, clean, flush_failed);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
      // Checked before closing_ has any effect, so everything queued is written before the thread
      // ends.
      if (queue_.empty()) return;
      std::vector<V3PcmSegment> batch;
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The batch is private to this thread, so the lock is dropped during the disk writes and
      // submit does not wait for them.
      lock.unlock();
      write(batch);
      lock.lock();
    }
  }

  void write(std::vector<V3PcmSegment>& segments) {
    std::size_t written = v3_write_wav_segments(recording_, segments, *shared_);
    // With three segments of which two were written, the loss grows by one and the backlog falls
    // by three. The loss is published first, so a reader that acquires the lowered backlog also
    // sees it.
    lost_segments_ += segments.size() - written;
    shared_->lost_segments.store(lost_segments_, std::memory_order_relaxed);
    shared_->segments_pending.fetch_sub(segments.size(), std::memory_order_acq_rel);
  }

  void stop_thread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard g(mutex_);
      // Set under the mutex so that the change cannot fall between the thread's check of the
      // condition and its sleep, where the notification would be missed.
      closing_ = true;
    }
    changed_.notify_one();
    if (thread_.join() == ThreadEnd::Abnormal)
      log::error(writer_log_target, "audio_v3 session writer: segment writer thread panicked.");
  }

  // Runs after the join, so the handle and the plain loss counter can be used here without a lock.
  void finalize(uint64_t lost_buffers, bool clean, bool flush_failed) {
    // The flags cover different stages: clean turns false on a failed push, flush_failed on the
    // failed end of input.
    bool summary = flush_failed || lost_segments_ > 0 || !clean;
    if (summary)
      log::warn(writer_log_target,
                "audio_v3 session writer: {} segment(s) and {} buffer(s) lost to write/resample "
                "errors; finalizing anyway with the segments actually written (server will "
                "assemble a partial).",
                lost_segments_, lost_buffers);
    recording_.lost_segment_count = lost_segments_;
    recording_.lost_buffer_count = lost_buffers;
    shared_->lost_segments.store(lost_segments_, std::memory_order_relaxed);
    shared_->lost_buffers.store(lost_buffers, std::memory_order_relaxed);
    // Mark the session as finished on disk first, so that a failed or interrupted final write
    // cannot make the start-up purge take the recording for an orphan.
    (void)storage::v3_write_finished_marker(recording_.directory);
    shared_->finished.store(true, std::memory_order_release);
    // If this write fails, the marker stays on disk and finalized stays false although finished is
    // true.
    if (auto w = storage::v3_write_manifest(recording_, storage::status_stopped); w) {
      storage::v3_remove_finished_marker(recording_.directory);
      shared_->finalized.store(true, std::memory_order_release);
    } else {
      log::error(writer_log_target, "audio_v3 session writer: failed to finalize manifest: {}", w.error());
    }
  }

  storage::V3RecordingHandle recording_;
  std::shared_ptr<WriterShared> shared_;
  Thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<V3PcmSegment> queue_;
  bool closing_ = false;
  uint64_t lost_segments_ = 0;
};

}  // namespace

std::size_t v3_write_wav_segments(storage::V3RecordingHandle& recording,
                                  std::vector<V3PcmSegment>& segments, WriterShared& shared) {
  std::size_t written = 0;
  // One failure does not stop the rest. Results of failed, written, failed return 1 and leave the
  // consecutive counter at 1, because the success in between reset it.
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
  // Built before the disk side exists, so a failure here starts no second thread.
  auto processor = V3PcmProcessor::build(source_rate, factory);
  if (!processor) {
    log::error(writer_log_target, "audio_v3 session writer: failed to build PCM processor: {}",
               processor.error());
    shared->set_error(processor.error());
    shared->processor_failed.store(true, std::memory_order_release);
    return;  // the ends, the counter and the recording are released; the manifest keeps "recording"
  }

  SegmentIo io(std::move(recording), shared);
  io.start();
  uint64_t lost_buffers = 0;
  bool clean = true;
  std::vector<V3PcmSegment> segments;
  segments.reserve(4);

  // Ends when the channel is closed and its remaining buffers have been taken.
  while (auto index = ends->receive_work()) {
    SampleBuffer& buffer = ends->buffer(*index);
    if (buffer.length > 0) {
      segments.clear();
      auto pushed = processor->push(buffer.samples(), segments);
      if (pushed) {
        io.submit(segments);
      } else {
        // The segments cut during this push are dropped; their indexes stay used.
        log::error(writer_log_target, "audio_v3 session writer: resample/segment failed: {}",
                   pushed.error());
        lost_buffers++;
        clean = false;
        shared->lost_buffers.store(lost_buffers, std::memory_order_relaxed);
      }
    }
    // Reached for empty and failed buffers too; a buffer not given back would shrink the pool for
    // the rest of the session. It comes after the push, which still reads the samples.
    ends->return_to_pool(*index);
  }

  // End of input.
  segments.clear();
  bool flush_failed = false;
  if (auto flushed = processor->flush(segments); !flushed) {
    segments.clear();
    log::error(writer_log_target, "audio_v3 session writer: flush failed: {}", flushed.error());
    lost_buffers++;
    flush_failed = true;
  }
  io.finish(segments, lost_buffers, clean, flush_failed);
  ends.release();
}

}  // namespace sarvo::audio_v3::recording::disk_writer
