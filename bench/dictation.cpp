// Dictation: latency from the audio callback to the channel (native) and to the page's handler
// (real window under Xvfb), and what streaming costs per second of audio on each side.
//
// Native part: a fake microphone (48 kHz stereo float) receives 10 ms blocks at real-time pace;
// a channel records when each block's "pcm" message is handed over, and the capture thread's CPU
// time. References in the same run: the CPU time that encoding the same messages takes, as JSON
// text with the samples as numbers, and as the base64 text of the samples' bytes (what the shell
// writes for each message before the page sees it).
//
// Page part: the program itself (its own start-up, bridge and channel) runs with the same fake
// microphone in a real window; a page script starts a dictation and stamps each message's arrival
// in its handler. The cost per second of audio is the CPU time of the program's process and of its
// web processes while streaming, less the same processes' idle time over an equal span before,
// with each thread's share and how often it woke. It runs twice: with the channel's stream (what
// the interface uses) and with a plain channel, whose messages go to the page as scripts.
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "app/run.h"
#include "audio_v3/dictation/dictation.h"
#include "audio_v3/dictation/platform.h"
#include "config/shell_context.h"
#include "platform/shell/channel_stream.h"
#include "platform/audio_input/fake_audio.h"
#include "support/float_json.h"
#include "support/json.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

using namespace std::chrono;
namespace ai = sarvo::platform::audio_input;
using sarvo::Json;

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 480;  // 10 ms
constexpr int kBlocks = 1000;  // 10 s of audio

// The block of sequence number `seq`: its first frame carries seq / 65536 (exact in a float and
// in the shortest JSON text), the rest a quiet tone.
std::vector<float> block_for(int seq) {
  std::vector<float> block(kFrames * 2);
  for (int f = 0; f < kFrames; ++f) {
    float v = 0.1f * std::sin(2.0f * 3.14159265f * 440.0f * (seq * kFrames + f) / kRate);
    block[2 * f] = block[2 * f + 1] = v;
  }
  block[0] = block[1] = static_cast<float>(seq) / 65536.0f;
  return block;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::min<double>(v.size() - 1, std::ceil(p * v.size()) - 1));
  return v[at];
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::shared_ptr<ai::fake::FakeHost> fake_microphone() {
  auto host = std::make_shared<ai::fake::FakeHost>();
  ai::fake::FakeDeviceSpec spec;
  spec.endpoint = "mic";
  spec.default_config = {2, kRate, ai::SampleFormat::F32};
  host->add_device(spec);
  host->set_default("mic");
  return host;
}

// ---- native ----

class TimingChannel : public sarvo::platform::shell::ChannelSender {
 public:
  std::vector<steady_clock::time_point> sent_at = std::vector<steady_clock::time_point>(kBlocks);
  double first_cpu = -1, last_cpu = 0;
  std::atomic<int> received{0};
  bool send(const Json&) override { return true; }
  // Blocks that waited together come in one message: each one's first sample names it.
  bool send_samples(const Json&, std::string_view, std::span<const float> samples) override {
    auto now = steady_clock::now();
    double cpu = thread_cpu_s();
    if (first_cpu < 0) first_cpu = cpu;
    last_cpu = cpu;
    for (std::size_t at = 0; at < samples.size(); at += kFrames) {
      int seq = static_cast<int>(std::lround(samples[at] * 65536.0));
      if (seq >= 0 && seq < kBlocks) sent_at[seq] = now;
      received.fetch_add(1);
    }
    messages.fetch_add(1);
    return true;
  }
  std::atomic<int> messages{0};
  uint64_t id() const override { return 1; }
};

