// The session recording path off-line, as fast as it goes: stereo blocks of 10 ms through the
// capture callback (down-mix into the pool), the writer thread (conversion to 16 kHz, quantisation,
// segmenting) and its disk side (WAV files and manifest through the store, flushed to disk), at
// 44.1, 48 and 96 kHz. Every thread is pinned to one core, so the figure is the work of one core.
//
// Prints, per rate, the speed as a multiple of real time, by wall clock (audio seconds per second)
// and by the CPU time of the writer thread and its disk side (audio seconds per CPU second):
//   disk      files written to the temporary folder's file system, each flushed to the device (the
//             device's flush latency is part of the wall-clock figure),
//   tmpfs     the same files on a memory file system (the file layer's own work, no device),
//   no files  the callback and the conversion only, on one thread, without hand-off or files;
// and the callback's time per 10 ms block (median, 99.9th percentile,
// longest), timed alone on its thread and, as CPU time, beside the writer; plus the longest wall
// time of the drop path (pool empty). Asserts nothing.
//
// The programme is one minute of audio fed again and again, so hours of audio run in the memory
// of that minute; every half hour of audio a line tells how far a run got.
//
//   bench_writer [--seconds N | --hours N] [--all-cores]
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_v3/recording/disk_writer/disk_writer.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/storage/storage.h"
#include "support/temp_dir.h"
#include "support/thread.h"

namespace {

namespace dw = sarvo::audio_v3::recording::disk_writer;
namespace rec = sarvo::audio_v3::recording::recorder;
namespace st = sarvo::audio_v3::recording::storage;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kProgressBlocks = 180'000;  // half an hour of 10 ms blocks

// The test programme, two tones under a little noise: one minute made once and fed again and
// again, block by block, so any duration runs in the memory of that minute.
class StereoProgram {
 public:
  StereoProgram(uint32_t rate, double seconds)
      : block_(rate / 100 * 2), blocks_left_(static_cast<std::size_t>(seconds * 100)) {
    std::size_t frames = static_cast<std::size_t>(rate) * 60;
    loop_.resize(frames * 2);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < frames; ++i) {
      double t = static_cast<double>(i) / rate;
      loop_[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * t)) + noise(rng);
      loop_[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1234.5 * t)) + noise(rng);
    }
  }

  // The next 10 ms block of interleaved samples; empty once the programme is over.
  std::span<const float> next() {
    if (blocks_left_ == 0) return {};
    --blocks_left_;
    if (at_ + block_ > loop_.size()) at_ = 0;
    std::span<const float> out(loop_.data() + at_, block_);
    at_ += block_;
    return out;
  }
  std::size_t block_count() const { return blocks_left_; }

 private:
  std::size_t block_;
  std::size_t blocks_left_;
  std::size_t at_ = 0;
  std::vector<float> loop_;
};

struct CallbackTimes {
  std::vector<double> ns;
  double percentile(double p) {
    if (ns.empty()) return 0;
    std::sort(ns.begin(), ns.end());
    return ns[std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()))];
  }
  double longest() { return ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end()); }
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Result {
  double realtime_multiple = 0;     // audio seconds per wall second
  double writer_cpu_multiple = 0;   // audio seconds per CPU second of the writer and its disk side
  uint64_t segments = 0;
  uint64_t dropped = 0;
  CallbackTimes callback;
};

