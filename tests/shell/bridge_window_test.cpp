// The interface's own bridge module (web/src/lib/native, bundled as the interface uses it) in the
// real window: channels opened through it receive the native side's pushes, and close requests
// reach the handlers registered through DesktopShellAdapter.onCloseRequested.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/json.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

// Both the interface's modules and the esbuild that bundles them are taken from here, so the tests
// run against the sources in the tree and not an installed copy.
const std::filesystem::path kWebDir = std::filesystem::path(SARVO_SOURCE_DIR) / "web";

// Close requests: the page marks a dictation active, so that the program's exit request (SIGTERM
// here) becomes a close request of window `main`, as when the user quits during a dictation.
// Request 1 is held by the first handler; the page then unregisters it, and request 2, held by
// nobody, destroys the window, which ends the program with status 0.
const char* kClosePage = R"JS(
import { Channel, invoke, listen, DesktopShellAdapter } from "/native.js";
const log = (tag, value) => console.log(tag + " " + JSON.stringify(value));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  const shell = window.__SARVO_SHELL__;
  log("BRIDGE", {frozen: Object.isFrozen(shell), counter: "_nextChannelId" in shell});
  // Two channels at once get distinct ids, and closing one leaves the other.
  const spare = new Channel(() => {});
  const events = [];
  const stopListening = await listen("sarvo://close-requested", (e) => {
    events.push(e);
    log("EVENT", e);
  });
  log("IDS", {spare: spare.id});
  spare.close();
  await invoke("dictation_set_active", {active: true});
  let requests = 0;
  let unregisterFirst = null;
  unregisterFirst = await DesktopShellAdapter.onCloseRequested(async (event) => {
    requests++;
    log("FIRST", {request: requests, listened: events.length});
    event.preventDefault();
    // Held: the window must still be there after the composition has settled.
    await sleep(500);
    const title = await invoke("plugin:window|title", {});
    log("STILL_OPEN", {title});
    await unregisterFirst();
    log("READY", 2);
  });
  let secondCalls = 0;
  await DesktopShellAdapter.onCloseRequested((event) => {
    secondCalls++;
    log("SECOND", {call: secondCalls, firstCalls: requests, prevented: event.defaultPrevented});
  });
  log("READY", 1);
  window.__keep = stopListening;
} catch (e) {
  log("EXCEPTION", String(e && e.stack || e));
}
)JS";

// A dictation on the private PulseAudio, its samples arriving on a Channel of the module: one
// whose messages come as scripts, or one with its stream (STREAMED, set before this script).
const char* kChannelPage = R"JS(
import { Channel, invoke } from "/native.js";
const log = (tag, value) => console.log(tag + " " + JSON.stringify(value));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};
try {
  const messages = [];
  let stopped;
  const done = new Promise((r) => (stopped = r));
  const receive = (m) => {
    messages.push(m);
    if (m.type === "stopped") stopped();
  };
  const channel = STREAMED ? await Channel.streamed(receive) : new Channel(receive);
  out.id = channel.id;
  out.ref = JSON.stringify({onPcm: channel});
  await invoke("dictation_start", {captureId: "window-1", deviceId: "pulse:sarvo_test_mic", onPcm: channel});
  await sleep(700);
  await invoke("dictation_stop", {captureId: "window-1"});
  await Promise.race([done, sleep(5000)]);
  channel.close();
  out.types = [...new Set(messages.map((m) => m.type))];
  out.errors = messages.filter((m) => m.type === "error").map((m) => m.code);
  out.last = messages.length ? messages[messages.length - 1] : null;
  out.pcmMessages = messages.filter((m) => m.type === "pcm").length;
  out.rates = [...new Set(messages.filter((m) => m.type === "pcm").map((m) => m.sampleRate))];
  // The samples arrive as Float32Arrays of the microphone's values: finite, within full scale.
  const pcm = messages.filter((m) => m.type === "pcm");
  out.float32 = pcm.every((m) => m.samples instanceof Float32Array);
  out.sampleCount = pcm.reduce((n, m) => n + m.samples.length, 0);
  out.inRange = pcm.every((m) => m.samples.every((x) => Number.isFinite(x) && Math.abs(x) <= 1));
  out.levels = pcm.every((m) => typeof m.level === "number");
} catch (e) {
  out.exception = String(e && e.stack || e);
}
log("RESULT", out);
await invoke("plugin:process|exit", {code: 7});
)JS";

