// Dictation and the microphone check through the real bridge in the real window: a page script
// drives the commands while the private PulseAudio plays a tone into the microphone.
#include <gtest/gtest.h>

#include <fstream>

#include "support/json.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

// Runs as a module, so it may await at top level. Each step stores its finding in out; a thrown
// error lands in out.exception, and the RESULT line is printed either way, so the C++ side has
// something to read. Dictation times count from t0, taken after the start's answer: levels from 0
// to 600 ms are the quiet ones, and TONE_NOW goes out no earlier than 800 ms, which leaves 200 ms
// between the two. The exit with code 7 comes last and tells a finished script from another end.
const char* kPageScript = R"JS(
const S = window.__SARVO_SHELL__;
async function invoke(cmd, args) {
  const r = await fetch(S.ipcBase + encodeURIComponent(cmd), {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(args ?? {})});
  const type = r.headers.get("content-type") || "";
  const value = type.includes("json") ? await r.json() : await r.arrayBuffer();
  return {ok: r.ok, value};
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const params = new URLSearchParams(location.search);
const device = params.get("device") || "pulse:sarvo_test_mic";
const out = {};
try {
  // Dictation: samples and levels as the channel hands them over.
  const messages = [];
  let stoppedResolve;
  const stopped = new Promise((r) => (stoppedResolve = r));
  S._channels.set(7, (m) => { messages.push({t: performance.now(), m}); if (m.type === "stopped") stoppedResolve(); });
  out.start = await invoke("dictation_start", {captureId: "page-1", deviceId: device, onPcm: "__CHANNEL__:7"});
  const t0 = performance.now();
  await sleep(800);
  console.log("TONE_NOW");
  // The tone comes when the sound server has started it (late on a busy machine); then 900 ms of it.
  const toned = () => messages.some((x) => x.m.type === "pcm" && x.m.level > 0.1);
  for (let waited = 0; !toned() && waited < 15000; waited += 50) await sleep(50);
  await sleep(900);
  out.stop = await invoke("dictation_stop", {captureId: "page-1"});
  await Promise.race([stopped, sleep(2000)]);
  S._channels.delete(7);
  const pcm = messages.filter((x) => x.m.type === "pcm");
  out.types = [...new Set(messages.map((x) => x.m.type))];
  out.errors = messages.filter((x) => x.m.type === "error").map((x) => x.m.code);
  out.last = messages.length ? messages[messages.length - 1].m : null;
  out.rates = [...new Set(pcm.map((x) => x.m.sampleRate))];
  out.sampleCount = pcm.reduce((n, x) => n + x.m.samples.length, 0);
  const levelsIn = (from, to) => pcm.filter((x) => x.t - t0 >= from && x.t - t0 < to).map((x) => x.m.level);
  const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[s.length >> 1] : 0; };
  out.quietLevel = Math.max(0, ...levelsIn(0, 600));
  // The messages after the first with the tone (which may be partly silent).
  const first = pcm.findIndex((x) => x.m.level > 0.1);
  const tonedPcm = first < 0 ? [] : pcm.slice(first + 1);
  out.toneLevel = median(tonedPcm.map((x) => x.m.level));
  out.toneMessages = tonedPcm.length;
  // The tone's frequency, counted in the samples at the rate the stream declares.
  const tone = tonedPcm.flatMap((x) => Array.from(x.m.samples));
  let rising = 0;
  for (let i = 1; i < tone.length; i++) if (tone[i - 1] < 0 && tone[i] >= 0) rising++;
  out.toneHz = out.rates.length === 1 ? rising / (tone.length / out.rates[0]) : null;

  // The microphone check: a clip of the tone comes back as a WAV file.
  // The clip can last no longer than from the start's call to the stop's answer (the page's calls
  // take their time on a busy machine).
  const clipCalled = performance.now();
  out.clipStart = await invoke("audio_v3_clip_recorder_start", {options: {device_id: device}});
  await sleep(700);
  out.clipLevel = await invoke("audio_v3_clip_recorder_level", {});
  const clip = await invoke("audio_v3_clip_recorder_stop", {});
  out.clipWindowSeconds = (performance.now() - clipCalled) / 1000;
  out.clipOk = clip.ok;
  if (clip.value instanceof ArrayBuffer) {
    const v = new DataView(clip.value);
    const tag = (at) => String.fromCharCode(...new Uint8Array(clip.value, at, 4));
    out.wav = {bytes: clip.value.byteLength, riff: tag(0), wave: tag(8), fmt: tag(12), data: tag(36),
               riffSize: v.getUint32(4, true), channels: v.getUint16(22, true), rate: v.getUint32(24, true),
               bits: v.getUint16(34, true), dataSize: v.getUint32(40, true)};
    // Median RMS of 20 ms windows of the second half (a loaded machine may leave gaps).
    const rmsOf = [];
    const first = 44 + Math.floor((clip.value.byteLength - 44) / 4) * 2;
    for (let at = first; at + 1920 <= clip.value.byteLength; at += 1920) {
      let sum = 0;
      for (let k = 0; k < 1920; k += 2) { const x = v.getInt16(at + k, true) / 32768; sum += x * x; }
      rmsOf.push(Math.sqrt(sum / 960));
    }
    rmsOf.sort((a, b) => a - b);
    out.wav.rmsSecondHalf = rmsOf.length ? rmsOf[rmsOf.length >> 1] : 0;
  }
  // The browser's own decoder accepts it.
  try {
    const ctx = new OfflineAudioContext(1, 48000, 48000);
    const decoded = await ctx.decodeAudioData(clip.value.slice(0));
    out.decoded = {rate: decoded.sampleRate, frames: decoded.length};
  } catch (e) { out.decoded = String(e); }
} catch (e) {
  out.exception = String(e && e.stack || e);
}
console.log("RESULT " + JSON.stringify(out));
await invoke("plugin:process|exit", {code: 7});
)JS";

