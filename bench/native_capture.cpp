// The older recording path, measured:
//  1. the native capture data path (callback mix-down, lock-free hand-off, conversion to 16 kHz,
//     segmenting, and with storage the two flushed files per segment) as a multiple of real time;
//  2. the outbox summary and the all-segments listing over an hour of stored audio: time, reply
//     size and peak memory, beside the reference of reading every segment's audio.
//
//   bench_native_capture [minutes of stored audio, default 60]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>

#include "recording/capture/data_path.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"
#include "probe/self_memory.h"
#include "support/app_fixture.h"

namespace cap = sarvo::recording::capture;
namespace st = sarvo::recording::storage;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() { return sarvo::bench::self_status_kib("VmHWM:"); }
long rss_kib() { return sarvo::bench::self_status_kib("VmRSS:"); }
void reset_peak() { sarvo::bench::reset_peak_rss(); }
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Feeds `seconds` of a tone at `rate` and `channels` through the data path as fast as the worker
// takes it; returns the multiple of real time.
double data_path_speed(uint32_t rate, uint16_t channels, double seconds, const std::optional<st::Path>& store,
                       uint64_t* dropped) {
  auto pipeline = std::make_shared<cap::CapturePipeline>();
  auto stats = std::make_shared<cap::NativeCaptureStats>();
  stats->source_sample_rate_hz.store(rate);
  std::optional<cap::NativeCaptureStorageContext> storage;
  if (store) {
    st::NativeCaptureStorageOptions o{"5e55", "be9c", "bench"};
    auto dir = *st::native_recording_dir_under_root(*store, o.recording_uuid);
    storage = cap::NativeCaptureStorageContext{dir, dir / "segments", o, 0};
  }
  std::thread worker([&] { cap::native_capture_worker_main(pipeline, stats, storage); });
  const std::size_t block_frames = rate / 100;  // 10 ms callbacks
  std::vector<float> block(block_frames * channels);
  auto total = static_cast<std::size_t>(seconds * rate);
  auto start = Clock::now();
  for (std::size_t done = 0; done < total; done += block_frames) {
    for (std::size_t f = 0; f < block_frames; ++f)
      for (std::size_t c = 0; c < channels; ++c)
        block[f * channels + c] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * (done + f) / rate));
    // Keep the pool from running dry: this measures throughput, not drops.
    while (stats->queued_frames.load() - stats->processed_frames.load() > 20 * block_frames) std::this_thread::yield();
    cap::native_capture_callback_f32(*pipeline, *stats, channels, block);
  }
  pipeline->close_senders();
  worker.join();
  double wall = seconds_since(start);
  *dropped = stats->dropped_frames.load();
  return seconds / wall;
}

}  // namespace

int main(int argc, char** argv) try {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  sarvo::testing::TempDir scratch;

  std::printf("== native capture data path (60 s of audio each, as fast as it goes) ==\n");
  uint64_t dropped = 0;
  double r16 = data_path_speed(16000, 1, 60, std::nullopt, &dropped);
  std::printf("16 kHz mono, no storage:           %8.1f x real time (dropped frames %llu)\n", r16,
              static_cast<unsigned long long>(dropped));
  double r48 = data_path_speed(48000, 2, 60, std::nullopt, &dropped);
  std::printf("48 kHz stereo, resampled:          %8.1f x real time (dropped frames %llu)\n", r48,
              static_cast<unsigned long long>(dropped));
  double r48s = data_path_speed(48000, 2, 60, scratch.path() / "speed", &dropped);
  std::printf("48 kHz stereo, resampled, stored:  %8.1f x real time (dropped frames %llu; 6 segments, 12 flushed files)\n",
              r48s, static_cast<unsigned long long>(dropped));

  std::printf("\n== an hour of stored audio: %d minute(s), %d segment(s) ==\n", minutes, minutes * 6);
  sarvo::testing::AppFixture fx;
  auto root = *st::prepare_native_storage_root(fx.app);
  auto t = Clock::now();
  const int per_recording = 60;  // 10-minute recordings
  int segments = minutes * 6;
  for (int r = 0; r * per_recording < segments; ++r) {
    std::string uuid = "0000000" + std::to_string(r);
    st::StoredRecording rec;
    rec.id = rec.recording_uuid = uuid;
    rec.session_uuid = "5e55";
    rec.owner_client_id = "bench";
    rec.status = "pending_stop";
    rec.created_at = rec.updated_at = rec.last_heartbeat_at = "2026-01-01T00:00:00Z";
    rec.capture_closed_at = rec.created_at;
    rec.expected_segment_count = per_recording;
    (void)st::write_recording_json_under_root(root, rec);
    for (int i = 0; i < per_recording && r * per_recording + i < segments; ++i) {
      std::vector<uint8_t> pcm(320000, static_cast<uint8_t>(i));
      (void)st::store_captured_segment(root / "recordings" / uuid / "segments", "5e55", uuid,
                                       st::CapturedSegment{std::move(pcm), static_cast<uint64_t>(i), 320000, 10000});
    }
  }
  std::printf("stored in %.1f s (%.1f MB of PCM)\n", seconds_since(t), segments * 0.32);

  long base = rss_kib();
  reset_peak();
  t = Clock::now();
  auto outbox = st::native_outbox_status(fx.app);
  std::string outbox_reply = st::serialize_outbox_status(*outbox).dump();
  double outbox_s = seconds_since(t);
  long outbox_peak = peak_rss_kib() - base;
  std::printf("outbox summary:            %7.3f s, reply %9zu bytes, peak memory +%ld KiB\n", outbox_s,
              outbox_reply.size(), outbox_peak);

  // Reference: the same summary drawn from every segment with its audio, as a whole-segment read does.
  reset_peak();
  base = rss_kib();
  t = Clock::now();
  std::size_t ref_bytes = 0;
  auto records = st::load_all_stored_recordings(fx.app);
  for (const auto& rec : *records) {
    auto segs = st::read_segments_with_bytes(*st::native_segments_dir(fx.app, rec.recording_uuid));
    for (const auto& s : *segs) ref_bytes += s.bytes.size();
  }
  double ref_s = seconds_since(t);
  long ref_peak = peak_rss_kib() - base;
  std::printf("reference (read all audio):%7.3f s, %zu bytes read, peak memory +%ld KiB  -> summary is %.0fx faster\n",
              ref_s, ref_bytes, ref_peak, ref_s / std::max(outbox_s, 1e-9));

  reset_peak();
  base = rss_kib();
  t = Clock::now();
  auto all = st::native_storage_get_all_segments(fx.app);
  std::size_t reply_size = st::serialize_segment_metadata_list(*all).dump().size();
  double list_s = seconds_since(t);
  long list_peak = peak_rss_kib() - base;
  std::printf("all-segments listing:      %7.3f s, reply %zu bytes (%.5f bytes of JSON per PCM byte), "
              "peak memory +%ld KiB\n",
              list_s, reply_size, static_cast<double>(reply_size) / std::max<std::size_t>(ref_bytes, 1), list_peak);
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