// Hostile bodies sent the way a page can send them, each answered with a clear error while the
// program (and its window) lives on. Each row's reply is logged; the page ends the program with
// status 7 once every row has been answered.
const char* kHostilePage = R"JS(
const log = (tag, value) => console.log(tag + " " + JSON.stringify(value));
const base = window.__SARVO_SHELL__.ipcBase;
const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);
const big = "s".repeat(1 << 20);
const send = async (name, command, body, type = "application/json") => {
  try {
    const response = await fetch(base + encodeURIComponent(command),
                                 {method: "POST", headers: {"Content-Type": type}, body});
    const text = await response.text();
    log("ROW", {name, status: response.status, size: text.length, reply: text.slice(0, 400)});
  } catch (e) {
    log("ROW", {name, exception: String(e)});
  }
};
// Every string argument of a command 1 MiB long (numbers and flags kept plausible).
const bigArgs = {
  dictation_start: {captureId: big, deviceId: big, onPcm: big},
  dictation_stop: {captureId: big},
  audio_v3_recorder_start: {options: {recording_id: big, device_id: big}},
  audio_v3_recorder_discard_recording: {options: {recording_id: big}},
  audio_v3_recorder_read_segment: {options: {recording_id: big, segment_index: 0}},
  audio_v3_recorder_list_segments: {options: {recording_id: big}},
  audio_v3_recording_set_delivery_context: {options: {recording_id: big, session_uuid: big, client_instance_id: big}},
  audio_v3_clip_recorder_start: {options: {device_id: big}},
  audio_v3_delivery_configure: {config: {api_base_url: big, session_token: big, desktop_version: big}},
  audio_v3_delivery_configure_version: {config: {api_base_url: "https://api.sarvo.example", session_token: "t", desktop_version: big}},
  recording_native_sync_configure: {config: {api_base_url: big, session_token: big, desktop_version: big}},
  recording_native_sync_configure_version: {config: {api_base_url: "https://api.sarvo.example", session_token: "t", desktop_version: big}},
  recording_native_capture_start: {options: {device_id: big, storage: {session_uuid: big, recording_uuid: big, owner_client_id: big}}},
  recording_audio_storage_put_recording: {recording: {id: big, sessionUuid: big, recordingUuid: big, ownerClientId: big,
    status: big, createdAt: big, updatedAt: big, lastHeartbeatAt: big, lastError: big, stopRequestedAt: big,
    captureClosedAt: big, expectedSegmentCount: 1, stopManifestDeclaredAt: big}},
  recording_audio_storage_get_recording: {recordingUuid: big},
  recording_audio_storage_delete_recording: {recordingUuid: big},
  recording_audio_storage_get_segments: {recordingUuid: big},
  recording_audio_storage_delete_segment: {segmentId: big},
  recording_audio_storage_get_segment_bytes: {segmentId: big},
  recording_audio_storage_put_segment: {segment: {id: big, sessionUuid: big, recordingUuid: big, segment_index: 0,
    byte_size: 1, duration_ms: 1, checksum_sha256: big, bytes: [1], createdAt: big}},
  "plugin:window|destroy": {label: big},
  "plugin:opener|open_url": {url: big},
  "plugin:event|listen": {event: big, handler: big},
  "plugin:event|unlisten": {event: big, eventId: 1},
  "plugin:google-oauth|google_oauth_start": {attemptId: big},
  "plugin:google-oauth|google_oauth_wait": {attemptId: big},
  "plugin:google-oauth|google_oauth_cancel": {attemptId: big},
};
try {
  await send("depth_10", "dictation_start", JSON.stringify({captureId: JSON.parse(nested(10)), onPcm: "__CHANNEL__:1"}));
  await send("depth_1000", "audio_v3_delivery_configure", `{"config":${nested(1000)},"y":1}`);
  await send("depth_100000", "audio_v3_delivery_configure", `{"config":${nested(100000)},"y":1}`);
  await send("depth_100000_channel", "dictation_start", `{"captureId":"c","onPcm":${nested(100000)},"y":1}`);
  await send("depth_100000_buttons", "plugin:dialog|message", `{"message":"m","buttons":{"OkCancelCustom":${nested(100000)}},"y":1}`);
  await send("depth_100000_refused_command", "plugin:window|close", `{"x":${nested(100000)},"y":1}`);
  await send("depth_100000_unknown_command", "no_such_command", `{"x":${nested(100000)},"y":1}`);
  await send("over_the_cap", "audio_v3_delivery_configure", new Uint8Array(256 * 1024 * 1024 + 1).buffer);
  for (const [key, args] of Object.entries(bigArgs)) {
    const command = key.replace(/_version$/, "");
    await send("big_strings " + key, command, JSON.stringify(args));
  }
  await send("destroy_other_window", "plugin:window|destroy", JSON.stringify({label: "not-main"}));
  // Still here, and still answering.
  await send("alive", "plugin:window|title", "{}");
} catch (e) {
  log("EXCEPTION", String(e && e.stack || e));
}
await fetch(base + encodeURIComponent("plugin:process|exit"), {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({code: 7})});
)JS";

