// The replies of the two segment listings of the v2 store over an hour of stored audio (360
// segments of 10 s, 16 kHz mono 16-bit): `recording_audio_storage_get_segments` of the one
// recording and `recording_audio_storage_get_all_segments`, each run through its command body.
//
// Each case runs in a child process of its own, so that nothing of one case stays resident in the
// next; the child resets its peak resident size, runs the command and keeps the reply, and reports
// the reply's size and the peak resident size above its start, as a ratio to the reply's size.
// "wire" adds the bridge's encoding of the reply (the body it hands to the web view) to the same
// figure. The reference is the same get_segments reply built as a JSON tree first, over a shorter
// recording (a tree of an hour takes gigabytes). Asserts nothing.
//
//   bench_v2_segment_replies [minutes of stored audio, default 60] [minutes for the tree, default 6]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>

#include "app/command_table.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"
#include "probe/self_memory.h"
#include "support/app_fixture.h"

namespace st = sarvo::recording::storage;
namespace app = sarvo::app;
using Clock = std::chrono::steady_clock;

namespace {

using sarvo::bench::self_status_kib;

struct Measured {
  bool ok = false;
  double seconds = 0;
  std::size_t reply_bytes = 0;
  long peak_kib = 0;       // peak resident size above the start, reply built
  long wire_peak_kib = 0;  // the same with the bridge's encoded reply beside it
};

// Runs one case in a child process and measures it there: a command body (`produce`), or a
// reply written as text by other means (`produce_text`).
Measured in_child(const std::function<std::string()>& produce_text,
                  const std::function<app::CommandResult()>& produce) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Measured m;
    sarvo::bench::reset_peak_rss();
    long base = self_status_kib("VmRSS:");
    auto t = Clock::now();
    std::size_t size = 0;
    if (produce) {
      app::CommandResult result = produce();
      m.seconds = std::chrono::duration<double>(Clock::now() - t).count();
      if (result) {
        if (auto* text = std::get_if<app::JsonText>(&*result)) size = text->text.size();
        else if (auto* json = std::get_if<sarvo::Json>(&*result)) size = json->dump().size();
        m.peak_kib = self_status_kib("VmHWM:") - base;
        auto wire = app::encode_reply(std::move(result));  // as the bridge hands it on
        m.wire_peak_kib = self_status_kib("VmHWM:") - base;
        m.ok = wire.status == 200 && wire.body.size() == size;
      }
    } else {
      std::string reply = produce_text();
      m.seconds = std::chrono::duration<double>(Clock::now() - t).count();
      size = reply.size();
      m.peak_kib = m.wire_peak_kib = self_status_kib("VmHWM:") - base;
      m.ok = size > 0;
    }
    m.reply_bytes = size;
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

void print(const char* name, const Measured& m) {
  if (!m.ok) {
    std::printf("%-44s failed\n", name);
    return;
  }
  double mb = m.reply_bytes / 1e6;
  std::printf("%-44s %9.1f MB %9.1f MB %6.2f %9.1f MB %6.2f %7.2f s\n", name, mb, m.peak_kib * 1024 / 1e6,
              m.peak_kib * 1024.0 / m.reply_bytes, m.wire_peak_kib * 1024 / 1e6,
              m.wire_peak_kib * 1024.0 / m.reply_bytes, m.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  int tree_minutes = argc > 2 ? std::atoi(argv[2]) : 6;
  sarvo::testing::AppFixture fx;
  app::CommandTable table = app::build_app_command_table();
  auto root = st::prepare_native_storage_root(fx.app);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().c_str());
    return 1;
  }

  auto store = [&](const std::string& uuid, int segments) {
    st::NativeCaptureStorageOptions o{"5e55", uuid, "client-1"};
    (void)st::mark_native_capture_started(fx.app, o);
    auto dir = st::native_segments_dir(fx.app, uuid);
    for (int i = 0; i < segments; ++i)
      (void)st::store_captured_segment(*dir, "5e55", uuid,
                                       st::CapturedSegment{segment_audio(static_cast<uint64_t>(i)),
                                                           static_cast<uint64_t>(i), st::kFullSegmentBytes,
                                                           st::kFullSegmentMs});
  };
  auto t = Clock::now();
  int segments = minutes * 6;
  store("a1", segments);
  std::printf("stored %d segments (%.1f MB of PCM) in %.1f s\n", segments, segments * st::kFullSegmentBytes / 1e6,
              std::chrono::duration<double>(Clock::now() - t).count());

  auto command = [&](const char* name, sarvo::Json args) {
    return [&table, &fx, name, args]() -> app::CommandResult {
      app::CommandRequest request = fx.request(name, args);
      return table.find(name)->body(request);
    };
  };
  std::printf("%-44s %12s %12s %6s %12s %6s %9s\n", "case", "reply", "peak extra", "ratio", "with wire", "ratio",
              "time");
  char label[96];
  std::snprintf(label, sizeof label, "get_segments, one recording of %d min", minutes);
  print(label, in_child({}, command("recording_audio_storage_get_segments", {{"recordingUuid", "a1"}})));
  std::snprintf(label, sizeof label, "get_all_segments, %d min in the store", minutes);
  print(label, in_child({}, command("recording_audio_storage_get_all_segments", sarvo::Json::object())));

  if (tree_minutes > 0) {
    // The reference over its own, shorter recording in a store of its own.
    sarvo::testing::AppFixture ref;
    st::NativeCaptureStorageOptions o{"5e55", "b2", "client-1"};
    (void)st::mark_native_capture_started(ref.app, o);
    auto dir = st::native_segments_dir(ref.app, "b2");
    for (int i = 0; i < tree_minutes * 6; ++i)
      (void)st::store_captured_segment(*dir, "5e55", "b2",
                                       st::CapturedSegment{segment_audio(static_cast<uint64_t>(i)),
                                                           static_cast<uint64_t>(i), st::kFullSegmentBytes,
                                                           st::kFullSegmentMs});
    std::snprintf(label, sizeof label, "reference: get_segments of %d min as a tree", tree_minutes);
    print(label, in_child(
                     [&] {
                       auto list = st::load_recording_segments(ref.app, "b2");
                       sarvo::Json tree = sarvo::Json::array();
                       for (const auto& s : *list) tree.push_back(s.to_json());
                       list->clear();
                       return tree.dump();
                     },
                     {}));
    std::snprintf(label, sizeof label, "get_segments of the same %d min", tree_minutes);
    print(label, in_child({}, [&]() -> app::CommandResult {
            app::CommandRequest request = ref.request("recording_audio_storage_get_segments", {{"recordingUuid", "b2"}});
            return table.find("recording_audio_storage_get_segments")->body(request);
          }));
  }
  std::printf("peak extra: peak resident size of the command above its start, the reply included; "
              "with wire: the bridge's encoded body beside it\n");
  return 0;
}
