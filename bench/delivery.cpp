// Delivery against the local development service on 127.0.0.1.
//
//  1. Hours of audio (360 segments of 10 s an hour, 320,000 bytes of PCM each) delivered by passes
//     of the delivery engine: wall time, and CPU time of this process per segment (the service runs
//     in its own process). Reference in the same run, in turns with the engine: the same segment
//     files read from the store and their PCM sent by the bare HTTP client (one PUT per segment,
//     nothing else), so the ratio shows what the engine adds. The segments are written to disk and
//     read from there one at a time: no run holds more than a segment in memory.
//  2. How a pass's cost grows: full delivery of N recordings x S segments, and an idle pass over
//     N stored recordings that need nothing (blocked), per item, in wall time and in this process's
//     CPU time (a loaded machine preempts a long pass more often than a short one, so wall time
//     alone grows faster than the work). Linear growth shows as a flat cost per item.
//
// Goal: at most twice the bare uploads, a flat cost per recording.
//
//   bench_delivery [hours, default 1] [rounds, default 3]
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "audio_v3/recording/delivery/shared.h"
#include "audio_v3/recording/delivery/worker/api.h"
#include "audio_v3/recording/delivery/worker/engine.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "audio_v3/recording/storage/storage.h"
#include "platform/http/http_client.h"
#include "support/devservice.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace store = sarvo::audio_v3::recording::storage;
namespace dl = sarvo::audio_v3::recording::delivery;
namespace dw = sarvo::audio_v3::recording::delivery::worker;
namespace http = sarvo::platform::http;
using sarvo::Json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token";

double user_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> wav(std::size_t pcm, uint32_t seed) {
  std::vector<uint8_t> out(44 + pcm, 0);
  std::memcpy(out.data(), "RIFF", 4);
  uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 44; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

void control(sarvo::testing::DevService& svc, const std::string& method, const std::string& path, const Json& body) {
  sarvo::testing::http_request(method, svc.base_url() + path, body.is_null() ? "" : body.dump());
}

void write_recording(sarvo::testing::DevService& svc, const fs::path& root, const std::string& id, std::size_t segments,
                     std::size_t pcm, const std::string& status = "stopped") {
  control(svc, "POST", "/__control/v3/recordings", Json{{"id", id}, {"client_instance_id", "bench"}});
  auto h = store::v3_create_recording_in(root, id);
  if (!h) throw std::runtime_error(h.error());
  // The context before the final manifest: a context written after a "blocked" manifest would
  // take it for a block for want of a context and lift it.
  if (auto c = store::v3_write_delivery_context(root / id, store::DeliveryContext{"s", "bench"}); !c)
    throw std::runtime_error(c.error());
  for (std::size_t i = 0; i < segments; ++i) {
    auto w = store::v3_write_segment_file(*h, i, wav(pcm, static_cast<uint32_t>(i)));
    if (!w) throw std::runtime_error(w.error());
  }
  if (auto m = store::v3_write_manifest(*h, status); !m) throw std::runtime_error(m.error());
}

struct Run {
  double wall = 0, cpu = 0, user = 0;
  int passes = 0;
};

// Passes until the store is empty.
Run deliver(sarvo::testing::DevService& svc, const fs::path& root) {
  auto client = dl::DeliveryClient{svc.base_url(), "bench", dl::config::create_credential_lease(kToken),
                                   *http::make_http_client()};
  sarvo::audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
  dw::DeliveryPassMemory memory;
  Run r;
  double cpu0 = cpu_seconds();
  double user0 = user_seconds();
  auto t0 = Clock::now();
  for (; r.passes < 20; ++r.passes) {
    auto ids = store::v3_list_recordings(root);
    if (ids && ids->empty()) break;
    auto s = dw::delivery_engine_pass(root, client, disavowal, memory);
    if (!s) throw std::runtime_error(s.error());
  }
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.user = user_seconds() - user0;
  return r;
}

// The reference: every segment file of the recording read as the engine reads it and its PCM
// sent in one bare PUT.
Run bare_uploads(sarvo::testing::DevService& svc, const fs::path& folder, std::size_t segments) {
  auto client = *http::make_http_client();
  Run r;
  double cpu0 = cpu_seconds();
  double user0 = user_seconds();
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < segments; ++i) {
    auto file = store::v3_read_segment(folder, i);
    if (!file) throw std::runtime_error(file.error());
    std::string pcm(reinterpret_cast<const char*>(file->data()) + 44, file->size() - 44);
    auto sent = client->send(http::Request{"PUT", svc.base_url() + "/__echo/any", {{"content-type", "audio/L16"}}, std::move(pcm)});
    if (!sent || sent->status != 200) throw std::runtime_error("reference upload failed");
  }
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.user = user_seconds() - user0;
  return r;
}