void native_part() {
  auto host = fake_microphone();
  ai::ScopedHost installed(host);
  auto slot = std::make_shared<sarvo::audio_v3::dictation::DictationSlot>();
  auto channel = std::make_shared<TimingChannel>();
  auto started = sarvo::audio_v3::dictation::dictation_start_blocking(*slot, "bench", std::nullopt, channel);
  if (!started) {
    std::printf("native: start failed: %s\n", started.error().c_str());
    return;
  }
  auto stream = host->wait_for_stream("mic", 2s);
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(block_for(i));
  std::vector<steady_clock::time_point> pushed_at(kBlocks);
  double callback_cpu = 0;
  auto begin = steady_clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    std::this_thread::sleep_until(begin + milliseconds(10) * i);
    pushed_at[i] = steady_clock::now();
    double c0 = thread_cpu_s();
    stream->push_f32(blocks[i]);
    callback_cpu += thread_cpu_s() - c0;
  }
  for (int i = 0; i < 200 && channel->received.load() < kBlocks; ++i) std::this_thread::sleep_for(5ms);
  auto stopped = sarvo::audio_v3::dictation::dictation_stop_blocking(*slot, "bench");
  (void)stopped;

  std::vector<double> latency_ms;
  for (int i = 0; i < kBlocks; ++i)
    if (channel->sent_at[i].time_since_epoch().count())
      latency_ms.push_back(duration<double, std::milli>(channel->sent_at[i] - pushed_at[i]).count());
  double audio_s = kBlocks * kFrames / double(kRate);
  double capture_cpu = channel->last_cpu - channel->first_cpu;
  // References: encoding the same messages, as JSON text (the samples as numbers) and as the
  // base64 text of the samples' bytes.
  std::vector<std::vector<float>> monos;
  std::vector<Json> messages;
  for (const auto& b : blocks) {
    std::vector<float> mono(kFrames);
    for (int f = 0; f < kFrames; ++f) mono[f] = (b[2 * f] + b[2 * f + 1]) / 2.0f;
    Json m = Json::object();
    m["type"] = "pcm";
    Json samples = Json::array();
    for (float x : mono) samples.push_back(sarvo::float32_json(x));
    m["samples"] = std::move(samples);
    m["sampleRate"] = kRate;
    m["level"] = sarvo::float32_json(sarvo::audio_v3::dictation::chunk_level(mono));
    messages.push_back(std::move(m));
    monos.push_back(std::move(mono));
  }
  double t0 = thread_cpu_s();
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.dump().size();
  double dump_cpu = thread_cpu_s() - t0;
  t0 = thread_cpu_s();
  std::size_t base64_bytes = 0;
  for (const auto& mono : monos) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(mono.data()), mono.size() * sizeof(float));
    base64_bytes += std::strlen(text);
    g_free(text);
  }
  double base64_cpu = thread_cpu_s() - t0;
  // And as the frames of the channel's stream, what the shell writes now.
  t0 = thread_cpu_s();
  std::size_t frame_bytes = 0;
  for (std::size_t i = 0; i < monos.size(); ++i) {
    Json m = Json::object();
    m["type"] = "pcm";
    m["samples"] = nullptr;
    m["sampleRate"] = kRate;
    m["level"] = sarvo::float32_json(sarvo::audio_v3::dictation::chunk_level(monos[i]));
    frame_bytes += sarvo::platform::shell::channel_frame(m, "samples", monos[i]).size();
  }
  double frame_cpu = thread_cpu_s() - t0;

  std::printf("native: %zu of %d blocks delivered (10 ms, 48 kHz stereo f32) in %d messages\n", latency_ms.size(),
              kBlocks, channel->messages.load());
  std::printf("native: callback -> channel send latency: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0));
  std::printf("native: capture thread %.2f ms CPU per audio second (%.3f%% of a core); callback %.3f ms "
              "per audio second\n",
              capture_cpu / audio_s * 1e3, capture_cpu / audio_s * 100, callback_cpu / audio_s * 1e3);
  std::printf("native: reference, JSON text of the same messages: %.2f ms CPU per audio second, "
              "%.0f KiB/s; capture thread / reference = %.2f\n",
              dump_cpu / audio_s * 1e3, bytes / audio_s / 1024, capture_cpu / std::max(dump_cpu, 1e-9));
  std::printf("native: reference, base64 text of the same samples: %.2f ms CPU per audio second, "
              "%.0f KiB/s; capture thread / reference = %.2f\n",
              base64_cpu / audio_s * 1e3, base64_bytes / audio_s / 1024, capture_cpu / std::max(base64_cpu, 1e-9));
  std::printf("native: reference, the same messages as the stream's frames: %.2f ms CPU per audio second, "
              "%.0f KiB/s; capture thread / reference = %.2f\n",
              frame_cpu / audio_s * 1e3, frame_bytes / audio_s / 1024, capture_cpu / std::max(frame_cpu, 1e-9));
}

