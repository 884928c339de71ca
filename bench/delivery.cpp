// Delivery against the local development service on 127.0.0.1.
//
//  1. Hours of audio (360 segments of 10 s an hour, 320,000 bytes of PCM each) delivered by passes
//     of the delivery engine: wall time, and CPU time of this process per segment (the service runs
//     in its own process). Reference in the same run, in turns with the engine (which of the two
//     goes first alternates from round to round): the same segment files (hard links to the
//     engine's) read from the store and their PCM sent by the bare HTTP client (one PUT per
//     segment, nothing else), so the ratio shows what the engine adds. The service's CPU time is
//     read beside this process's, and the engine's wall time is split by request kind (its HTTP
//     client timed around each send) and what is left between the requests. The segments are
//     written to disk and read from there one at a time: no run holds more than a segment in
//     memory.
//  2. How a pass's cost grows: full delivery of N recordings x S segments, and an idle pass over
//     N stored recordings that need nothing (blocked), per item, in wall time and in this process's
//     CPU time (a loaded machine preempts a long pass more often than a short one, so wall time
//     alone grows faster than the work). The idle passes over the three stores go in turns, so a
//     change of the machine's load reaches all three alike. Linear growth shows as a flat cost per
//     item.
//
// Goal: at most twice the bare uploads, a flat cost per recording.
//
//   bench_delivery [hours, default 1] [rounds, default 3]
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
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
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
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

// The development service's process: the child of this thread that runs node.
pid_t service_pid() {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", ::getpid()));
  for (pid_t pid = 0; children >> pid;) {
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    if (comm >> name && name == "node") return pid;
  }
  throw std::runtime_error("the development service's process was not found");
}

// A process's /proc/<pid>/stat fields after its name: field N of the file at [N - 3].
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// A process's user and system CPU time (fields 14 and 15; the service runs in its own process).
double process_cpu_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process's minor page faults (field 10).
long process_faults_of(pid_t pid) {
  auto fields = stat_fields(pid);
  return fields.size() < 8 ? 0 : std::atol(fields[7].c_str());
}

// The real HTTP client, each send timed and counted by the kind of request: the address's last
// path part before its query ("upload-url", "complete", ...; "__upload" for the presigned PUT).
class TimedClient final : public http::Client {
 public:
  explicit TimedClient(std::shared_ptr<http::Client> inner) : inner_(std::move(inner)) {}
  std::expected<http::Response, http::Error> send(const http::Request& request) override {
    auto t0 = Clock::now();
    auto out = inner_->send(request);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard lock(mutex_);
    auto& k = kinds_[kind_of(request.url)];
    ++k.count;
    k.seconds += took;
    return out;
  }
  struct Kind {
    std::size_t count = 0;
    double seconds = 0;
  };
  std::map<std::string, Kind> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  static std::string kind_of(std::string_view url) {
    url = url.substr(0, url.find('?'));
    if (url.find("/__upload/") != std::string_view::npos) return "PUT";
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url.substr(url.rfind('/') + 1));
  }
  std::shared_ptr<http::Client> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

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
  double wall = 0, cpu = 0, user = 0, service_cpu = 0;
  long faults = 0, service_faults = 0;
  int passes = 0;
  std::map<std::string, TimedClient::Kind> requests;
};

// Passes until the store is empty.
Run deliver(sarvo::testing::DevService& svc, const fs::path& root) {
  auto timed = std::make_shared<TimedClient>(*http::make_http_client());
  auto client = dl::DeliveryClient{svc.base_url(), "bench", dl::config::create_credential_lease(kToken), timed};
  sarvo::audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
  dw::DeliveryPassMemory memory;
  Run r;
  long faults0 = minor_faults();
  long service_faults0 = process_faults_of(service_pid());
  double service0 = process_cpu_of(service_pid());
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
  r.service_cpu = process_cpu_of(service_pid()) - service0;
  r.requests = timed->kinds();
  r.faults = minor_faults() - faults0;
  r.service_faults = process_faults_of(service_pid()) - service_faults0;
  return r;
}

// The reference: every segment file of the recording read as the engine reads it (its PCM into
// the buffer the last one went out from) and its PCM sent in one bare PUT.
Run bare_uploads(sarvo::testing::DevService& svc, const fs::path& folder, std::size_t segments) {
  auto client = std::make_shared<TimedClient>(*http::make_http_client());
  Run r;
  long faults0 = minor_faults();
  long service_faults0 = process_faults_of(service_pid());
  double service0 = process_cpu_of(service_pid());
  double cpu0 = cpu_seconds();
  double user0 = user_seconds();
  auto t0 = Clock::now();
  http::Request request{"PUT", svc.base_url() + "/__echo/any", {{"content-type", "audio/L16"}}, std::string()};
  for (std::size_t i = 0; i < segments; ++i) {
    auto file = store::v3_read_segment_after_header(folder, i, 44, *request.body);
    if (!file) throw std::runtime_error(file.error());
    auto sent = client->send(request);
    if (!sent || sent->status != 200) throw std::runtime_error("reference upload failed");
  }
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.user = user_seconds() - user0;
  r.service_cpu = process_cpu_of(service_pid()) - service0;
  r.requests = client->kinds();
  r.faults = minor_faults() - faults0;
  r.service_faults = process_faults_of(service_pid()) - service_faults0;
  return r;
}

