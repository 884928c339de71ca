// The recording page of the real program (build/sarvo-desktop, its embedded interface) under Xvfb,
// signed in with a real gnome-keyring against the local development service, recording from a
// private PulseAudio whose virtual microphone hears pink noise of a changing level, so that every
// level reply moves the meter:
//
//   - the meter's latency: from the arrival of each level reply in the page (the reply to the
//     interface's own "audio_v3_recorder_level" request) to the meter painted anew, that is, the
//     first change of the meter's pixels in the window as the X server holds them;
//   - the CPU of the whole tree (the program's own process, WebKit's web and network processes),
//     by process and by thread, while recording and with the same page open idle before;
//
// against the reference, in launches alternated with the program's: the bare WebKitGTK window
// (build/sarvo-webkit-reference --meter) with a page that moves one bar of the program's meter's
// size, asking its window for a level from the same microphone at the pace that the program's page
// asked for its own (both read in the program's launch before), drawn with the same compositing
// as the program chose, timed and measured the same way.
//
// The program is reached as a user reaches it: the sign-in form in a first launch (the keyring
// keeps the token), then in each launch the side bar's "Sessions", the session's row and the
// capture panel's "Start". The controls and the meter are found, and the page-side moments
// taken, through WebKit's remote inspector (bench/probe/inspector.mjs evaluating
// bench/probe/meter_probe.js in the page); the probe is quiet while the CPU is measured.
//
//   bench_capture_window [seconds per measure, default 10] [rounds, default 3]
// The service listens on 127.0.0.1:9000 (the development build's origin), in a network namespace
// of the bench's own where it may make one, else under the port's lock (support/fixed_port.h).
#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "probe/webview_probe.h"
#include "support/private_pulse.h"

using namespace std::chrono_literals;
using sarvo::Json;
using sarvo::testing::ProgramWindow;

namespace {

constexpr const char* kEmail = "practitioner@sarvo.test";
constexpr const char* kPassword = "sarvo-dev-password";
constexpr const char* kPanelMeter = "[data-testid=capture-panel] [data-testid=level-meter]";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct MeterTimes {
  std::vector<double> latency_ms;  // level reply to the meter's pixels changed
  int superseded = 0;              // meter changes without a paint of their own
  int replies = 0;
  sarvo::bench::Rect meter;
  Json calls;  // what the page asked for over the timed span, by address
};

// Times the meter `selector` of the window's page for `seconds`: the probe notes each change of
// the meter with the reply before it, while the meter's pixels are read here every millisecond.
std::optional<MeterTimes> time_meter(ProgramWindow& window, const sarvo::testing::XSession& session, int port,
                                     const std::string& selector, int seconds, const std::filesystem::path& log) {
  auto rect = sarvo::bench::element_rect(port, selector, log);
  if (!rect) return std::nullopt;
  sarvo::bench::RegionPixels region(session.display(), window.window(), *rect);
  if (!sarvo::bench::inspector_eval(port, "window.__benchMeter.start()", log)) return std::nullopt;
  std::vector<double> painted;
  auto last = region.digest();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto now = region.digest();
    if (now != last) painted.push_back(epoch_ms());
    last = now;
    std::this_thread::sleep_for(1ms);
  }
  auto taken = sarvo::bench::inspector_eval(port, "window.__benchMeter.stop(), window.__benchMeter.take()", log);
  if (!taken || !taken->contains("changes")) return std::nullopt;
  MeterTimes out;
  out.meter = *rect;
  out.replies = (*taken)["replies"].get<int>();
  out.calls = (*taken)["calls"];
  // One change for each reply: a page with more than one meter (the status bar's) changes them
  // all after the same reply.
  std::vector<std::pair<double, double>> changes;  // reply, change
  for (const auto& c : (*taken)["changes"]) {
    if (!changes.empty() && changes.back().first == c[0].get<double>()) changes.pop_back();
    changes.emplace_back(c[0].get<double>(), c[1].get<double>());
  }
  // Each time the meter's pixels changed, the user saw the last change made before it: from its
  // reply to then. (The page's clock counts whole milliseconds.) A change that was followed by
  // another before any paint, or that moved no pixel, has no paint of its own.
  std::size_t last_matched = changes.size();
  for (double p : painted) {
    auto after = std::upper_bound(changes.begin(), changes.end(), p + 1,
                                  [](double t, const std::pair<double, double>& c) { return t < c.second; });
    if (after == changes.begin()) continue;
    auto made = std::prev(after);
    if (p - made->second > 1000) continue;
    std::size_t index = static_cast<std::size_t>(made - changes.begin());
    if (index == last_matched) continue;  // a later repaint of the same level
    last_matched = index;
    out.latency_ms.push_back(p - made->first);
  }
  out.superseded = static_cast<int>(changes.size() - out.latency_ms.size());
  return out;
}