// Two console lines of the page steer this test: TONE_NOW asks for the tone, RESULT carries the
// findings. The page only measures; the limits are judged here, after the harness has exited.
TEST(CaptureInTheWindow, PageDictatesAndChecksTheMicrophone) {
  SARVO_REQUIRE_PROGRAM("Xvfb");
  SARVO_REQUIRE_PROGRAM("dbus-daemon");
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  // The 48000 set here is the rate expected further down, both in the pcm messages and in the WAV
  // header; change them together.
  PrivatePulse pulse(PrivatePulseOptions{"float32le", 48000, 2});
  XSession session;

  TempDir pages;
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the harness starts.
  std::ofstream(pages.path() / "index.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
         "<script type=\"module\" src=\"/test.js\"></script></head><body>t</body></html>";
  std::ofstream(pages.path() / "index.html.csp")
      << "default-src 'self'; script-src 'self'; connect-src 'self' ipc://localhost";
  std::ofstream(pages.path() / "test.js") << kPageScript;

  auto env = session.env();
  // Both waits below depend on the page's console lines reaching the harness's output.
  env["SARVO_WEB_CONSOLE"] = "1";
  // PulseAudio clients connect to the server named here, so the capture hears the private server
  // and not the one of the desktop running the tests.
  env["PULSE_SERVER"] = pulse.server();
  ChildProcess harness({std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness", pages.path().string()},
                       env, session.home() / "harness.log");
  // Silence first, then the tone once the page says so.
  ASSERT_TRUE(eventually([&] { return harness.output().find("TONE_NOW") != std::string::npos; }, 60s))
      << harness.output();
  // A sine of amplitude 0.5 has an RMS of about 0.354, well over the 0.1 at which the page takes
  // the tone as arrived. It has to go on sounding through the clip recording too, which comes
  // after the dictation.
  pulse.play_tone(440.0, 0.5);
  auto status = harness.wait_for(60s);
  // Without a status the harness was still running after 60 s, and there would be no exit code to
  // compare.
  ASSERT_TRUE(status.has_value()) << harness.output();
  EXPECT_EQ(*status, 7) << harness.output();
  auto r = tagged_json_line(harness.output(), "RESULT");
  ASSERT_TRUE(r.has_value()) << harness.output();
  Json& res = *r;
  // Each failure from here on prints the page's whole result, as a single number rarely explains
  // itself.
  SCOPED_TRACE(res.dump());
  RecordProperty("page_result", res.dump());
  // After an exception the later fields are absent, so the checks below would fail for the wrong
  // reason.
  ASSERT_FALSE(res.contains("exception"));

  EXPECT_EQ(res["start"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(res["stop"], (Json{{"ok", true}, {"value", nullptr}}));
  // The page lists each type once, in order of first arrival. This therefore also shows that no
  // error message came and that samples preceded the end.
  EXPECT_EQ(res["types"], (Json{"pcm", "stopped"}));
  EXPECT_EQ(res["last"], (Json{{"type", "stopped"}}));
  // The rate is what the stream declares, and the tone's frequency counted in the samples at that
  // rate shows that they are at it. No clock: a loaded machine delivers in bursts after a stall.
  EXPECT_EQ(res["rates"], (Json{48000}));
  // The page leaves this null when the messages did not agree on one rate, and a null could not be
  // read as a double.
  ASSERT_TRUE(res["toneHz"].is_number());
  // A sine crosses zero upwards once per period: 396 crossings in 43200 samples at 48000 Hz make
  // 440 Hz. Samples really taken at 44100 Hz but declared as 48000 would count as about 479,
  // outside the 22 Hz allowed.
  EXPECT_NEAR(res["toneHz"].get<double>(), 440.0, 22.0);
  // The highest level of the first 600 ms, not an average, so one noisy block is enough to fail
  // it.
  EXPECT_LT(res["quietLevel"].get<double>(), 0.01);
  // A message per 40 ms block: about 22 in the 900 ms of tone.
  EXPECT_GT(res["toneMessages"].get<int>(), 10);
  // The RMS of a sine is its amplitude over the square root of two, here 0.354. The page takes the
  // median over the messages, which a few blocks with gaps hardly move.
  EXPECT_NEAR(res["toneLevel"].get<double>(), 0.5 / std::sqrt(2.0), 0.05);

  EXPECT_EQ(res["clipStart"]["ok"], true);
  // A single reading at one moment, so the bound lies far below the 0.354 of a full block of tone.
  EXPECT_GT(res["clipLevel"]["value"]["level"].get<double>(), 0.05);
  EXPECT_TRUE(res["clipOk"].get<bool>());
  auto& wav = res["wav"];
  EXPECT_EQ(wav["riff"], "RIFF");
  EXPECT_EQ(wav["wave"], "WAVE");
  EXPECT_EQ(wav["fmt"], "fmt ");
  EXPECT_EQ(wav["data"], "data");
  EXPECT_EQ(wav["channels"], 1);
  EXPECT_EQ(wav["rate"], 48000);
  EXPECT_EQ(wav["bits"], 16);
  // The header takes 44 bytes and the samples are the rest of the file.
  EXPECT_EQ(wav["dataSize"].get<int64_t>() + 44, wav["bytes"].get<int64_t>());
  // The RIFF size leaves out the tag and the size field themselves, 8 bytes.
  EXPECT_EQ(wav["riffSize"].get<int64_t>() + 8, wav["bytes"].get<int64_t>());
  // At least the page's 700 ms less the stream's start-up, at most the time the calls took.
  double clip_seconds = wav["dataSize"].get<double>() / 2 / 48000;
  // The duration is the data size over 2 bytes a sample and 48000 samples a second, so 0.45 s is
  // 43200 bytes. That grants the stream 250 ms of the page's 700 to start up.
  EXPECT_GT(clip_seconds, 0.45);
  EXPECT_LE(clip_seconds, res["clipWindowSeconds"].get<double>() + 0.05);
  // The page takes windows of 1920 bytes, which are 960 samples or 20 ms, and only from the second
  // half of the clip, so a silent beginning does not count.
  EXPECT_NEAR(wav["rmsSecondHalf"].get<double>(), 0.5 / std::sqrt(2.0), 0.05);
  // When the browser's decoder rejects the clip, the page stores the error's text here, a string
  // and not an object.
  ASSERT_TRUE(res["decoded"].is_object());
  EXPECT_GT(res["decoded"]["frames"].get<int>(), 0);
}

}  // namespace
}  // namespace sarvo::testing