// A body of about 11 MB sent the way the interface sends it (the bridge script cuts it into
// pieces): it arrives byte for byte at the real store, while small calls keep being answered; a
// body over the cap is refused on its first piece.
const char* kLargeBodyPage = R"JS(
import { invoke } from "/native.js";
const log = (tag, value) => console.log(tag + " " + JSON.stringify(value));
const out = {};
try {
  const uuid = "0123abcd-0000-4000-8000-00000000beef";
  const n = 3000000;
  const bytes = Array.from({length: n}, (_, i) => (i * 7 + 3) % 256);
  const segment = {id: uuid + ":000000", sessionUuid: "s", recordingUuid: uuid, segment_index: 0, byte_size: n,
                   duration_ms: 1, checksum_sha256: "0".repeat(64), bytes, createdAt: "2026-01-01T00:00:00Z"};
  out.bodyBytes = new TextEncoder().encode(JSON.stringify({segment})).length;
  await invoke("recording_audio_storage_prepare");
  let largeDone = false;
  const large = invoke("recording_audio_storage_put_segment", {segment}).then((r) => { largeDone = true; return r; });
  out.smallCalls = 0;
  out.answeredInTransit = 0;
  while (!largeDone) {
    const title = await invoke("plugin:window|title", {});
    if (title !== "Sarvo") throw new Error("title " + title);
    out.smallCalls++;
    if (!largeDone) out.answeredInTransit++;
  }
  out.putReply = await large;
  const stored = await invoke("recording_audio_storage_get_segments", {recordingUuid: uuid});
  out.segments = stored.length;
  const read = new Uint8Array(await invoke("recording_audio_storage_get_segment_bytes", {segmentId: stored[0].id}));
  out.length = read.length;
  out.differences = read.filter((b, i) => b !== bytes[i]).length;
  // A long text with escapes and characters of one to four bytes, and beside it a long array of
  // byte values in an argument that no command reads: the text comes back as it was sent.
  const text = "line \"quoted\" \\ tab\t \u00e9 \u20ac \ud834\udd1e \u0001 end\n".repeat(60000);
  const now = "2026-01-01T00:00:00Z";
  const recording = {id: uuid, sessionUuid: "s", recordingUuid: uuid, ownerClientId: "c", status: "recording",
                     createdAt: now, updatedAt: now, lastHeartbeatAt: now, lastError: text, extra: bytes.slice(0, 100000)};
  out.recordingBytes = new TextEncoder().encode(JSON.stringify({recording, unread: bytes})).length;
  out.putRecording = await invoke("recording_audio_storage_put_recording", {recording, unread: bytes});
  const back = await invoke("recording_audio_storage_get_recording", {recordingUuid: uuid});
  out.textBack = !back ? "missing" : back.lastError === text ? "same" : "different, " + back.lastError.length + " long";
  try {
    await window.__SARVO_SHELL__._send("audio_v3_recorder_level", {"Content-Type": "application/octet-stream"},
                                       new Uint8Array(256 * 1024 * 1024 + 1))
        .then(async (r) => { out.overTheCap = {status: r.status, reply: await r.text()}; });
  } catch (e) {
    out.overTheCap = String(e);
  }
} catch (e) {
  out.exception = String(e && e.stack || e);
}
log("RESULT", out);
await invoke("plugin:process|exit", {code: 7});
)JS";

// Collects what a page logged under one tag, in order, as parsed JSON. The tag may stand anywhere
// in the line, as the console can put text of its own before it. A line whose rest does not parse
// is passed over; this also covers an object cut short because the output was read while the
// program was still writing, which a later read then finds whole.
std::vector<Json> lines(const std::string& output, const std::string& tag) {
  std::vector<Json> found;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    auto pos = line.find(tag + " ");
    if (pos == std::string::npos) continue;
    // Skips the tag and its space: for `READY 2` the text parsed is `2`.
    if (auto parsed = parse_json(line.substr(pos + tag.size() + 1))) found.push_back(*parsed);
  }
  return found;
}