// ---- page ----

double proc_cpu_s(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

std::vector<int> children_of(int root) { return sarvo::testing::descendant_pids(root); }

// Every thread of the program's process and of its web processes: CPU seconds and voluntary
// context switches (each one a wake-up after waiting), by "process/thread name".
Json threads_now() {
  Json out = Json::object();
  auto add = [&](int pid, const std::string& process) {
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string task = base + "/" + e->d_name;
      std::string name;
      std::getline(std::ifstream(task + "/comm"), name);
      double cpu = 0;
      std::ifstream stat(task + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
      }
      cpu = double(utime + stime) / sysconf(_SC_CLK_TCK);
      long switches = 0;
      std::ifstream status(task + "/status");
      for (std::string l; std::getline(status, l);)
        if (l.starts_with("voluntary_ctxt_switches:")) switches = std::atol(l.c_str() + 24);
      auto& slot = out[process + "/" + name];
      if (slot.is_null()) slot = Json{{"cpu", 0.0}, {"wakeups", 0}};
      slot["cpu"] = slot["cpu"].get<double>() + cpu;
      slot["wakeups"] = slot["wakeups"].get<long>() + switches;
    }
    closedir(dir);
  };
  add(getpid(), "program");
  for (int pid : sarvo::testing::descendant_pids(getpid())) {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    if (comm.starts_with("WebKitWebProces")) add(pid, "web");
  }
  return out;
}

// b - a for each thread, per second of `seconds`.
Json threads_rate(const Json& a, const Json& b, double seconds) {
  Json out = Json::object();
  for (auto it = b.begin(); it != b.end(); ++it) {
    double cpu = it.value()["cpu"].get<double>();
    long wakeups = it.value()["wakeups"].get<long>();
    if (a.contains(it.key())) {
      cpu -= a[it.key()]["cpu"].get<double>();
      wakeups -= a[it.key()]["wakeups"].get<long>();
    }
    out[it.key()] = Json{{"cpu", cpu / seconds}, {"wakeups", wakeups / seconds}};
  }
  return out;
}

struct CpuSplit {
  double own = 0, web = 0;
};
CpuSplit cpu_now() {
  CpuSplit c;
  c.own = proc_cpu_s(getpid());
  for (int pid : children_of(getpid())) c.web += proc_cpu_s(pid);
  return c;
}

const char* kPage = R"JS(
const S = window.__SARVO_SHELL__;
async function invoke(cmd, args) {
  const r = await fetch(S.ipcBase + encodeURIComponent(cmd), {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(args ?? {})});
  return r.json();
}
const N = Number(new URLSearchParams(location.search).get("n") || 1000);
const arrivals = [];
let done;
const finished = new Promise((r) => (done = r));
S._channels.set(9, (m) => {
  if (m.type === "error") console.log("BENCH_ERROR " + m.code);
  if (m.type !== "pcm") return;
  const at = performance.timeOrigin + performance.now();
  // Blocks that waited together share a message: each one's first sample names it.
  for (let i = 0; i < m.samples.length; i += 480) {
    const seq = Math.round(m.samples[i] * 65536);
    if (seq >= N) { done(); return; }
    arrivals.push([seq, at]);
  }
});
await new Promise((r) => setTimeout(r, 3500));  // the idle span the bench measures first
if (new URLSearchParams(location.search).get("stream") !== "0") await S._openChannelStream(9);
await invoke("dictation_start", {captureId: "bench", onPcm: "__CHANNEL__:9"});
await Promise.race([finished, new Promise((r) => setTimeout(r, 60000))]);
await invoke("dictation_stop", {captureId: "bench"});
console.log("BENCH " + JSON.stringify(arrivals));
await invoke("plugin:process|exit", {code: 0});
)JS";