struct Share {
  sarvo::bench::TreeCpu rate;
  std::map<std::string, double> kinds;
};
Share cpu_over(int root, int seconds) {
  auto before = sarvo::bench::tree_cpu(root);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = sarvo::bench::tree_cpu(root);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Share out;
  out.rate = sarvo::bench::cpu_rate(before, after, wall);
  out.kinds = sarvo::bench::kind_shares(out.rate);
  return out;
}

std::string kinds_text(const std::map<std::string, double>& k) {
  char text[160];
  std::snprintf(text, sizeof text, "all %.2f %% (ui %.2f %%, web %.2f %%, network %.2f %%)", k.at("all") * 100,
                k.at("ui") * 100, k.at("web") * 100, k.at("network") * 100);
  return text;
}

struct Round {
  MeterTimes meter;
  Share idle, busy;
};

}  // namespace

int main(int argc, char** argv) try {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds < 2 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [seconds per measure, default 10] [rounds, default 3]\n", argv[0]);
    return 2;
  }
  for (const auto& needed : {ProgramWindow::executable(), sarvo::bench::reference_executable()})
    if (!std::filesystem::exists(needed)) {
      std::fprintf(stderr, "capture_window: %s is not built\n", needed.c_str());
      return 1;
    }
  if (!sarvo::testing::have_program("sox") || !sarvo::testing::have_program("paplay")) {
    std::fprintf(stderr, "capture_window: needs sox and paplay\n");
    return 1;
  }
  double load_start[3] = {};
  (void)getloadavg(load_start, 3);
  auto services = sarvo::bench::start_signed_in_services("capture_window");
  if (!services) return 1;
  auto& service = services->service;
  sarvo::testing::PrivatePulse pulse;
  sarvo::testing::XSession session;
  int port = sarvo::bench::free_loopback_port();
  auto env = sarvo::bench::recording_window_env(*services, pulse.server(), port);
  auto log = session.home() / "inspector.log";
  const std::string probe = sarvo::bench::probe_script("meter_probe.js");

  auto token = service.sign_in("", kEmail);
  auto api = [&](const std::string& method, const std::string& path, const Json& body) {
    auto r = sarvo::testing::http_request(method, service.base_url() + path, body.dump(), "application/json",
                                          {"X-Session-Token: " + token});
    auto parsed = sarvo::parse_json(r.body.empty() ? "null" : r.body);
    return parsed ? *parsed : Json();
  };
  std::string patient_uuid = api("POST", "/api/patients/", {{"first_name", "Bench"}, {"last_name", "Mark"}}).value("uuid", "");
  std::string session_uuid = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient_uuid}}).value("uuid", "");
  if (session_uuid.empty()) {
    std::fprintf(stderr, "capture_window: the sample session was not made\n");
    return 1;
  }

  // Pink noise whose level changes four times a second, played again whenever it has ended (a
  // busy machine makes the bench long).
  auto noise = session.home() / "noise.wav";
  sarvo::testing::ChildProcess({"sox", "-n", "-r", "48000", "-c", "2", noise.string(), "synth", "300", "pinknoise",
                                "tremolo", "4", "80", "vol", "0.4"},
                               {}, session.home() / "sox.log")
      .wait_for(60s);
  std::unique_ptr<sarvo::testing::ChildProcess> player;
  auto keep_playing = [&] {
    if (player && !player->wait_for(0ms)) return;
    player = std::make_unique<sarvo::testing::ChildProcess>(
        std::vector<std::string>{"paplay", "--server", pulse.server(), "--device", pulse.kSink, noise.string()},
        std::map<std::string, std::string>{}, session.home() / "paplay.log");
  };
  keep_playing();

  // The first launch signs in through the form; the keyring keeps the token for the others.
  {
    ProgramWindow w(session, env, session.home() / "program-sign-in.log");
    if (!sarvo::bench::sign_in_through_form(w, port, kEmail, kPassword, log)) {
      std::fprintf(stderr, "%s\n", w.output().c_str());
      return 1;
    }
    sarvo::bench::quit_and_wait(w);
  }

  std::vector<Round> program_rounds, reference_rounds;
  bool accelerated = false;
  for (int round = 0; round < rounds; ++round) {
    {
      ProgramWindow w(session, env, session.home() / ("program-" + std::to_string(round) + ".log"));
      if (!sarvo::bench::open_session_page(w, port, session_uuid, log) || !sarvo::bench::inspector_eval(port, probe, log)) {
        std::fprintf(stderr, "capture_window: round %d: no session page\n%s\n", round + 1, w.output().c_str());
        return 1;
      }
      accelerated = w.output().find("SARVO_DRAWING {\"accelerated_compositing\": true}") != std::string::npos;
      // The page settled, the inspector's work for the probe done.
      std::this_thread::sleep_for(3s);
      Round r;
      r.idle = cpu_over(w.pid(), seconds);
      // "Start" once the panel allows it (the microphone list has come).
      if (!sarvo::bench::click_element(w, port, "[data-testid=capture-start]:not([disabled])", log) ||
          !sarvo::bench::element_rect(port, kPanelMeter, log)) {
        auto panel = sarvo::bench::inspector_eval(
            port, "document.querySelector('[data-testid=capture-panel]')?.innerText ?? 'no capture panel'", log);
        std::fprintf(stderr, "capture_window: round %d: the recording did not start; the panel reads:\n%s\n%s\n", round + 1,
                     panel ? panel->dump().c_str() : "(nothing)", w.output().c_str());
        return 1;
      }
      std::this_thread::sleep_for(2s);
      keep_playing();
      auto meter = time_meter(w, session, port, kPanelMeter, seconds, log);
      if (!meter || meter->replies == 0) {
        std::fprintf(stderr, "capture_window: round %d: the meter was not timed\n%s\n", round + 1, w.output().c_str());
        return 1;
      }
      r.meter = *meter;
      std::this_thread::sleep_for(1s);  // the inspector's work for the probe done
      keep_playing();
      r.busy = cpu_over(w.pid(), seconds);
      if (round == 0) (void)w.screenshot(session.home() / "recording.png");
      (void)sarvo::bench::click_element(w, port, "[data-testid=capture-stop]", log);
      std::this_thread::sleep_for(3s);
      sarvo::bench::quit_and_wait(w);
      program_rounds.push_back(std::move(r));
    }
    {
      // The reference's bar: the program's meter's size, the pace of its level requests.
      const auto& first = program_rounds.front().meter;
      int interval_ms = std::max(1, static_cast<int>(seconds * 1000.0 / first.replies + 0.5));
      std::vector<std::string> command{sarvo::bench::reference_executable().string(), "--meter",
                                       std::to_string(interval_ms), std::to_string(first.meter.width),
                                       std::to_string(first.meter.height), accelerated ? "on" : "off"};
      ProgramWindow w(session, env, session.home() / ("reference-" + std::to_string(round) + ".log"), command);
      if (!w.wait_for_output("LOADED ", 60s) || !sarvo::bench::inspector_eval(port, probe, log)) {
        std::fprintf(stderr, "capture_window: round %d: the reference did not load\n%s\n", round + 1, w.output().c_str());
        return 1;
      }
      std::this_thread::sleep_for(2s);
      Round r;
      keep_playing();
      auto meter = time_meter(w, session, port, "[data-testid=level-meter]", seconds, log);
      if (!meter || meter->replies == 0) {
        std::fprintf(stderr, "capture_window: round %d: the reference meter was not timed\n%s\n", round + 1,
                     w.output().c_str());
        return 1;
      }
      r.meter = *meter;
      std::this_thread::sleep_for(1s);  // the inspector's work for the probe done
      keep_playing();
      r.busy = cpu_over(w.pid(), seconds);
      sarvo::bench::quit_and_wait(w);
      reference_rounds.push_back(std::move(r));
    }
  }
  player->kill(SIGTERM);

  auto all_latencies = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const auto& r : rs) v.insert(v.end(), r.meter.latency_ms.begin(), r.meter.latency_ms.end());
    return v;
  };
  auto median_kinds = [](const std::vector<Round>& rs, Share Round::*which) {
    std::map<std::string, double> out;
    for (const char* k : {"all", "ui", "web", "network"}) {
      std::vector<double> v;
      for (const auto& r : rs) v.push_back((r.*which).kinds.at(k));
      out[k] = sarvo::bench::spread(v).median;
    }
    return out;
  };
  auto totals = [](const std::vector<Round>& rs, int MeterTimes::*field) {
    int n = 0;
    for (const auto& r : rs) n += r.meter.*field;
    return n;
  };
  double load_end[3] = {};
  (void)getloadavg(load_end, 3);
  auto p = all_latencies(program_rounds), q = all_latencies(reference_rounds);
  const auto& m = program_rounds.front().meter;
  std::printf("capture_window: %d rounds of %d s each, program and reference alternated; load (1 min) %.1f at the start, "
              "%.1f at the end, %u cores\n",
              rounds, seconds, load_start[0], load_end[0], std::thread::hardware_concurrency());
  std::printf("capture_window: drawing %s accelerated compositing (the program's choice, the reference's too); the meter "
              "%dx%d px, %.1f level replies a second\n",
              accelerated ? "with" : "without", m.meter.width, m.meter.height, m.replies / double(seconds));
  std::string asked;
  for (const auto& [address, count] : m.calls.items())
    asked += fmt::format("{}{} {:.1f}/s", asked.empty() ? "" : ", ", address, count.get<double>() / seconds);
  std::printf("capture_window: the program's page asked, while recording (first round): %s\n", asked.c_str());
  std::printf("capture_window: program, level reply -> meter painted: median %.1f ms, p99 %.1f ms over %zu changes "
              "(%d changes without a paint of their own; goal: p99 under 50 ms)\n",
              sarvo::bench::percentile(p, 0.5), sarvo::bench::percentile(p, 0.99), p.size(),
              totals(program_rounds, &MeterTimes::superseded));
  std::printf("capture_window: reference, level reply -> bar painted: median %.1f ms, p99 %.1f ms over %zu changes "
              "(%d changes without a paint of their own)\n",
              sarvo::bench::percentile(q, 0.5), sarvo::bench::percentile(q, 0.99), q.size(),
              totals(reference_rounds, &MeterTimes::superseded));
  std::printf("capture_window: ratio program / reference: median %.2f, p99 %.2f\n",
              sarvo::bench::percentile(p, 0.5) / std::max(1e-3, sarvo::bench::percentile(q, 0.5)),
              sarvo::bench::percentile(p, 0.99) / std::max(1e-3, sarvo::bench::percentile(q, 0.99)));
  auto idle = median_kinds(program_rounds, &Round::idle);
  auto busy = median_kinds(program_rounds, &Round::busy);
  auto ref = median_kinds(reference_rounds, &Round::busy);
  std::printf("capture_window: CPU, share of a core (medians of the rounds):\n");
  std::printf("capture_window:   program, session page idle:  %s\n", kinds_text(idle).c_str());
  std::printf("capture_window:   program, recording:          %s (goal: under 5 %%)\n", kinds_text(busy).c_str());
  std::printf("capture_window:   reference, bare meter:       %s\n", kinds_text(ref).c_str());
  std::printf("capture_window: ratio recording / reference meter (all processes): %.2f; recording beyond the idle page: "
              "%.2f %%\n",
              busy.at("all") / std::max(1e-4, ref.at("all")), (busy.at("all") - idle.at("all")) * 100);
  std::printf("capture_window: program threads, session page idle (last round): %s\n",
              sarvo::bench::describe_threads(program_rounds.back().idle.rate).c_str());
  std::printf("capture_window: program threads while recording (last round): %s\n",
              sarvo::bench::describe_threads(program_rounds.back().busy.rate).c_str());
  std::printf("capture_window:   beyond the idle page: %s\n",
              sarvo::bench::describe_threads(program_rounds.back().busy.rate, &program_rounds.back().idle.rate).c_str());
  std::printf("capture_window: reference threads (last round): %s\n",
              sarvo::bench::describe_threads(reference_rounds.back().busy.rate).c_str());
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
