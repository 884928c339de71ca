// What the page's reads of the v2 store cost over 10, 30 and 60 minutes of undelivered audio
// (segments of 10 s, 16 kHz mono 16-bit), each through the command bodies and the bridge's
// encoding of the reply (the body the web view hands the page):
//  - scan: the layout's recovery scan (`recording_audio_storage_get_all_recordings` and
//    `recording_audio_storage_get_all_segments`), at each mount and every minute;
//  - stop: a native stop's look at what is left (`recording_audio_storage_get_segments`);
//  - audio: every segment's audio read as the page reads it where it sends it, one binary reply
//    (`recording_audio_storage_get_segment_bytes`) at a time.
// Reference in the same run, interleaved with the cases: the same segments' audio files read
// whole, one after another, as plain files.
//
// Each case runs in a child process of its own, so that nothing of one case stays resident in the
// next; the child resets its peak resident size and reports the peak above its start. The figures
// per minute of audio at the longest and the shortest duration show the growth (1 = linear).
// Asserts nothing.
//
//   bench_v2_segment_replies [minutes ...]   (default 10 30 60)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "probe/self_memory.h"
#include "recording/storage/files.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"
#include "support/app_fixture.h"

namespace st = sarvo::recording::storage;
namespace app = sarvo::app;
using Clock = std::chrono::steady_clock;