// The child: the program with the fake microphone, and a thread that feeds it.
[[noreturn]] void page_child(const std::string& pages, const std::string& stamps_path) {
  auto host = fake_microphone();
  ai::install_host(host);
  static std::atomic<bool> loaded{false};
  std::thread feeder([host, stamps_path] {
    while (!loaded.load()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    auto idle0 = cpu_now();
    auto idle_threads0 = threads_now();
    std::this_thread::sleep_for(2s);
    auto idle1 = cpu_now();
    auto idle_threads1 = threads_now();
    auto stream = host->wait_for_stream("mic", 30s);
    if (!stream) std::_Exit(3);
    std::vector<std::vector<float>> blocks;
    for (int i = 0; i <= kBlocks; ++i) blocks.push_back(block_for(i));
    std::vector<int64_t> pushed_us(kBlocks);
    auto busy0 = cpu_now();
    auto busy_threads0 = threads_now();
    auto begin = steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      std::this_thread::sleep_until(begin + milliseconds(10) * i);
      pushed_us[i] = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
      stream->push_f32(blocks[i]);
    }
    std::this_thread::sleep_until(begin + milliseconds(10) * kBlocks);
    auto busy1 = cpu_now();
    auto busy_threads1 = threads_now();
    double busy_s = duration<double>(steady_clock::now() - begin).count();
    Json out{{"pushed_us", pushed_us},
             {"threads", {{"idle", threads_rate(idle_threads0, idle_threads1, 2.0)},
                          {"busy", threads_rate(busy_threads0, busy_threads1, busy_s)}}},
             {"idle", {{"own", idle1.own - idle0.own}, {"web", idle1.web - idle0.web}, {"seconds", 2.0}}},
             {"busy", {{"own", busy1.own - busy0.own}, {"web", busy1.web - busy0.web}, {"seconds", busy_s}}}};
    std::ofstream(stamps_path) << out.dump();
    stream->push_f32(blocks[kBlocks]);  // the page's signal to stop
  });
  feeder.detach();
  sarvo::app::run_with_context([pages] {
    auto config = sarvo::config::shell_config();
    config.serve_asset = [pages](std::string_view uri) {
      sarvo::platform::shell::AssetReply reply;
      std::string path(uri.substr(uri.find("://") + 3));
      path = path.substr(path.find('/'));
      if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
      if (path == "/") path = "/index.html";
      std::ifstream in(pages + path, std::ios::binary);
      if (!in) {
        reply.status = 404;
        reply.content_type = "text/plain";
        return reply;
      }
      reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      reply.content_type = path.ends_with(".html") ? "text/html" : "text/javascript";
      if (path.ends_with(".html"))
        reply.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self' ipc://localhost";
      return reply;
    };
    if (const char* start = std::getenv("SARVO_HARNESS_START_PATH"); start && start[0] == '/')
      config.window.start_path = start;
    config.on_page_loaded = [] { loaded.store(true); };
    return config;
  });
}

