// Dictation: latency from the audio callback to the channel (native) and to the page's handler
// (real window under Xvfb), and what streaming costs per second of audio on each side.
//
// Native part: a fake microphone (48 kHz stereo float) receives 10 ms blocks at real-time pace;
// a channel records when each block's "pcm" message is handed over, and the capture thread's CPU
// time. References in the same run: the CPU time that encoding the same messages takes, as JSON
// text with the samples as numbers, and as the base64 text of the samples' bytes (what the shell
// writes for each message before the page sees it).
//
// Window part: the shipped program (build/sarvo-desktop) signed in, the user's "Dictate" pressed
// on a session's page, a private PulseAudio's microphone hearing marked audio: from each block's
// capture callback (a twin stream of the same backend in this process) to the interface's own
// handler of the block, median and 99th percentile, and the CPU of the program's process tree by
// process and thread while dictating, against the same page idle and against the JSON encoding
// of the same messages (see window_part).
//
//   bench_dictation [seconds of the window's measures, default 10]
// The service listens on 127.0.0.1:9000 (the development build's origin), in a network namespace
// of the bench's own where it may make one, else under the port's lock (support/fixed_port.h).
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "audio_v3/dictation/dictation.h"
#include "audio_v3/dictation/platform.h"
#include "platform/shell/channel_stream.h"
#include "platform/audio_input/fake_audio.h"
#include "probe/webview_probe.h"
#include "support/float_json.h"
#include "support/json.h"
#include "support/private_pulse.h"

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

using sarvo::bench::percentile;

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

// The CPU share of a core that encoding the messages as JSON text takes (the reference of the
// window part), or none when the capture did not start.
std::optional<double> native_part() {
  auto host = fake_microphone();
  ai::ScopedHost installed(host);
  auto slot = std::make_shared<sarvo::audio_v3::dictation::DictationSlot>();
  auto channel = std::make_shared<TimingChannel>();
  auto started = sarvo::audio_v3::dictation::dictation_start_blocking(*slot, "bench", std::nullopt, channel);
  if (!started) {
    std::printf("native: start failed: %s\n", started.error().c_str());
    return std::nullopt;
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
  return dump_cpu / audio_s;
}

// ---- window ----

constexpr int kMarkedBlocks = 16000;  // 160 s of marked audio at most (0.25 + n / 65536 stays below 0.5)

// Marked audio for the microphone, 48 kHz stereo float: 10 ms blocks, each silent but for its
// first frame, 0.25 + its sequence number / 65536 on both channels (exact in a float, and kept
// exact by the mono mix of two equal channels).
void write_marked_audio(const std::filesystem::path& file, int blocks) {
  std::ofstream out(file, std::ios::binary);
  std::vector<float> block(kFrames * 2, 0.0f);
  for (int seq = 0; seq < blocks; ++seq) {
    block[0] = block[1] = 0.25f + static_cast<float>(seq) / 65536.0f;
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(float)));
  }
}