// Compares whole values, so READY with 1 and READY with 2 are different steps.
bool has_line(const std::string& output, const std::string& tag, const Json& value) {
  for (auto& v : lines(output, tag))
    if (v == value) return true;
  return false;
}

// Runs a page in the real window and judges it by what it logs. A test calls write_pages first,
// which leaves a complete page folder, then start, which launches the harness on that folder, and
// reads the page's tagged lines from the harness's output. Except for the close test, the pages
// end the program themselves with status 7, which a crash or an ordinary close would not give.
class BridgeInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("Xvfb");
    SARVO_REQUIRE_PROGRAM("dbus-daemon");
    SARVO_REQUIRE_PROGRAM("node");
    if (!std::filesystem::exists(kWebDir / "node_modules/esbuild")) {
      // Where the services are required a missing module is a failure, so that it cannot pass
      // unnoticed as a skip; elsewhere the test is skipped. Both leave SetUp at once.
      if (services_required()) FAIL() << "web/node_modules is missing (npm ci in web/)";
      GTEST_SKIP() << "web/node_modules is missing (npm ci in web/)";
    }
    // Made only after the checks above, so a skipped test starts no X session.
    session_ = std::make_unique<XSession>();
  }

  // A page folder whose module script imports the interface's bridge and shell modules, bundled
  // from their sources the way the interface's build bundles them.
  void write_pages(const std::string& script) {
    // A small entry module that re-exports both sources. Bundled into one native.js, it lets a
    // test page import Channel, invoke, listen and DesktopShellAdapter from a single address.
    auto entry = pages_.path() / "entry.ts";
    std::ofstream(entry) << "export * from \"" << (kWebDir / "src/lib/native/bridge.ts").string()
                         << "\";\nexport { DesktopShellAdapter } from \""
                         << (kWebDir / "src/lib/native/shell.ts").string() << "\";\n";
    // With `node -e` the arguments after the script begin at process.argv[1]: first the esbuild
    // folder, then the entry, then the output file. The empty tsconfigRaw keeps a tsconfig.json on
    // disk from changing the result.
    const std::string build =
        "require(process.argv[1]).buildSync({entryPoints: [process.argv[2]], bundle: true, format: 'esm',"
        " target: 'es2022', tsconfigRaw: {}, outfile: process.argv[3], logLevel: 'warning'})";
    ChildProcess bundler({"node", "-e", build, (kWebDir / "node_modules/esbuild").string(), entry.string(),
                          (pages_.path() / "native.js").string()},
                         {}, pages_.path() / "bundle.log");
    // No value means that the bundler was still running after a minute. That fails the test just
    // as a non-zero status does.
    auto status = bundler.wait_for(60s);
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // therefore have to look at HasFatalFailure before they start the harness, or they would run
    // it on a folder without its page.
    ASSERT_TRUE(status.has_value() && *status == 0) << bundler.output();
    std::ofstream(pages_.path() / "index.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
           "<script type=\"module\" src=\"/test.js\"></script></head><body>t</body></html>";
    // The policy for the page allows scripts from its own origin only and no inline ones, which is
    // why the test script is a file of its own. The ipc address must be listed under connect-src,
    // or the page's fetches to the bridge would be blocked.
    std::ofstream(pages_.path() / "index.html.csp")
        << "default-src 'self'; script-src 'self'; connect-src 'self' ipc://localhost";
    // The temporary stream is closed at the end of the statement, so the file is whole before the
    // harness can read it.
    std::ofstream(pages_.path() / "test.js") << script;
  }

  // Launches the harness on the page folder inside the private X session. Call it after
  // write_pages.
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> extra = {}) {
    auto env = session_->env();
    env["SARVO_WEB_CONSOLE"] = "1";
    // Applied last, so a test's own settings win over those of the session.
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness", pages_.path().string()},
        env, session_->home() / "harness.log");
  }

  // Null until SetUp has passed its checks, so it must not be used before then.
  std::unique_ptr<XSession> session_;
  TempDir pages_;
};

