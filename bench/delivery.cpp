// Delivery against the local development service on 127.0.0.1.
//
//  1. One hour of audio (360 segments of 10 s, 320,000 bytes of PCM each) delivered by passes of
//     the delivery engine: wall time, and CPU time of this process per segment (the service runs
//     in its own process). Reference in the same run: the same bytes sent by the bare HTTP client
//     (one PUT per segment, nothing else), so the ratio shows what the engine adds.
//  2. How a pass's cost grows: full delivery of N recordings x S segments, and an idle pass over
//     N stored recordings that need nothing (blocked), per item. Linear growth shows as a flat
//     cost per item.
//
// Goal: the hour in under 3 s on loopback, under 1 ms of CPU per segment.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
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
  for (std::size_t i = 0; i < segments; ++i) {
    auto w = store::v3_write_segment_file(*h, i, wav(pcm, static_cast<uint32_t>(i)));
    if (!w) throw std::runtime_error(w.error());
  }
  (void)store::v3_write_manifest(*h, status);
  (void)store::v3_write_delivery_context(root / id, store::DeliveryContext{"s", "bench"});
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

}  // namespace

int main() {
  sarvo::testing::DevService svc;
  svc.sign_in(kToken);

  // ---- 1. one hour of audio ----
  {
    sarvo::testing::TempDir dir;
    fs::path root = dir.path() / "v3";
    write_recording(svc, root, "hour", 360, 320'000);
    Run engine = deliver(svc, root);

    // Reference: the same 360 bodies, one PUT each through the same kind of client.
    auto client = *http::make_http_client();
    std::vector<std::string> bodies;
    for (int i = 0; i < 360; ++i) {
      auto w = wav(320'000, static_cast<uint32_t>(i));
      bodies.emplace_back(reinterpret_cast<const char*>(w.data()) + 44, 320'000);
    }
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (const auto& b : bodies) {
      auto r = client->send(http::Request{"PUT", svc.base_url() + "/__echo/any", {{"content-type", "audio/L16"}}, b});
      if (!r || r->status != 200) throw std::runtime_error("reference upload failed");
    }
    double ref_wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double ref_cpu = cpu_seconds() - cpu0;

    std::printf("one hour of audio: 360 segments, %.1f MB of PCM, %d passes\n", 360 * 0.32, engine.passes);
    std::printf("  delivery wall time      %8.3f s   (goal < 3 s)\n", engine.wall);
    std::printf("  delivery CPU / segment  %8.3f ms  (goal < 1 ms; %.3f ms user, %.3f ms system)\n",
                engine.cpu / 360 * 1e3, engine.user / 360 * 1e3, (engine.cpu - engine.user) / 360 * 1e3);
    std::printf("  reference: bare PUTs    %8.3f s wall, %.3f ms CPU / segment\n", ref_wall, ref_cpu / 360 * 1e3);
    std::printf("  ratio engine / bare PUT %8.2f x wall, %.2f x CPU (the engine adds 2 API requests,\n"
                "                                    a SHA-256, file reads and deletes per segment)\n",
                engine.wall / ref_wall, engine.cpu / ref_cpu);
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
  std::printf("  %-12s %12s %16s\n", "recordings", "pass ms", "us / recording");
  std::vector<double> per_rec;
  for (int n : {100, 400, 1600}) {
    sarvo::testing::TempDir dir;
    fs::path root = dir.path() / "v3";
    for (int r = 0; r < n; ++r) write_recording(svc, root, fmt::format("b{}", r), 1, 3'200, "blocked");
    auto client = dl::DeliveryClient{svc.base_url(), "bench", dl::config::create_credential_lease(kToken),
                                     *http::make_http_client()};
    sarvo::audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
    dw::DeliveryPassMemory memory;
    (void)dw::delivery_engine_pass(root, client, disavowal, memory);  // warm the page cache
    auto t0 = Clock::now();
    const int reps = 5;
    for (int i = 0; i < reps; ++i) (void)dw::delivery_engine_pass(root, client, disavowal, memory);
    double ms = std::chrono::duration<double>(Clock::now() - t0).count() / reps * 1e3;
    per_rec.push_back(ms / n * 1e3);
    std::printf("  %-12d %12.3f %16.2f\n", n, ms, ms / n * 1e3);
  }
  std::printf("  per-recording cost, 1600 / 100: %.2f (1 = linear)\n", per_rec[2] / per_rec[0]);
  return 0;
}