// Runs the callback, the writer thread and the disk side on `audio`; waits for free buffers
// instead of dropping, so that the figure is throughput, not loss.
Result run_with_files(uint32_t rate, double seconds, const std::filesystem::path& root, const char* label) {
  auto handle = st::v3_create_recording_in(root, "bench");
  if (!handle) {
    std::fprintf(stderr, "cannot create recording: %s\n", handle.error().c_str());
    return {};
  }
  auto folder = handle->directory;
  auto pipe = std::make_shared<dw::SamplePipe>();
  auto writer_shared = std::make_shared<dw::WriterShared>();
  auto shared = std::make_shared<rec::V3SessionShared>();
  shared->start = Clock::now();
  auto state = std::make_unique<rec::DataCallbackState>(dw::CallbackEnds(pipe), shared, 2, rate / 100);
  auto factory = dw::default_converter_factory();
  auto writer = sarvo::Thread::spawn(dw::writer_thread_name, [&, h = *handle]() mutable {
    dw::v3_session_writer_run(std::move(h), rate, dw::WriterEnds(pipe), writer_shared, factory);
  });
  handle->claim.reset();

  Result r;
  StereoProgram program(rate, seconds);
  r.callback.ns.reserve(program.block_count());
  auto begin = Clock::now();
  double process_begin = process_cpu_ns();
  double feeder_begin = thread_cpu_ns();
  uint64_t blocks = 0;
  for (auto block = program.next(); !block.empty(); block = program.next()) {
    while (pipe->pool_available() == 0) std::this_thread::yield();
    double t0 = thread_cpu_ns();
    rec::v3_session_data_callback_f32(*state, block);
    r.callback.ns.push_back(thread_cpu_ns() - t0);
    // Every half hour of audio, how far the run got.
    if (++blocks % kProgressBlocks == 0) {
      double wall = std::chrono::duration<double>(Clock::now() - begin).count();
      std::printf("%-7u   %-6s %5.1f h of audio after %7.1f s: %7.0fx real time so far\n", rate, label,
                  blocks / 360'000.0, wall, blocks / 100.0 / wall);
      std::fflush(stdout);
    }
  }
  state.reset();  // as the stream's release does: hands over what it holds, closes the channel
  double feeder_cpu = thread_cpu_ns() - feeder_begin;
  writer->join();
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  double writer_cpu = process_cpu_ns() - process_begin - feeder_cpu;
  r.realtime_multiple = seconds / wall;
  r.writer_cpu_multiple = writer_cpu > 0 ? seconds / (writer_cpu / 1e9) : 0;
  r.dropped = shared->dropped_callbacks.load();
  auto m = st::v3_read_manifest(folder);
  if (m && *m) r.segments = (*m)->segment_count;
  return r;
}

// The callback's down-mix and the conversion pipeline, on one thread, without pool or disk. Also
// times the callback alone (wall clock), with nothing else on its core.
double run_without_disk(uint32_t rate, double seconds, CallbackTimes& alone) {
  auto processor = dw::V3PcmProcessor::build(rate, dw::default_converter_factory());
  if (!processor) return 0;
  auto pipe = std::make_shared<dw::SamplePipe>();
  auto shared = std::make_shared<rec::V3SessionShared>();
  shared->start = Clock::now();
  rec::DataCallbackState state(dw::CallbackEnds(pipe), shared, 2, 1);
  std::vector<dw::V3PcmSegment> segments;
  StereoProgram program(rate, seconds);
  uint64_t bytes = 0;
  alone.ns.reserve(program.block_count());
  auto begin = Clock::now();
  for (auto block = program.next(); !block.empty(); block = program.next()) {
    auto t0 = Clock::now();
    rec::v3_session_data_callback_f32(state, block);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    alone.ns.push_back(ns);
    auto index = pipe->try_receive_work();
    if (!index) continue;
    segments.clear();
    (void)processor->push(pipe->buffer(*index).samples(), segments);
    for (auto& s : segments) bytes += s.data.size();
    pipe->return_to_pool(*index);
  }
  segments.clear();
  (void)processor->flush(segments);
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  return bytes > 0 ? seconds / wall : 0;
}

// The callback when every buffer is with the writer: the drop path.
double drop_path_longest_ns(uint32_t rate) {
  auto pipe = std::make_shared<dw::SamplePipe>();
  auto shared = std::make_shared<rec::V3SessionShared>();
  shared->start = Clock::now();
  rec::DataCallbackState state(dw::CallbackEnds(pipe), shared, 2, 1);
  StereoProgram program(rate, 20.0);  // 2,000 blocks
  double longest = 0;
  for (auto block = program.next(); !block.empty(); block = program.next()) {
    auto t0 = Clock::now();
    rec::v3_session_data_callback_f32(state, block);
    longest = std::max(longest, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120;
  bool pin = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (!std::strcmp(argv[i], "--hours") && i + 1 < argc) seconds = std::atof(argv[++i]) * 3600;
    if (!std::strcmp(argv[i], "--all-cores")) pin = false;
  }
  if (pin) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }
  std::printf("session writer, %.0f s of stereo audio per rate, %s\n", seconds,
              pin ? "all threads on one core" : "threads on any core");
  std::printf("%-7s | %-19s | %-19s | %-9s | %-11s | %-32s | %s\n", "", "x rt, wall clock",
              "x rt, writer CPU", "x rt", "", "callback per 10 ms block, alone", "drop path");
  std::printf("%-7s | %9s %9s | %9s %9s | %9s | %5s %5s | %10s %10s %10s | %9s\n", "rate", "disk", "tmpfs",
              "disk", "tmpfs", "no files", "segs", "drops", "median", "p99.9", "max", "max wall");
  bool met = true;
  for (uint32_t rate : {44'100u, 48'000u, 96'000u}) {
    sarvo::testing::TempDir disk_dir;
    auto disk = run_with_files(rate, seconds, disk_dir.path(), "disk");
    char shm_pattern[] = "/dev/shm/sarvo-bench-XXXXXX";
    Result memory;
    if (char* shm = mkdtemp(shm_pattern)) {
      memory = run_with_files(rate, seconds, shm, "tmpfs");
      std::error_code ec;
      std::filesystem::remove_all(shm, ec);
    }
    CallbackTimes alone;
    double none = run_without_disk(rate, seconds, alone);
    double drop = drop_path_longest_ns(rate);
    std::printf("%-7u | %8.0fx %8.0fx | %8.0fx %8.0fx | %8.0fx | %5llu %5llu | %7.1f us %7.1f us %7.1f us | %6.1f us\n",
                rate, disk.realtime_multiple, memory.realtime_multiple, disk.writer_cpu_multiple,
                memory.writer_cpu_multiple, none,
                static_cast<unsigned long long>(disk.segments),
                static_cast<unsigned long long>(disk.dropped + memory.dropped),
                alone.percentile(0.5) / 1e3, alone.percentile(0.999) / 1e3, alone.longest() / 1e3, drop / 1e3);
    std::printf("%-7s   callback CPU beside the writer on the shared core: median %.1f us, p99.9 %.1f us, "
                "max %.1f us\n",
                "", disk.callback.percentile(0.5) / 1e3, disk.callback.percentile(0.999) / 1e3,
                disk.callback.longest() / 1e3);
    met = met && disk.writer_cpu_multiple > 1'000;
  }
  std::printf("writer CPU: audio seconds per CPU second of the writer thread and its disk side (the\n"
              "share of one core a recording needs, inverted). Wall clock on one shared core also pays\n"
              "a thread switch per hand-off, and on disk the device's flush latency (4 flushes per\n"
              "segment), which the recording never waits for. Budget of one block: 10,000 us.\n"
              "Goal above 1,000x real time on one core (writer CPU, disk): %s\n",
              met ? "met" : "not met");
  return 0;
}