// Two exit requests, one after the other. The first is held by a handler that calls
// preventDefault; the page then waits, reads the window title to show that the window is still
// there, and unregisters that handler. The second finds only a handler that holds nothing, and the
// program ends. The READY lines tell the test when the page is set for each signal.
TEST_F(BridgeInTheWindow, CloseRequestsReachEveryRegisteredHandlerAndCloseOnlyWhenNoneHolds) {
  write_pages(kClosePage);
  if (HasFatalFailure()) return;
  auto harness = start();
  // Reads the output afresh at each call, which the polling below depends on.
  auto out = [&] { return harness->output(); };
  auto ready = [&](int step) {
    // An exception in the page ends the wait as well, so that it is reported at once and not after
    // two minutes of waiting for a step that cannot come.
    return eventually([&] { return has_line(out(), "READY", step) || !lines(out(), "EXCEPTION").empty(); }, 120s);
  };
  ASSERT_TRUE(ready(1)) << out();
  ASSERT_TRUE(lines(out(), "EXCEPTION").empty()) << out();
  // The page can neither alter the shell object nor find a channel id counter on it.
  EXPECT_TRUE(has_line(out(), "BRIDGE", Json{{"frozen", true}, {"counter", false}})) << out();

  harness->kill(SIGTERM);  // request 1: held by the first handler
  // READY 2 is logged only after the first handler has been unregistered. Sending the second
  // signal any earlier could find it still registered, and it would hold that request too. The
  // wait also ends if the program has exited, which the next check then reports.
  ASSERT_TRUE(eventually([&] { return has_line(out(), "READY", 2) || harness->wait_for(0ms).has_value(); }, 30s))
      << out();
  // Waiting for 0 ms only asks whether the process has ended; no value means that it is still
  // running.
  EXPECT_FALSE(harness->wait_for(0ms).has_value()) << "a held close request leaves the window open\n" << out();
  EXPECT_EQ(lines(out(), "STILL_OPEN").size(), 1u) << out();

  harness->kill(SIGTERM);  // request 2: nobody holds it
  // This time the exit is the expected result. Status 0 is the program's own ending, as this page
  // does not ask for an exit.
  auto status = harness->wait_for(30s);
  ASSERT_TRUE(status.has_value()) << out();
  EXPECT_EQ(*status, 0) << out();

  // Taken once the program has ended, so the checks below all look at the same, final text.
  auto output = out();
  EXPECT_TRUE(lines(output, "EXCEPTION").empty()) << output;
  // Both requests arrived on the module's own listening channel, with the shell's event shape.
  auto events = lines(output, "EVENT");
  // The listener opened with listen stays registered for the whole run and so sees both requests,
  // whatever the handlers do with them.
  ASSERT_EQ(events.size(), 2u) << output;
  for (auto& e : events) {
    EXPECT_EQ(e["event"], "sarvo://close-requested");
    EXPECT_EQ(e["payload"], nullptr);
    EXPECT_TRUE(e["id"].is_number_integer());
  }
  // Request 1 went to both handlers in registration order, each with its own event; request 2
  // only to the one still registered.
  EXPECT_EQ(lines(output, "FIRST"), (std::vector<Json>{Json{{"request", 1}, {"listened", 1}}})) << output;
  // firstCalls stays at 1 in the second entry, so the unregistered handler was not called again.
  // prevented is false in the first entry although the first handler had called preventDefault by
  // then: the handlers do not share one event object.
  EXPECT_EQ(lines(output, "SECOND"),
            (std::vector<Json>{Json{{"call", 1}, {"firstCalls", 1}, {"prevented", false}},
                               Json{{"call", 2}, {"firstCalls", 1}, {"prevented", false}}}))
      << output;
  // The first handler logs before its first await, so its line comes first whether or not the
  // shell waits for one handler to finish before it calls the next.
  auto first = output.find("FIRST ");
  auto second = output.find("SECOND ");
  EXPECT_LT(first, second) << output;
}

// A streamed channel that the page lets go of in the middle of a dictation: the capture learns
// that its recipient has gone and ends.
const char* kLetGoPage = R"JS(
import { Channel, invoke } from "/native.js";
const log = (tag, value) => console.log(tag + " " + JSON.stringify(value));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {pcm: 0};
try {
  let some;
  const enough = new Promise((r) => (some = r));
  const channel = await Channel.streamed((m) => {
    if (m.type === "pcm" && ++out.pcm === 3) some();
  });
  await invoke("dictation_start", {captureId: "let-go", deviceId: "pulse:sarvo_test_mic", onPcm: channel});
  await Promise.race([enough, sleep(10000)]);
  log("CAPTURING", out.pcm);
  await sleep(3000);
  channel.close();
  log("LET_GO", true);
  await sleep(4000);
  await invoke("dictation_stop", {captureId: "let-go"});
} catch (e) {
  out.exception = String(e && e.stack || e);
}
log("RESULT", out);
await invoke("plugin:process|exit", {code: 7});
)JS";

// The parameter picks the kind of channel: true for one with its own stream, false for one whose
// messages arrive as scripts. Both must deliver the same things, so they share one test.
class ADictationChannelOfTheModule : public BridgeInTheWindow, public ::testing::WithParamInterface<bool> {};