// The reference's own copy of a recording's segment files: hard links, so the engine's deletes
// leave them and no byte is copied.
void link_segments(const fs::path& from, const fs::path& to, std::size_t segments) {
  fs::create_directories(to);
  for (std::size_t i = 0; i < segments; ++i)
    fs::create_hard_link(from / store::v3_segment_file_name(i), to / store::v3_segment_file_name(i));
}

// Segments of one block of the warm-up before each side of a round: a tenth of an hour.
constexpr std::size_t kWarmUpSegments = 36;
constexpr int kMaxWarmUpBlocks = 12;

// The warm-up before each side of a round: blocks of the same number of segments delivered by the
// engine and sent in bare uploads, in that order, from a store of their own, until a block no
// longer grows the service (under a page fault a segment: its JavaScript heap and its allocator's
// heap have reached the size that this traffic keeps them at). A service that still grows faults
// in fresh pages all along the side that comes first, which then pays for the growth alone.
// Nothing of it is measured. Returns the blocks it took.
int warm_service(sarvo::testing::DevService& svc, const fs::path& dir, const std::string& id) {
  int blocks = 0;
  while (blocks < kMaxWarmUpBlocks) {
    std::string block = fmt::format("{}_{}", id, blocks++);
    fs::path root = dir / "v3";
    write_recording(svc, root, block, kWarmUpSegments, 320'000);
    fs::path reference = dir / "reference" / block;
    link_segments(root / block, reference, kWarmUpSegments);
    long faults0 = process_faults_of(service_pid());
    (void)deliver(svc, root);
    (void)bare_uploads(svc, reference, kWarmUpSegments);
    long grown = process_faults_of(service_pid()) - faults0;
    fs::remove_all(dir);
    if (grown < static_cast<long>(2 * kWarmUpSegments)) break;
  }
  return blocks;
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

int main(int argc, char** argv) try {
  // The program's own allocator setting (app/run.cpp): blocks of 256 KiB and more are mapped and
  // given back when freed. Left to glibc's sliding bound instead, the blocks that one run freed
  // decide whether the next run's segment buffers come from the heap or are mapped afresh (each
  // page faulted in again): bare uploads after a delivery cost ten times their CPU.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  double hours = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  sarvo::testing::DevService svc;
  svc.sign_in(kToken);

  // ---- 1. hours of audio ----
  {
    const auto segments = static_cast<std::size_t>(std::lround(hours * 360));
    std::printf("%.2f h of audio: %zu segments, %.1f MB of PCM, %d rounds of bare uploads and delivery, which first "
                "alternating; before each side the same warm-up (blocks of %zu segments delivered, then as many bare uploads, until a block grows the service no more)\n",
                hours, segments, segments * 0.32, rounds, kWarmUpSegments);
    std::printf("  %-6s %-8s %10s %12s %12s %12s %12s %8s %8s %10s\n", "round", "first", "bare s", "bare ms/seg",
                "engine s", "engine ms/seg", "CPU ms/seg", "wall x", "CPU x", "service x");
    std::vector<double> wall_ratio, cpu_ratio, service_ratio, engine_cpu, engine_wall, bare_cpu, bare_service,
        engine_service;
    std::map<std::string, std::vector<double>> request_ms;  // per segment, by kind
    std::vector<int> warm_blocks;
    std::vector<double> between_ms, bare_put_ms, engine_faults, bare_faults, engine_service_faults,
        bare_service_faults;
    for (int round = 0; round < rounds; ++round) {
      sarvo::testing::TempDir dir;
      fs::path root = dir.path() / "v3";
      std::string id = fmt::format("hour{}", round);
      write_recording(svc, root, id, segments, 320'000);
      fs::path reference = dir.path() / "reference" / id;
      link_segments(root / id, reference, segments);
      const bool bare_first = round % 2 == 0;
      // Each side starts from the same service: warmed by the same uploads of both kinds just
      // before it, so that neither meets a cold service (its code not yet compiled, its heap not
      // yet grown) or only the other side's requests.
      int warm_ups = 0;
      auto warm = [&] {
        warm_blocks.push_back(warm_service(svc, dir.path() / "warm", fmt::format("warm{}_{}", round, warm_ups++)));
      };
      Run bare, engine;
      if (bare_first) {
        warm();
        bare = bare_uploads(svc, reference, segments);
        warm();
        engine = deliver(svc, root);
      } else {
        warm();
        engine = deliver(svc, root);
        warm();
        bare = bare_uploads(svc, reference, segments);
      }
      double n = static_cast<double>(segments);
      double requests_s = 0;
      for (const auto& [kind, k] : engine.requests) {
        requests_s += k.seconds;
        request_ms[kind].push_back(k.seconds / n * 1e3);
      }
      between_ms.push_back((engine.wall - requests_s) / n * 1e3);
      bare_put_ms.push_back(bare.requests["any"].seconds / n * 1e3);
      std::printf("  %-6d %-8s %10.3f %12.3f %12.3f %12.3f %12.3f %8.2f %8.2f %10.2f   (%d passes)\n", round,
                  bare_first ? "bare" : "engine", bare.wall, bare.wall / n * 1e3, engine.wall, engine.wall / n * 1e3,
                  engine.cpu / n * 1e3, engine.wall / bare.wall, engine.cpu / bare.cpu,
                  engine.service_cpu / bare.service_cpu, engine.passes);
      std::fflush(stdout);
      wall_ratio.push_back(engine.wall / bare.wall);
      cpu_ratio.push_back(engine.cpu / bare.cpu);
      service_ratio.push_back(engine.service_cpu / bare.service_cpu);
      engine_cpu.push_back(engine.cpu / n * 1e3);
      engine_wall.push_back(engine.wall);
      bare_cpu.push_back(bare.cpu / n * 1e3);
      bare_service.push_back(bare.service_cpu / n * 1e3);
      engine_service.push_back(engine.service_cpu / n * 1e3);
      engine_faults.push_back(static_cast<double>(engine.faults) / n);
      bare_faults.push_back(static_cast<double>(bare.faults) / n);
      engine_service_faults.push_back(static_cast<double>(engine.service_faults) / n);
      bare_service_faults.push_back(static_cast<double>(bare.service_faults) / n);
    }
    std::printf("  median: delivery %.3f s, %.3f ms CPU / segment (bare %.3f); the service %.3f ms CPU / segment "
                "(bare %.3f); %.2f x the bare uploads' wall time, %.2f x their CPU, the service %.2f x (goal at "
                "most 2 x wall)\n",
                median(engine_wall), median(engine_cpu), median(bare_cpu), median(engine_service),
                median(bare_service), median(wall_ratio), median(cpu_ratio), median(service_ratio));
    std::printf("  the engine's wall time per segment, median ms:");
    for (const auto& [kind, v] : request_ms) std::printf(" %s %.3f,", kind.c_str(), median(v));
    std::printf(" between the requests %.3f; the bare PUT %.3f\n", median(between_ms), median(bare_put_ms));
    std::printf("  page faults per segment, median: this process %.1f (bare %.1f), the service %.1f (bare %.1f)\n",
                median(engine_faults), median(bare_faults), median(engine_service_faults),
                median(bare_service_faults));
    std::printf("  warm-up blocks before each side, in order:");
    for (int b : warm_blocks) std::printf(" %d", b);
    std::printf("\n");
    std::printf("  (the engine adds 2 API requests, a SHA-256, and a delete per segment)\n");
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
  std::printf("  %-12s %12s %16s %20s   (median of 15 passes each, in turns)\n", "recordings", "pass ms", "us / recording",
              "CPU us / recording");
  std::vector<double> per_rec, cpu_per_rec;
  struct IdleStore {
    int n = 0;
    sarvo::testing::TempDir dir;
    fs::path root;
    dl::DeliveryClient client;
    sarvo::audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
    dw::DeliveryPassMemory memory;
    std::vector<double> wall_ms, cpu_ms;
  };
  std::vector<std::unique_ptr<IdleStore>> stores;
  for (int n : {100, 400, 1600}) {
    auto st = std::make_unique<IdleStore>();
    st->n = n;
    st->client = dl::DeliveryClient{svc.base_url(), "bench", dl::config::create_credential_lease(kToken),
                                    *http::make_http_client()};
    st->root = st->dir.path() / "v3";
    for (int r = 0; r < n; ++r) write_recording(svc, st->root, fmt::format("b{}", r), 1, 3'200, "blocked");
    auto warm = dw::delivery_engine_pass(st->root, st->client, st->disavowal, st->memory);  // warm the page cache
    if (!warm) throw std::runtime_error(warm.error());
    if (warm->scanned_recording_count != static_cast<uint64_t>(n))
      throw std::runtime_error(fmt::format("the idle pass scanned {} recordings of {}", warm->scanned_recording_count, n));
    stores.push_back(std::move(st));
  }
  constexpr int kIdleTurns = 15;
  for (int turn = 0; turn < kIdleTurns; ++turn) {
    for (auto& st : stores) {
      double cpu0 = process_cpu_seconds();
      auto t0 = Clock::now();
      (void)dw::delivery_engine_pass(st->root, st->client, st->disavowal, st->memory);
      st->wall_ms.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e3);
      st->cpu_ms.push_back((process_cpu_seconds() - cpu0) * 1e3);
    }
  }
  for (auto& st : stores) {
    int n = st->n;
    double ms = median(st->wall_ms);
    double cpu_ms = median(st->cpu_ms);
    auto left = store::v3_list_recordings(st->root);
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
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