void page_part(const char* self, bool streamed) {
  using namespace sarvo::testing;
  if (!have_program("Xvfb") || !have_program("dbus-daemon")) {
    std::printf("page: skipped (Xvfb or dbus-daemon missing)\n");
    return;
  }
  XSession session;
  TempDir dir;
  std::ofstream(dir.path() / "index.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
         "<script type=\"module\" src=\"/bench.js\"></script></head><body>bench</body></html>";
  std::ofstream(dir.path() / "bench.js") << kPage;
  auto stamps = dir.path() / "stamps.json";
  auto env = session.env();
  env["SARVO_WEB_CONSOLE"] = "1";
  if (!streamed) env["SARVO_HARNESS_START_PATH"] = "/?stream=0";
  ChildProcess child({self, "--page-child", dir.path().string(), stamps.string()}, env,
                     dir.path() / "child.log");
  auto status = child.wait_for(120s);
  auto output = child.output();
  auto pos = output.rfind("BENCH ");
  std::ifstream stamps_in(stamps);
  std::stringstream stamps_text;
  stamps_text << stamps_in.rdbuf();
  auto pushed = sarvo::parse_json(stamps_text.str());
  if (!status || pos == std::string::npos || !pushed) {
    std::printf("page: no result (status %d)\n%s\n", status ? *status : -1, output.substr(0, 4000).c_str());
    return;
  }
  auto end = output.find('\n', pos);
  auto arrivals = sarvo::parse_json(output.substr(pos + 6, end - pos - 6));
  if (!arrivals) {
    std::printf("page: unreadable result\n");
    return;
  }
  const auto& push_us = (*pushed)["pushed_us"];
  std::vector<double> latency_ms;
  for (const auto& a : *arrivals) {
    int seq = a[0].get<int>();
    if (seq < 0 || seq >= static_cast<int>(push_us.size())) continue;
    latency_ms.push_back(a[1].get<double>() - push_us[seq].get<double>() / 1000.0);
  }
  const auto& idle = (*pushed)["idle"];
  const auto& busy = (*pushed)["busy"];
  double audio_s = kBlocks * kFrames / double(kRate);
  double busy_s = busy["seconds"].get<double>();
  double scale = busy_s / idle["seconds"].get<double>();
  double own = busy["own"].get<double>() - idle["own"].get<double>() * scale;
  double web = busy["web"].get<double>() - idle["web"].get<double>() * scale;
  const char* how = streamed ? "page (the channel's stream)" : "page (a script per message)";
  std::printf("%s: %zu of %d blocks reached the page's handler\n", how, latency_ms.size(), kBlocks);
  for (auto at = output.find("BENCH_ERROR "); at != std::string::npos; at = output.find("BENCH_ERROR ", at + 1))
    std::printf("%s: the capture ended with %s\n", how, output.substr(at + 12, output.find('\n', at) - at - 12).c_str());
  std::printf("%s: callback -> page handler latency: median %.2f ms, p99 %.2f ms, max %.2f ms "
              "(goal: p99 under 10 ms; the page's clock has about 1 ms resolution)\n",
              how, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0));
  std::printf("%s: CPU per audio second beyond idle: program process %.1f ms (%.2f%% of a core), "
              "web processes %.1f ms (%.2f%% of a core)\n",
              how, own / audio_s * 1e3, own / audio_s * 100, web / audio_s * 1e3, web / audio_s * 100);
  std::printf("%s: idle reference over %.1f s: program %.1f ms, web %.1f ms per second\n", how,
              idle["seconds"].get<double>(), idle["own"].get<double>() / idle["seconds"].get<double>() * 1e3,
              idle["web"].get<double>() / idle["seconds"].get<double>() * 1e3);
  // Each thread while streaming, beyond its idle rate: its share of a core and its wake-ups.
  const auto& threads = (*pushed)["threads"];
  std::vector<std::tuple<double, double, std::string>> rows;
  for (auto it = threads["busy"].begin(); it != threads["busy"].end(); ++it) {
    double cpu = it.value()["cpu"].get<double>(), wakeups = it.value()["wakeups"].get<double>();
    if (threads["idle"].contains(it.key())) {
      cpu -= threads["idle"][it.key()]["cpu"].get<double>();
      wakeups -= threads["idle"][it.key()]["wakeups"].get<double>();
    }
    if (cpu >= 0.001 || wakeups >= 5) rows.emplace_back(cpu, wakeups, it.key());
  }
  std::sort(rows.rbegin(), rows.rend());
  std::string line;
  for (const auto& [cpu, wakeups, name] : rows)
    line += fmt::format("{}{} {:.1f} % ({:.0f} wake-ups/s)", line.empty() ? "" : ", ", name, cpu * 100, wakeups);
  std::printf("%s: threads beyond idle: %s\n", how, line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--page-child") == 0) page_child(argv[2], argv[3]);
  native_part();
  std::fflush(stdout);
  page_part(argv[0], true);
  std::fflush(stdout);
  page_part(argv[0], false);
  return 0;
}