// The page records for 700 ms, stops, waits up to five seconds for the stopped message and then
// logs one RESULT object that sums up what its channel received.
TEST_P(ADictationChannelOfTheModule, ReceivesTheSamples) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  // The private server keeps the test away from the machine's real sound devices. Its rate of
  // 48000 comes back in the messages' sampleRate below.
  PrivatePulse pulse(PrivatePulseOptions{"float32le", 48000, 2});
  // The constant stands before the page's import statement. That is valid because imports in a
  // module are hoisted, and it must be there since the script reads STREAMED without declaring it.
  write_pages(std::string("const STREAMED = ") + (GetParam() ? "true" : "false") + ";\n" + kChannelPage);
  if (HasFatalFailure()) return;
  // Points the program at the private server; without it the capture would look for the microphone
  // elsewhere.
  auto harness = start({{"PULSE_SERVER", pulse.server()}});
  auto status = harness->wait_for(60s);
  ASSERT_TRUE(status.has_value()) << harness->output();
  // The page exits with 7 even after catching an exception, so this shows only that the script
  // reached its end. The exception is looked for separately below.
  EXPECT_EQ(*status, 7) << harness->output();
  auto results = lines(harness->output(), "RESULT");
  // Asserted because the next line takes the first element.
  ASSERT_EQ(results.size(), 1u) << harness->output();
  Json& r = results[0];
  SCOPED_TRACE(r.dump());
  ASSERT_FALSE(r.contains("exception"));
  // A channel passed as an argument is serialised as a marker string with its id: id 3 gives
  // {"onPcm":"__CHANNEL__:3"}.
  EXPECT_EQ(r["ref"], "{\"onPcm\":\"__CHANNEL__:" + std::to_string(r["id"].get<int>()) + "\"}");
  EXPECT_GE(r["id"].get<int>(), 1);
  // The types are listed once each, in the order they first came. An error message during the
  // capture would add a third entry and fail here.
  EXPECT_EQ(r["types"], (Json{"pcm", "stopped"}));
  // The stopped message is the last one, so no samples arrive after the capture has announced its
  // end.
  EXPECT_EQ(r["last"], (Json{{"type", "stopped"}}));
  // Several messages, so the samples came while recording went on and not in one lump at the end.
  EXPECT_GT(r["pcmMessages"].get<int>(), 3);
  EXPECT_EQ(r["rates"], (Json{48000}));
  // Checked over all pcm messages together: a single one with another array type, a value beyond
  // full scale or a missing level turns the flag false. With no pcm message the flags would be
  // true, which the count above rules out.
  EXPECT_EQ(r["float32"], true);
  EXPECT_EQ(r["inRange"], true);
  EXPECT_EQ(r["levels"], true);
  // 700 ms of capture at 48 kHz: at least a few hundred milliseconds' worth arrived.
  EXPECT_GT(r["sampleCount"].get<int>(), 48000 / 5);
}

// Gives the two runs readable names in place of 0 and 1. gtest accepts only letters, digits and
// underscores here.
INSTANTIATE_TEST_SUITE_P(BridgeInTheWindow, ADictationChannelOfTheModule, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Streamed" : "AsScripts"; });

// Nobody calls dictation_stop before the capture has to be over; closing the channel is the only
// signal. The stream is watched from outside, at the PulseAudio server, so the test does not rely
// on what the program says about itself.
TEST_F(BridgeInTheWindow, AStreamedChannelThatThePageLetsGoOfEndsTheCapture) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse(PrivatePulseOptions{"float32le", 48000, 2});
  write_pages(kLetGoPage);
  if (HasFatalFailure()) return;
  auto harness = start({{"PULSE_SERVER", pulse.server()}});
  auto out = [&] { return harness->output(); };
  // A client's recording stream at the private PulseAudio (its own modules have some too): the
  // capture's, while it runs.
  auto recording = [&] {
    std::string list;
    // The list also has streams of the server's own modules; the name protocol-native marks one
    // opened by a client, which here can only be the capture.
    return pulse.pactl({"list", "short", "source-outputs"}, &list) == 0 && list.find("protocol-native") != std::string::npos;
  };
  // RESULT is accepted too because a page that hits an exception skips straight to it. The checks
  // that follow then fail at once instead of after the time limit.
  ASSERT_TRUE(eventually([&] { return !lines(out(), "CAPTURING").empty() || !lines(out(), "RESULT").empty(); }, 60s)) << out();
  // The page goes on reading for three seconds after it logs CAPTURING, which leaves time to ask
  // the server here.
  EXPECT_TRUE(recording()) << "the capture runs while the page reads its stream";
  // After LET_GO the page waits four seconds before it calls dictation_stop, while the check below
  // allows three. A capture that ends within that limit was therefore ended by the closed channel
  // and not by the stop. Keep the limit below the page's wait if either is changed.
  ASSERT_TRUE(eventually([&] { return !lines(out(), "LET_GO").empty() || !lines(out(), "RESULT").empty(); }, 30s)) << out();
  // Nobody stopped it: it ends because its messages have nowhere to go.
  EXPECT_TRUE(eventually([&] { return !recording(); }, 3s)) << "the capture runs on for a page that let go of its channel";
  auto status = harness->wait_for(60s);
  ASSERT_TRUE(status.has_value()) << out();
  EXPECT_EQ(*status, 7) << out();
  auto results = lines(out(), "RESULT");
  ASSERT_EQ(results.size(), 1u) << out();
  // Includes the late dictation_stop: stopping a capture that has already ended must not be an
  // error.
  EXPECT_FALSE(results[0].contains("exception")) << results[0].dump();
  // The page gives up waiting for its third pcm message after ten seconds and carries on, so the
  // count has to be checked here.
  EXPECT_GE(results[0]["pcm"].get<int>(), 3) << results[0].dump();
}

