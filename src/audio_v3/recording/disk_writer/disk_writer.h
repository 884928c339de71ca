// The session writer thread ("audio-v3-session-writer"): takes mono buffers from the capture
// callback, converts them to canonical audio, cuts 10-second segments, writes each as a WAV file
// beside the manifest, counts what it loses and finalizes the manifest as "stopped".
//
// The files are written by a helper thread of the writer ("audio-v3-seg-io"), so that a slow
// disk (a flush to disk can take tens of milliseconds) never holds back the buffers that the
// capture callback needs: the pool holds only about 80 ms of audio at the usual block size. The
// writer joins its helper before it ends, so when the writer has ended everything is on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_v3/recording/disk_writer/pcm_processor.h"
#include "audio_v3/recording/disk_writer/sample_pipe.h"
#include "audio_v3/recording/storage/storage.h"

namespace sarvo::audio_v3::recording::disk_writer {

inline constexpr const char* writer_thread_name = "audio-v3-session-writer";
inline constexpr const char* writer_io_thread_name = "audio-v3-seg-io";
inline constexpr const char* writer_log_target = "sarvo_desktop_lib::audio_v3::recording::disk_writer";

// What the writer shares with the recorder: the consecutive write failures counter (read for
// `storage_failing`) and how the writer ended. Written by the writer only.
struct WriterShared {
  std::atomic<uint64_t> consecutive_write_failures{0};
  // The pipeline could not be built: nothing of the session reaches the disk.
  std::atomic<bool> processor_failed{false};
  // The end of input was reached (every segment that could be written is written).
  std::atomic<bool> finished{false};
  // The final "stopped" manifest is on disk.
  std::atomic<bool> finalized{false};
  std::atomic<uint64_t> lost_segments{0};
  std::atomic<uint64_t> lost_buffers{0};
  // Segments cut but not yet written (or found lost): the disk side's backlog.
  std::atomic<uint64_t> segments_pending{0};

  void set_error(std::string text) {
    std::lock_guard g(mutex_);
    error_ = std::move(text);
  }
  std::string error() const {
    std::lock_guard g(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::string error_;
};

// The writer's body: runs until the work channel is closed and drained. Never stops early on
// errors; every failure is logged and counted.
void v3_session_writer_run(storage::V3RecordingHandle recording, uint32_t source_rate,
                           WriterEnds ends, std::shared_ptr<WriterShared> shared,
                           const ConverterFactory& factory);

// Writes the segments in order; returns how many were written.
std::size_t v3_write_wav_segments(storage::V3RecordingHandle& recording,
                                  std::vector<V3PcmSegment>& segments, WriterShared& shared);

}  // namespace sarvo::audio_v3::recording::disk_writer