namespace {

using sarvo::bench::self_status_kib;

struct Measured {
  bool ok = false;
  double seconds = 0;
  std::size_t reply_bytes = 0;  // bytes the page receives
  std::size_t audio_bytes = 0;  // audio bytes read from the store
  long peak_kib = 0;            // peak resident size above the start
};

struct Work {
  std::size_t reply_bytes = 0;
  std::size_t audio_bytes = 0;
  bool ok = true;
};

// Runs `work` in a child process and measures it there.
Measured in_child(const std::function<Work()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Measured m;
    sarvo::bench::reset_peak_rss();
    long base = self_status_kib("VmRSS:");
    auto t = Clock::now();
    Work w = work();
    m.seconds = std::chrono::duration<double>(Clock::now() - t).count();
    m.peak_kib = self_status_kib("VmHWM:") - base;
    m.reply_bytes = w.reply_bytes;
    m.audio_bytes = w.audio_bytes;
    m.ok = w.ok;
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (child < 0 || ::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return m;
}

// Speech-like 16-bit audio: a few tones under noise, little endian.
std::vector<uint8_t> segment_audio(uint64_t index) {
  std::vector<uint8_t> pcm(st::kFullSegmentBytes);
  std::mt19937 rng(static_cast<uint32_t>(index));
  std::normal_distribution<double> noise(0.0, 300.0);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    double t = static_cast<double>(index * 160000 + i) / 16000.0;
    double v = 6000 * std::sin(2 * std::numbers::pi * 220 * t) + 2500 * std::sin(2 * std::numbers::pi * 1370 * t) +
               noise(rng);
    auto s = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    pcm[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff);
    pcm[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  return pcm;
}

// One store of `minutes` of undelivered audio in one recording that a closed window left behind.
struct Store {
  sarvo::testing::AppFixture fx;
  std::string uuid = "a1";
  int segments = 0;

  explicit Store(int minutes) : segments(minutes * 6) {
    st::NativeCaptureStorageOptions o{"5e55", uuid, "client-1"};
    (void)st::mark_native_capture_started(fx.app, o);
    auto dir = st::native_segments_dir(fx.app, uuid);
    for (int i = 0; i < segments; ++i)
      (void)st::store_captured_segment(*dir, "5e55", uuid,
                                       st::CapturedSegment{segment_audio(static_cast<uint64_t>(i)),
                                                           static_cast<uint64_t>(i), st::kFullSegmentBytes,
                                                           st::kFullSegmentMs});
  }
};

// Runs a command as the bridge does and adds its encoded reply to `w`.
void run(const app::CommandTable& table, Store& s, const char* name, sarvo::Json args, Work& w) {
  app::CommandRequest request = s.fx.request(name, std::move(args));
  auto encoded = app::encode_reply(table.find(name)->body(request));
  if (encoded.status != 200) w.ok = false;
  w.reply_bytes += encoded.body.size();
  if (encoded.content_type == "application/octet-stream") w.audio_bytes += encoded.body.size();
}

struct Row {
  const char* name;
  std::function<Work()> work;
};

void print(int minutes, const char* name, const Measured& m, double reference_s) {
  if (!m.ok) {
    std::printf("%4d min  %-10s failed\n", minutes, name);
    return;
  }
  double peak = m.peak_kib * 1024.0;
  char per_byte[16] = "-";
  if (m.audio_bytes) std::snprintf(per_byte, sizeof per_byte, "%.3f", peak / static_cast<double>(m.audio_bytes));
  std::printf("%4d min  %-10s %11.3f MB %11.2f MB %9s %9.3f s %8.3f\n", minutes, name, m.reply_bytes / 1e6,
              peak / 1e6, per_byte, m.seconds, m.seconds / std::max(reference_s, 1e-9));
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<int> durations;
  for (int i = 1; i < argc; ++i) durations.push_back(std::max(1, std::atoi(argv[i])));
  if (durations.empty()) durations = {10, 30, 60};
  app::CommandTable table = app::build_app_command_table();
  const int rounds = 3;

  std::printf("%-18s %14s %14s %9s %11s %8s\n", "case", "to the page", "peak extra", "peak per", "time",
              "time per");
  std::printf("%-18s %14s %14s %9s %11s %8s\n", "", "", "", "audio byte", "", "reference");
  // Medians over the rounds, per case name and duration.
  std::map<std::string, std::map<int, Measured>> medians;
  for (int minutes : durations) {
    auto t = Clock::now();
    Store s(minutes);
    std::printf("%4d min  stored %d segments (%.1f MB of audio) in %.1f s\n", minutes, s.segments,
                s.segments * st::kFullSegmentBytes / 1e6, std::chrono::duration<double>(Clock::now() - t).count());
    auto dir = *st::native_segments_dir(s.fx.app, s.uuid);
    std::vector<Row> rows = {
        {"reference",
         [&] {
           Work w;
           for (int i = 0; i < s.segments; ++i) {
             auto bytes = st::read_whole_file(st::segment_pcm_path(dir, static_cast<uint64_t>(i)));
             if (!bytes) w.ok = false;
             else w.audio_bytes += bytes->size();
           }
           return w;
         }},
        {"scan",
         [&] {
           Work w;
           run(table, s, "recording_audio_storage_get_all_recordings", sarvo::Json::object(), w);
           run(table, s, "recording_audio_storage_get_all_segments", sarvo::Json::object(), w);
           return w;
         }},
        {"stop",
         [&] {
           Work w;
           run(table, s, "recording_audio_storage_get_segments", {{"recordingUuid", s.uuid}}, w);
           return w;
         }},
        {"audio",
         [&] {
           Work w;
           for (int i = 0; i < s.segments; ++i)
             run(table, s, "recording_audio_storage_get_segment_bytes",
                 {{"segmentId", st::format_segment_id(s.uuid, static_cast<uint64_t>(i))}}, w);
           return w;
         }},
    };
    std::map<std::string, std::vector<Measured>> runs;
    for (int round = 0; round < rounds; ++round)
      for (const auto& row : rows) runs[row.name].push_back(in_child(row.work));
    for (auto& [name, list] : runs) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
      medians[name][minutes] = list[list.size() / 2];
    }
    double reference_s = medians["reference"][minutes].seconds;
    for (const auto& row : rows) print(minutes, row.name, medians[row.name][minutes], reference_s);
  }

  if (durations.size() > 1) {
    int lo = *std::min_element(durations.begin(), durations.end());
    int hi = *std::max_element(durations.begin(), durations.end());
    std::printf("\ngrowth from %d to %d min, per minute of audio (1 = linear)\n", lo, hi);
    for (const auto& [name, by] : medians) {
      const auto& a = by.at(lo);
      const auto& b = by.at(hi);
      auto growth = [&](double at_hi, double at_lo) { return (at_hi / hi) / std::max(at_lo / lo, 1e-12); };
      char page[16] = "-";
      if (a.reply_bytes) std::snprintf(page, sizeof page, "%.2f", growth(b.reply_bytes, a.reply_bytes));
      std::printf("  %-10s time %6.2f   peak %6.2f   to the page %6s\n", name.c_str(), growth(b.seconds, a.seconds),
                  growth(b.peak_kib, a.peak_kib), page);
    }
  }
  std::printf("to the page: reply bodies the page receives; peak extra: peak resident size of the case above "
              "its start; time per reference: against reading the same audio files whole\n");
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