// Hostile bodies through the real bridge in the real window: no crash, and a clear error each
// time (a short sentence, never the caller's megabyte echoed back).
TEST_F(BridgeInTheWindow, HostileBodiesGetAClearErrorAndTheProgramLivesOn) {
  // This page posts with plain fetch to the bridge's address instead of using the module, so the
  // bodies go out exactly as written, without the module shaping them first.
  write_pages(kHostilePage);
  if (HasFatalFailure()) return;
  auto harness = start();
  auto status = harness->wait_for(600s);  // a 256 MiB body crosses to the UI process slowly on a loaded machine
  ASSERT_TRUE(status.has_value()) << harness->output();
  // The page asks for this exit after its last row, so 7 means that the program answered up to the
  // end.
  EXPECT_EQ(*status, 7) << "the program must live through every row\n" << harness->output();
  std::map<std::string, Json> rows;
  // The page logs each reply under a name of its own, so no row overwrites another here.
  for (auto& row : lines(harness->output(), "ROW")) rows[row["name"].get<std::string>()] = row;
  EXPECT_TRUE(lines(harness->output(), "EXCEPTION").empty()) << harness->output();

  // The nesting limit applies to arguments: 10 levels pass it and fail on their type, while 1000
  // and 100000 both get this sentence.
  const std::string deep = "the request body is nested deeper than 256 levels";
  // The replies are JSON strings, hence the inner quotes. In depth_100000_channel the deep value
  // is in onPcm, yet the error names captureId, the argument that the command asks for first. A
  // refused or unknown command is answered as such, whatever its body holds. The rows ending in
  // _version send a plausible address and token, so that only the version is a megabyte long and
  // its own check is reached; the page strips that ending to get the command name.
  struct Expected {
    std::string name;
    std::string reply;  // the exact reply; empty: any short error
  } expected[] = {
      {"depth_10", "\"invalid args `captureId` for command `dictation_start`: invalid type: sequence, expected a string\""},
      {"depth_1000", "\"invalid args `config` for command `audio_v3_delivery_configure`: " + deep + "\""},
      {"depth_100000", "\"invalid args `config` for command `audio_v3_delivery_configure`: " + deep + "\""},
      {"depth_100000_channel", "\"invalid args `captureId` for command `dictation_start`: " + deep + "\""},
      {"depth_100000_buttons", "\"invalid args `message` for command `message`: " + deep + "\""},
      {"depth_100000_refused_command", "\"Command plugin:window|close not allowed by ACL\""},
      {"depth_100000_unknown_command", "\"Command no_such_command not found\""},
      {"over_the_cap", "\"The request body is larger than the limit of 256 MiB\""},
      {"big_strings audio_v3_delivery_configure_version", "\"Native delivery requires the desktop app version.\""},
      {"big_strings recording_native_sync_configure_version",
       "\"Native recording sync requires the desktop app version.\""},
      {"destroy_other_window", "\"window not found: not-main\""},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    // Must come before the lookups: operator[] on the map would add an empty row for a missing
    // name.
    ASSERT_TRUE(rows.contains(e.name)) << harness->output();
    EXPECT_EQ(rows[e.name]["status"], 400) << rows[e.name].dump();
    EXPECT_EQ(rows[e.name]["reply"], e.reply);
  }
  // Every string argument a megabyte long: an error of at most a few hundred bytes for each. Three
  // commands have nothing to refuse: a stop or cancel of what does not run, and removing a listener
  // that is not there, reply null.
  const std::set<std::string> nothing_to_refuse = {"big_strings dictation_stop", "big_strings plugin:event|unlisten",
                                                   "big_strings plugin:google-oauth|google_oauth_cancel"};
  int big_rows = 0;
  for (auto& [name, row] : rows) {
    // The remaining rows were compared with exact replies above or are looked at below. Two of the
    // big ones appear in both places.
    if (!name.starts_with("big_strings ")) continue;
    ++big_rows;
    SCOPED_TRACE(name);
    // A fetch that failed outright is logged with an exception and without a status or size, so
    // this line tells such a row apart from a wrong reply.
    EXPECT_FALSE(row.contains("exception")) << row.dump();
    EXPECT_EQ(row["status"], nothing_to_refuse.contains(name) ? 200 : 400) << row.dump();
    if (nothing_to_refuse.contains(name)) { EXPECT_EQ(row["reply"], "null"); }
    // size is the length of the whole reply, while the logged text is cut at 400 characters. Only
    // the size can show that a megabyte was echoed back.
    EXPECT_LT(row["size"].get<int>(), 1000) << row.dump();
  }
  // One for each entry of bigArgs in the page. Adding or removing an entry there means changing
  // this number; it also keeps the loop from passing because it matched nothing.
  EXPECT_EQ(big_rows, 27);
  ASSERT_TRUE(rows.contains("alive")) << harness->output();
  // Sent after all the others, so it shows that the window still answers once the oversized and
  // deeply nested bodies are behind it.
  EXPECT_EQ(rows["alive"]["status"], 200);
  EXPECT_EQ(rows["alive"]["reply"], "\"Sarvo\"");
}

