// Large request bodies through the real bridge in the real window (the shell harness with a page
// of the bench's own, everything else the program's): how long a small call waits when it is
// sent 100 ms after a 50 MiB body, against the same small call alone in the same run; and the
// peak resident memory that the program's own process (WebKit's UI process) gains while it takes
// a 120 MB body, against the body's size.
//
//   bench_large_bodies [rounds, default 5] [harness executable, default this build's]
//
// The 120 MB bodies: one JSON text holding one long string, one holding an array of byte values in
// an argument that the command does not read, and a stored segment of the older recording store
// with its bytes as such an array (`recording_audio_storage_put_segment`, whose reader takes them
// straight into bytes), which the command writes to the store.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe/webview_probe.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

using namespace sarvo::bench;
using namespace std::chrono_literals;

namespace {

// A script with one placeholder, ROUNDS, which main replaces before the page is written. The page
// reports by console lines of a tag and a JSON value, and stops at go- and next- files until the
// bench creates them, so both sides move in step. The subtractions of 10 allow for the characters
// around the padding, so the first body is exactly 50 MiB. Each round sends a fresh copy of it,
// and "alone" is the sixth of ten sorted times. For the segment, slice(0, -2) takes off the two
// closing braces so that the bytes land inside the segment object.
const char* kPage = R"JS(
const log = (tag, value) => console.log(tag + " " + JSON.stringify(value));
const base = window.__SARVO_SHELL__.ipcBase;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rounds = ROUNDS;
// The way the interface sends (the bridge script's own sender); a build without one, plain fetch.
const shell = window.__SARVO_SHELL__;
const call = (command, body) => (shell._send
    ? shell._send(command, {"Content-Type": "application/json"}, body)
    : fetch(base + encodeURIComponent(command), {method: "POST", headers: {"Content-Type": "application/json"}, body}))
    .then((r) => r.text());
const small = async () => {
  const t0 = performance.now();
  await call("audio_v3_recorder_level", "{}");
  return performance.now() - t0;
};
const waitFor = async (path) => {  // the bench answers with a file of the page's folder
  while (!(await fetch("/" + path).then((r) => r.ok, () => false))) await sleep(50);
};
try {
  for (let i = 0; i < 20; ++i) await small();  // warm
  const fifty = new TextEncoder().encode(JSON.stringify({pad: "p".repeat(50 * 1024 * 1024 - 10)}));
  for (let round = 0; round < rounds; ++round) {
    const alone = [];
    for (let i = 0; i < 10; ++i) alone.push(await small());
    alone.sort((a, b) => a - b);
    const large = call("audio_v3_recorder_level", fifty.buffer.slice(0));
    const t0 = performance.now();
    await sleep(100);
    const behind = await small();
    const largeDone = await large.then(() => performance.now() - t0);
    log("DELAY", {round, alone: alone[5], behind, large: largeDone, bytes: fifty.length});
  }
  for (const shape of ["string", "numbers", "segment"]) {
    let body;
    let command = "audio_v3_recorder_level";
    if (shape === "string") {
      body = new TextEncoder().encode(JSON.stringify({pad: "p".repeat(120e6 - 10)}));
    } else if (shape === "segment") {
      command = "recording_audio_storage_put_segment";
      const chunk = Array.from({length: 100000}, (_, i) => i % 256).join(",");
      const chunks = Math.floor(120e6 / (chunk.length + 1));
      const uuid = "0b0d1e5a-0000-4000-8000-000000000001";
      const parts = [JSON.stringify({segment: {id: uuid + ":000000", sessionUuid: "5e55", recordingUuid: uuid,
        segment_index: 0, byte_size: chunks * 100000, duration_ms: 1, checksum_sha256: "0".repeat(64),
        createdAt: "c"}}).slice(0, -2) + ',"bytes":['];
      for (let i = 0; i < chunks; ++i) parts.push(chunk, i + 1 < chunks ? "," : "");
      parts.push("]}}");
      body = new TextEncoder().encode(parts.join(""));
    } else {
      const parts = ['{"pad":['];
      const chunk = Array.from({length: 100000}, (_, i) => i % 256).join(",");
      let size = 8;
      while (size < 120e6 - chunk.length) { parts.push(chunk, ","); size += chunk.length + 1; }
      parts.push("0]}");
      body = new TextEncoder().encode(parts.join(""));
    }
    log("MEMORY_START", {shape, bytes: body.length});
    await waitFor("go-" + shape);
    const reply = await call(command, body.buffer);
    body = null;
    log("MEMORY_DONE", {shape, reply: reply.slice(0, 200)});
    await waitFor("next-" + shape);
  }
} catch (e) {
  log("EXCEPTION", String(e && e.stack || e));
}
log("FINISHED", {});
)JS";

// Every call goes through the whole output again, so a caller can poll it and needs no read
// position.
std::vector<sarvo::Json> lines(const std::string& output, const std::string& tag) {
  std::vector<sarvo::Json> found;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The tag may stand anywhere in the line, so whatever the console puts in front of it does no
    // harm.
    auto pos = line.find(tag + " ");
    if (pos == std::string::npos) continue;
    // An object still being written has no closing brace and does not parse; it is skipped now and
    // found by a later poll.
    if (auto parsed = sarvo::parse_json(line.substr(pos + tag.size() + 1))) found.push_back(*parsed);
  }
  return found;
}

// The key includes its colon. atol passes over the padding and stops before the unit, so the
// result is the bare KiB number; -1 means that the process or the line is missing.
long status_kib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

// Polls on the caller's thread, so the time that the condition itself takes counts towards the
// timeout.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