double epoch_ms() {
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The program itself (build/sarvo-desktop, its embedded interface) in a real window under Xvfb,
// signed in against the development service, dictating into a session's notes from a private
// PulseAudio's microphone that hears marked audio. The moment each marked block is captured is
// read by a capture stream of the same platform backend, opened the same way on the same
// microphone in this process (its data callback stands for the program's); the moment the block
// reaches the interface's handler, by a probe evaluated in the page through WebKit's remote
// inspector (bench/probe/pcm_probe.js). The CPU of the program's process tree (its own, the web
// and network processes), by thread, while dictating, against the same page open idle before.
void window_part(int seconds, std::optional<double> json_share) {
  using namespace sarvo::testing;
  if (!have_program("Xvfb") || !have_program("dbus-daemon") || !have_program("pacat")) {
    std::printf("window: skipped (Xvfb, dbus-daemon or pacat missing)\n");
    return;
  }
  if (!std::filesystem::exists(ProgramWindow::executable())) {
    std::printf("window: skipped (%s is not built)\n", ProgramWindow::executable().c_str());
    return;
  }
  auto services = sarvo::bench::start_signed_in_services("dictation");
  if (!services) return;
  auto& service = services->service;
  PrivatePulse pulse;
  XSession session;
  int port = sarvo::bench::free_loopback_port();
  auto env = sarvo::bench::recording_window_env(*services, pulse.server(), port);
  auto log = session.home() / "inspector.log";

  auto token = service.sign_in("", "practitioner@sarvo.test");
  auto api = [&](const std::string& method, const std::string& path, const Json& body) {
    auto r = http_request(method, service.base_url() + path, body.dump(), "application/json", {"X-Session-Token: " + token});
    auto parsed = sarvo::parse_json(r.body.empty() ? "null" : r.body);
    return parsed ? *parsed : Json();
  };
  api("PATCH", "/api/accounts/me/", {{"dictation_mode", "deferred_raw"}});
  std::string patient = api("POST", "/api/patients/", {{"first_name", "Bench"}, {"last_name", "Mark"}}).value("uuid", "");
  std::string session_uuid = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient}}).value("uuid", "");
  if (session_uuid.empty()) {
    std::printf("window: the sample session was not made\n");
    return;
  }

  // The twin captures: each marked block's first arrival in each. Two, so that how far two
  // streams opened alike on the same microphone disagree shows the measure's own spread.
  std::vector<double> captured_ms(kMarkedBlocks, 0.0), second_ms(kMarkedBlocks, 0.0);
  auto device = pulse.host()->default_input_device();
  if (!device) {
    std::printf("window: no microphone\n");
    return;
  }
  auto config = device->default_input_config();
  if (!config) {
    std::printf("window: no microphone: %s\n", config.error().c_str());
    return;
  }
  const int channels = config->channels;
  auto open_twin = [&](std::vector<double>& stamps) -> ai::InputStreamPtr {
    auto stream = device->build_input_stream(
        {config->channels, config->sample_rate_hz, std::nullopt},
        ai::DataCallback<float>([&stamps, channels](std::span<const float> samples, std::size_t frames) {
          double now = epoch_ms();
          for (std::size_t f = 0; f < frames; ++f) {
            float v = samples[f * channels];
            if (v < 0.25f) continue;
            auto seq = static_cast<long>(std::lround((v - 0.25f) * 65536.0f));
            if (seq >= 0 && seq < kMarkedBlocks && stamps[seq] == 0.0) stamps[seq] = now;
          }
        }),
        [](const ai::StreamError&) {});
    if (!stream || !(*stream)->play()) return nullptr;
    return std::move(*stream);
  };
  auto twin = open_twin(captured_ms);
  auto second_twin = open_twin(second_ms);
  if (!twin || !second_twin) {
    std::printf("window: the twin captures did not start\n");
    return;
  }

  {
    ProgramWindow w(session, env, session.home() / "program-sign-in.log");
    if (!sarvo::bench::sign_in_through_form(w, port, "practitioner@sarvo.test", "sarvo-dev-password", log)) {
      std::printf("window: the sign-in did not come through\n%s\n", w.output().substr(0, 4000).c_str());
      return;
    }
    sarvo::bench::quit_and_wait(w);
  }
  ProgramWindow w(session, env, session.home() / "program.log");
  auto fail = [&](const char* what) {
    std::printf("window: %s\n%s\n", what, w.output().substr(0, 6000).c_str());
  };
  if (!sarvo::bench::open_session_page(w, port, session_uuid, log)) return fail("no session page");
  if (!sarvo::bench::inspector_eval(port, sarvo::bench::probe_script("pcm_probe.js"), log))
    return fail("the probe was not installed");
  auto cpu_over = [&](int s) {
    auto before = sarvo::bench::tree_cpu(w.pid());
    auto start = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(s));
    return sarvo::bench::cpu_rate(before, sarvo::bench::tree_cpu(w.pid()), duration<double>(steady_clock::now() - start).count());
  };
  std::this_thread::sleep_for(3s);  // the page settled, the inspector's work for the probe done
  auto idle = cpu_over(seconds);

  auto marked = session.home() / "marked.raw";
  // As long as it may take: on a busy machine each step through the inspector takes seconds.
  write_marked_audio(marked, kMarkedBlocks);
  ChildProcess player({"pacat", "--server", pulse.server(), "--device", PrivatePulse::kSink, "--raw", "--format=float32le",
                       "--rate=48000", "--channels=2", "--latency-msec=20", marked.string()},
                      {}, session.home() / "pacat.log");
  if (!sarvo::bench::click_element(w, port, "[data-testid=dictation-main]", log) ||
      !sarvo::bench::element_rect(port, "[data-testid=dictation-panel][data-status=recording]", log))
    return fail("the dictation did not start");
  std::this_thread::sleep_for(1s);
  (void)w.screenshot(session.home() / "dictating.png");
  if (!sarvo::bench::inspector_eval(port, "window.__benchPcm.start()", log)) return fail("the probe did not start");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto arrivals = sarvo::bench::inspector_eval(port, "window.__benchPcm.stop(), window.__benchPcm.take()", log);
  if (!arrivals || !arrivals->is_array()) return fail("the probe gave nothing");
  std::this_thread::sleep_for(1s);
  auto busy = cpu_over(seconds);
  // A dictation that ended on its own (its audio lost) leaves an idle page: the CPU would say nothing.
  auto status = sarvo::bench::inspector_eval(
      port, "document.querySelector('[data-testid=dictation-panel]')?.dataset.status ?? 'gone'", log);
  std::string status_text = status && status->is_string() ? status->get<std::string>() : "unknown";
  (void)sarvo::bench::click_element(w, port, "[data-testid=dictation-main]", log);
  std::this_thread::sleep_for(2s);
  sarvo::bench::quit_and_wait(w);
  player.kill(SIGTERM);
  twin.reset();
  second_twin.reset();
  std::vector<double> twin_spread_ms;
  for (int seq = 0; seq < kMarkedBlocks; ++seq)
    if (captured_ms[seq] > 0 && second_ms[seq] > 0) twin_spread_ms.push_back(std::abs(captured_ms[seq] - second_ms[seq]));

  std::vector<double> latency_ms;
  int unmatched = 0;
  for (const auto& a : *arrivals) {
    long seq = a[0].get<long>();
    if (seq < 0 || seq >= kMarkedBlocks || captured_ms[seq] == 0.0) {
      ++unmatched;
      continue;
    }
    // The earlier of the two twins: a twin's own lateness (this process waiting for a core) is
    // not the program's.
    double captured = second_ms[seq] > 0 ? std::min(captured_ms[seq], second_ms[seq]) : captured_ms[seq];
    latency_ms.push_back(a[1].get<double>() - captured);
  }
  auto idle_kinds = sarvo::bench::kind_shares(idle), busy_kinds = sarvo::bench::kind_shares(busy);
  double load[3] = {};
  (void)getloadavg(load, 3);
  std::printf("window: build/sarvo-desktop dictating into a session's notes, %d s timed then %d s of CPU; load (1 min) %.1f\n",
              seconds, seconds, load[0]);
  if (status_text != "recording")
    std::printf("window: the dictation was no longer recording at the end of the CPU's span (%s): its CPU is not the "
                "dictation's\n",
                status_text.c_str());
  std::printf("window: %zu marked blocks reached the interface's handler (%d not matched with a captured block)\n",
              latency_ms.size(), unmatched);
  std::printf("window: capture callback (the earlier twin) -> interface's handler: median %.2f ms, p99 %.2f ms, max %.2f ms "
              "(goal: p99 under 10 ms; the page's clock counts whole milliseconds)\n",
              percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0));
  std::printf("window: the two twin captures of the same blocks differ by: median %.2f ms, p99 %.2f ms (the spread of "
              "the measure itself)\n",
              percentile(twin_spread_ms, 0.5), percentile(twin_spread_ms, 0.99));
  auto share = [](const std::map<std::string, double>& k, const char* kind) { return k.at(kind) * 100; };
  std::printf("window: CPU while dictating, share of a core: all %.2f %% (program %.2f %%, web %.2f %%, network %.2f %%); "
              "the page open idle: all %.2f %% (program %.2f %%, web %.2f %%, network %.2f %%)\n",
              share(busy_kinds, "all"), share(busy_kinds, "ui"), share(busy_kinds, "web"), share(busy_kinds, "network"),
              share(idle_kinds, "all"), share(idle_kinds, "ui"), share(idle_kinds, "web"), share(idle_kinds, "network"));
  double beyond = busy_kinds.at("all") - idle_kinds.at("all");
  std::printf("window: beyond idle: all %.2f %%, program %.2f %%, web %.2f %%", beyond * 100,
              (busy_kinds.at("ui") - idle_kinds.at("ui")) * 100, (busy_kinds.at("web") - idle_kinds.at("web")) * 100);
  if (json_share) std::printf("; against the JSON text of the same messages (native): %.1f times", beyond / std::max(*json_share, 1e-6));
  std::printf("\n");
  std::printf("window: threads beyond idle: %s\n", sarvo::bench::describe_threads(busy, &idle).c_str());
}

}  // namespace

int main(int argc, char** argv) try {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds < 2 || seconds > 60) {
    std::fprintf(stderr, "usage: %s [seconds of the window's measures, 2 to 60, default 10]\n", argv[0]);
    return 2;
  }
  auto json_share = native_part();
  std::fflush(stdout);
  window_part(seconds, json_share);
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