// The page sends three million byte values as a JSON array and, until that call is answered, keeps
// asking for the window title. A title that arrives while the large call is still open counts as
// answered in transit; at least one is needed. Afterwards the segment is read back from the store
// and compared with what was sent.
TEST_F(BridgeInTheWindow, ALargeBodyArrivesWholeWhileSmallCallsAreAnswered) {
  write_pages(kLargeBodyPage);
  if (HasFatalFailure()) return;
  auto harness = start();
  auto status = harness->wait_for(300s);
  ASSERT_TRUE(status.has_value()) << harness->output();
  EXPECT_EQ(*status, 7) << harness->output();
  auto results = lines(harness->output(), "RESULT");
  ASSERT_EQ(results.size(), 1u) << harness->output();
  Json& r = results[0];
  SCOPED_TRACE(r.dump());
  ASSERT_FALSE(r.contains("exception"));
  // The values are written as decimal numbers. Stepping by 7 runs through all 256 byte values,
  // which take about 2.57 digits and a comma each, so three million of them come to roughly 10.7
  // million bytes, just over the 10485760 asked for here.
  EXPECT_GT(r["bodyBytes"].get<int64_t>(), 10 * 1024 * 1024) << "a body of many pieces";
  EXPECT_EQ(r["putReply"], nullptr);
  EXPECT_EQ(r["segments"], 1);
  // Checked along with the differences, which are counted over the bytes read back only: a copy
  // cut short could otherwise show none.
  EXPECT_EQ(r["length"], 3000000);
  EXPECT_EQ(r["differences"], 0);
  // Most of this body is the argument that no command reads. It must still be carried and skipped
  // without harm to the recording beside it.
  EXPECT_GT(r["recordingBytes"].get<int64_t>(), 10 * 1024 * 1024);
  EXPECT_EQ(r["putRecording"], nullptr);
  // The text has quotes, backslashes, a control character and characters of up to four bytes,
  // repeated 60000 times, so that a cut between two pieces can fall inside an escape or a
  // character. The page compares it itself and logs only the outcome.
  EXPECT_EQ(r["textBack"], "same");
  // Calls sent while the body was in transit were answered before it was whole.
  EXPECT_GE(r["answeredInTransit"].get<int>(), 1);
  // One byte over 256 MiB, sent through the bridge's own _send. A send that is rejected instead of
  // answered would leave a string here and not this object.
  EXPECT_EQ(r["overTheCap"],
            (Json{{"status", 400}, {"reply", "\"The request body is larger than the limit of 256 MiB\""}}));
}

}  // namespace
}  // namespace sarvo::testing