// The process's CPU time as the scheduler counts it: exact also for passes of a millisecond.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double hours = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  sarvo::testing::DevService svc;
  svc.sign_in(kToken);

  // ---- 1. hours of audio ----
  {
    const auto segments = static_cast<std::size_t>(std::lround(hours * 360));
    std::printf("%.2f h of audio: %zu segments, %.1f MB of PCM, %d rounds of bare uploads then delivery\n", hours,
                segments, segments * 0.32, rounds);
    std::printf("  %-6s %12s %14s %12s %14s %10s %10s\n", "round", "bare PUT s", "bare CPU ms/seg", "engine s",
                "engine CPU ms/seg", "wall x", "CPU x");
    std::vector<double> wall_ratio, cpu_ratio, engine_cpu, engine_wall;
    for (int round = 0; round < rounds; ++round) {
      sarvo::testing::TempDir dir;
      fs::path root = dir.path() / "v3";
      std::string id = fmt::format("hour{}", round);
      write_recording(svc, root, id, segments, 320'000);
      Run bare = bare_uploads(svc, root / id, segments);
      Run engine = deliver(svc, root);
      double n = static_cast<double>(segments);
      std::printf("  %-6d %12.3f %14.3f %12.3f %14.3f %10.2f %10.2f   (%d passes)\n", round, bare.wall,
                  bare.cpu / n * 1e3, engine.wall, engine.cpu / n * 1e3, engine.wall / bare.wall, engine.cpu / bare.cpu,
                  engine.passes);
      std::fflush(stdout);
      wall_ratio.push_back(engine.wall / bare.wall);
      cpu_ratio.push_back(engine.cpu / bare.cpu);
      engine_cpu.push_back(engine.cpu / n * 1e3);
      engine_wall.push_back(engine.wall);
    }
    std::printf("  median: delivery %.3f s, %.3f ms CPU / segment; %.2f x the bare uploads' wall time, %.2f x their "
                "CPU (goal at most 2 x wall)\n"
                "  (the engine adds 2 API requests, a SHA-256, and a delete per segment)\n",
                median(engine_wall), median(engine_cpu), median(wall_ratio), median(cpu_ratio));
  }

  // ---- 2. growth ----
  std::printf("\nfull delivery, 32 KB segments: cost per segment by store shape\n");
  std::printf("  %-22s %10s %14s %14s\n", "recordings x segments", "wall s", "wall ms/seg", "CPU ms/seg");
  struct Shape {
    int recordings, segments;
  };
  std::vector<double> per_seg;
  for (Shape sh : std::vector<Shape>{{1, 25}, {1, 100}, {1, 400}, {25, 4}, {100, 4}, {400, 4}}) {
    sarvo::testing::TempDir dir;
    fs::path root = dir.path() / "v3";
    for (int r = 0; r < sh.recordings; ++r)
      write_recording(svc, root, fmt::format("g{}_{}_{}", sh.recordings, sh.segments, r), sh.segments, 32'000);
    Run run = deliver(svc, root);
    double n = sh.recordings * sh.segments;
    per_seg.push_back(run.wall / n * 1e3);
    std::printf("  %5d x %-14d %10.3f %14.3f %14.3f\n", sh.recordings, sh.segments, run.wall, run.wall / n * 1e3,
                run.cpu / n * 1e3);
  }
  std::printf("  per-segment cost, largest / smallest store: %.2f (1 = linear)\n",
              std::max(per_seg[2] / per_seg[0], per_seg[5] / per_seg[3]));

  std::printf("\nidle pass over stored recordings that need nothing (blocked, one segment each)\n");
  std::printf("  %-12s %12s %16s %20s   (median of 9 passes)\n", "recordings", "pass ms", "us / recording",
              "CPU us / recording");
  std::vector<double> per_rec, cpu_per_rec;
  for (int n : {100, 400, 1600}) {
    sarvo::testing::TempDir dir;
    fs::path root = dir.path() / "v3";
    for (int r = 0; r < n; ++r) write_recording(svc, root, fmt::format("b{}", r), 1, 3'200, "blocked");
    auto client = dl::DeliveryClient{svc.base_url(), "bench", dl::config::create_credential_lease(kToken),
                                     *http::make_http_client()};
    sarvo::audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
    dw::DeliveryPassMemory memory;
    auto warm = dw::delivery_engine_pass(root, client, disavowal, memory);  // warm the page cache
    if (!warm) throw std::runtime_error(warm.error());
    if (warm->scanned_recording_count != static_cast<uint64_t>(n))
      throw std::runtime_error(fmt::format("the idle pass scanned {} recordings of {}", warm->scanned_recording_count, n));
    std::vector<double> passes, cpu;
    for (int i = 0; i < 9; ++i) {
      double cpu0 = process_cpu_seconds();
      auto t0 = Clock::now();
      (void)dw::delivery_engine_pass(root, client, disavowal, memory);
      passes.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e3);
      cpu.push_back((process_cpu_seconds() - cpu0) * 1e3);
    }
    double ms = median(passes);
    double cpu_ms = median(cpu);
    auto left = store::v3_list_recordings(root);
    if (!left || left->size() != static_cast<std::size_t>(n))
      throw std::runtime_error("the idle pass changed the store: its recordings were not idle");
    per_rec.push_back(ms / n * 1e3);
    cpu_per_rec.push_back(cpu_ms / n * 1e3);
    std::printf("  %-12d %12.3f %16.2f %20.2f\n", n, ms, ms / n * 1e3, cpu_ms / n * 1e3);
  }
  // On a loaded machine a longer pass is preempted more often: its wall time grows faster than
  // the work, which the CPU time does not.
  std::printf("  per-recording cost, 1600 / 100: wall %.2f, CPU %.2f (1 = linear)\n", per_rec[2] / per_rec[0],
              cpu_per_rec[2] / cpu_per_rec[0]);
  return 0;
}