// The page runs its delay rounds before the memory bodies, but their figures are read last, out of
// the complete output. The exit status is 2 for bad arguments, 1 for a failed run and 0 once
// everything is printed.
int main(int argc, char** argv) try {
  // atoi gives 0 for text that is no number, and the check on rounds below then refuses it.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string harness = argc > 2 ? argv[2] : std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness";
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [rounds] [harness]\n", argv[0]);
    return 2;
  }
  // Declared before the window run, so it is destroyed after it: the window still has its display
  // while it is being stopped.
  sarvo::testing::XSession session;
  sarvo::testing::TempDir pages;
  std::string page = kPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(rounds));
  // These streams are temporaries that close at the end of their statement, so the files are
  // complete before the harness starts.
  std::ofstream(pages.path() / "index.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
         "<script type=\"module\" src=\"/test.js\"></script></head><body>t</body></html>";
  // connect-src names the page's own origin, which waitFor polls for files, as well as the address
  // for commands.
  std::ofstream(pages.path() / "index.html.csp")
      << "default-src 'self'; script-src 'self'; connect-src 'self' ipc://localhost";
  std::ofstream(pages.path() / "test.js") << page;

  auto env = session.env();
  env["SARVO_WEB_CONSOLE"] = "1";
  WindowRun run({harness, pages.path().string()}, env, session.home() / "large_bodies.log");
  auto out = [&] { return run.output(); };
  // FINISHED counts as a failure here because the page logs it last, even after an exception. Seen
  // while a body is still awaited, it means that the body will not come.
  auto failed = [&] { return !lines(out(), "EXCEPTION").empty() || !lines(out(), "FINISHED").empty(); };

  // The order must be the page's own: each side waits for the other by shape name, and a different
  // order would leave both waiting until the timeout.
  for (const char* shape : {"string", "numbers", "segment"}) {
    // The first of these waits also spans all delay rounds. The condition ends on failure too, so
    // failed() is asked again afterwards to tell the two apart.
    if (!wait_for([&] {
          for (auto& m : lines(out(), "MEMORY_START")) if (m["shape"] == shape) return true;
          return failed();
        }, 900s) || failed()) {
      std::fprintf(stderr, "large_bodies: the page stopped early\n%s\n", out().c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);
    // Read while the page is held at its go- file: the body is already encoded in the page, but
    // its request has not begun.
    long before = status_kib(run.pid(), "VmRSS:");
    // Writing 5 sets the kernel's peak mark back to the current resident size; otherwise an
    // earlier, larger peak would be charged to this body.
    std::ofstream(std::string("/proc/") + std::to_string(run.pid()) + "/clear_refs") << "5";
    std::ofstream(pages.path() / (std::string("go-") + shape)) << "1";
    if (!wait_for([&] {
          for (auto& m : lines(out(), "MEMORY_DONE")) if (m["shape"] == shape) return true;
          return failed();
        }, 600s)) {
      std::fprintf(stderr, "large_bodies: the %s body got no answer\n", shape);
      return 1;
    }
    // The page is now held at its next- file, so the peak does not yet include work for the
    // following shape.
    long peak = status_kib(run.pid(), "VmHWM:");
    long bytes = 0;
    for (auto& m : lines(out(), "MEMORY_START")) if (m["shape"] == shape) bytes = m["bytes"].get<long>();
    // From KiB to decimal MB, the unit of the body size. A rise from 150000 to 400000 KiB is
    // 250000 * 1024 / 1e6 = 256 MB, or 2.13 times a 120 MB body.
    double gained_mb = (peak - before) * 1024.0 / 1e6;
    std::string reply;
    for (auto& m : lines(out(), "MEMORY_DONE")) if (m["shape"] == shape) reply = m.value("reply", "");
    std::printf("large_bodies: %s body of %.1f MB: UI process resident %.0f MB before, peak %.0f MB: "
                "gained %.0f MB = %.2f x the body (reply %s)\n",
                shape, bytes / 1e6, before * 1024.0 / 1e6, peak * 1024.0 / 1e6, gained_mb, gained_mb / (bytes / 1e6),
                reply.c_str());
    // Lets the page build the next body or, after the last one, go on to FINISHED.
    std::ofstream(pages.path() / (std::string("next-") + shape)) << "1";
  }
  // The result is not needed, since the delay lines were logged before the first memory body.
  wait_for([&] { return !lines(out(), "FINISHED").empty(); }, 60s);

  // One entry per round. "alone" is already a middle value of ten calls, so its spread is over
  // rounds and not over single calls.
  std::vector<double> alone, behind, large;
  for (auto& d : lines(out(), "DELAY")) {
    alone.push_back(d["alone"].get<double>());
    behind.push_back(d["behind"].get<double>());
    large.push_back(d["large"].get<double>());
  }
  // spread() needs at least one value, so a run without delay lines must end here.
  if (alone.empty()) {
    std::fprintf(stderr, "large_bodies: no delay figures\n%s\n", out().c_str());
    return 1;
  }
  auto a = spread(alone), b = spread(behind), l = spread(large);
  std::printf("large_bodies: %zu rounds; small call alone: median %.2f ms (min %.2f, max %.2f)\n", alone.size(),
              a.median, a.min, a.max);
  std::printf("large_bodies: small call sent 100 ms after a 50 MiB body: median %.2f ms (min %.2f, max %.2f)"
              " = %.1f x alone\n",
              b.median, b.min, b.max, b.median / a.median);
  std::printf("large_bodies: the 50 MiB call itself, from its send: median %.0f ms (min %.0f, max %.0f)\n", l.median,
              l.min, l.max);
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
