// The capture panel while a desktop recording runs, in headless chromium with the shell's own
// bridge script against the development service. The bridge's calls are answered by a scripted
// recorder whose level changes on every reply, served as plain requests by the page's own server
// (no request interception, which would cost the page more than the interface does):
//   - from the level reply's arrival to the frame that paints the meter: median and 99th
//     percentile, against a bare reply-to-next-frame in the same page (the reference);
//   - the page's main-thread work (task time per wall-clock time: a share of one core) while
//     recording, against the same page with a bare meter of its own (one bar, moved by the same
//     level replies at the same pace, no interface): rounds of the two, interleaved.
//
//   node bench/capture.mjs [--seconds 10] [--rounds 3] [--build DIR]
// The interface is built into a temporary folder, or into DIR (kept, and reused by a later run
// with the same DIR).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { baseCommands, buildInterface, freePort, installFakeBridgeScript, startDevservice, startStaticServer } from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const seconds = Number(option("--seconds", "10")) || 10;
const rounds = Math.max(1, Number(option("--rounds", "3")) || 3);
const keptBuild = option("--build", null);
const outDir = keptBuild ? path.resolve(keptBuild) : fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-capture-bench-"));
const metaFile = path.join(outDir, ".service.json");
let servicePort;
if (keptBuild && fs.existsSync(path.join(outDir, "index.html")) && fs.existsSync(metaFile)) {
  servicePort = JSON.parse(fs.readFileSync(metaFile, "utf8")).servicePort;
} else {
  servicePort = await freePort();
  fs.rmSync(outDir, { recursive: true, force: true });
  buildInterface(outDir, `http://127.0.0.1:${servicePort}`);
  fs.writeFileSync(metaFile, JSON.stringify({ servicePort }));
}
const serviceOrigin = `http://127.0.0.1:${servicePort}`;
const browser = await chromium.launch({ executablePath: process.env.SARVO_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });

const quantile = (values, q) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

async function token() {
  const r = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  return (await r.json()).meta.session_token;
}

async function post(t, route, body) {
  const r = await fetch(`${service.base}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Session-Token": t },
    body: JSON.stringify(body),
  });
  return r.json();
}

const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };
let n = 0;
// A level that differs on every reply, so that every reply changes the meter.
const level = () => ({ active: true, level: 0.01 + 0.5 * ((n++ * 0.37) % 1), capture_lost: false, server_invalidated: false, storage_failing: false });
const shell = baseCommands({
  audio_v3_microphone_permission_request: () => permission,
  audio_v3_microphone_permission_status: () => permission,
  audio_v3_audio_input_devices: () => ({ supported: true, platform: "linux", devices: [{ id: "pulse:mic", name: "Mic" }] }),
  audio_v3_recorder_start: () => ({ active: true, level: 0, capture_lost: false, server_invalidated: false, storage_failing: false }),
  audio_v3_recorder_level: level,
  audio_v3_recorder_stop: () => "/data/r",
  audio_v3_recording_set_delivery_context: () => null,
  audio_v3_delivery_configure: () => ({ configured: true }),
  audio_v3_delivery_worker_start: () => ({ active: true }),
  recording_power_acquire: () => ({ active: true }),
  recording_power_release: () => ({ active: false }),
  bench_ping: () => null,
});
const site = await startStaticServer(outDir, { serviceDomain: "sarvo.example", serviceOrigin }, serviceOrigin, shell.commands);
const service = await startDevservice(servicePort, [site.origin]);

try {
  const t = await token();
  const patient = await post(t, "/api/patients/", { first_name: "Bench", last_name: "Mark" });
  const session = await post(t, "/api/v3/sessions/", { patient_uuid: patient.uuid });
  shell.setStoredToken(t);
  const context = await browser.newContext({ baseURL: site.origin, viewport: { width: 1280, height: 800 } });
  await installFakeBridgeScript(context);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskSeconds = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const share = async (work) => {
    const before = await taskSeconds();
    const t0 = performance.now();
    await work();
    return (await taskSeconds() - before) / ((performance.now() - t0) / 1000);
  };

  await page.goto(`/sessions-v3/${session.uuid}`);
  await page.getByTestId("capture-start").waitFor();
  await page.waitForTimeout(1_000);
  await page.evaluate(() => {
    const w = window;
    w.__bench = { replies: [], paints: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name.includes("/__ipc/audio_v3_recorder_level")) w.__bench.replies.push(e.responseEnd);
    }).observe({ type: "resource", buffered: false });
  });

  const recordingShares = [];
  const referenceShares = [];
  for (let round = 0; round < rounds; round++) {
    // The interface recording: its level poll, its meter and whatever else it draws meanwhile.
    await page.getByTestId("capture-start").click();
    await page.getByTestId("level-meter").waitFor();
    await page.evaluate(() => {
      const w = window;
      const meter = document.querySelector("[data-testid=level-meter]");
      new MutationObserver(() => {
        const changed = performance.now();
        requestAnimationFrame(() => w.__bench.paints.push({ changed, painted: performance.now() }));
      }).observe(meter, { attributes: true, attributeFilter: ["style"] });
    });
    recordingShares.push(await share(() => page.waitForTimeout(seconds * 1000)));
    await page.getByTestId("capture-stop").click();
    await page.getByTestId("capture-start").waitFor();
    await page.waitForTimeout(1_000);
    // The reference: the same page with a bare meter of its own, one bar moved by the same level
    // replies through the same bridge at the same pace.
    referenceShares.push(
      await share(() =>
        page.evaluate(async (ms) => {
          const S = window.__SARVO_SHELL__;
          const bar = document.createElement("div");
          // Drawn as the interface draws its meter: the fill is the bar's first background.
          bar.style.cssText = "position:fixed;left:16px;bottom:16px;width:240px;height:8px;background:linear-gradient(#16a34a,#16a34a) left / 0% 100% no-repeat, #ddd";
          document.body.append(bar);
          const timer = setInterval(async () => {
            const r = await fetch(S.ipcBase + "audio_v3_recorder_level", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
            bar.style.backgroundSize = `${(await r.json()).level * 100}% 100%`;
          }, 100);
          await new Promise((r) => setTimeout(r, ms));
          clearInterval(timer);
          bar.remove();
        }, seconds * 1000),
      ),
    );
  }
  const { replies, paints } = await page.evaluate(() => window.__bench);

  // Each painted meter change belongs to the last reply that arrived before the change.
  const latencies = [];
  for (const p of paints) {
    let reply = null;
    for (const r of replies) if (r <= p.changed) reply = r;
    if (reply !== null && p.changed - reply < 1_000) latencies.push(p.painted - reply);
  }
  // The reference: a reply of the same bridge and the next frame, with no interface work between.
  const reference = await page.evaluate(async (count) => {
    const out = [];
    for (let i = 0; i < count; i++) {
      await fetch(window.__SARVO_SHELL__.ipcBase + "bench_ping", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      const arrived = performance.now();
      await new Promise((r) => requestAnimationFrame(r));
      out.push(performance.now() - arrived);
      await new Promise((r) => setTimeout(r, 50));
    }
    return out;
  }, 100);

  const med = quantile(latencies, 0.5);
  const p99 = quantile(latencies, 0.99);
  const refMed = quantile(reference, 0.5);
  const refP99 = quantile(reference, 0.99);
  const recordingShare = quantile(recordingShares, 0.5);
  const referenceShare = quantile(referenceShares, 0.5);
  const percent = (v) => `${(v * 100).toFixed(2)} %`;
  console.log(`level reply → meter painted: median ${med.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms over ${latencies.length} replies (goal: p99 under 50 ms)`);
  console.log(`reference reply → next frame: median ${refMed.toFixed(1)} ms, p99 ${refP99.toFixed(1)} ms; ratio median ${(med / refMed).toFixed(2)}, p99 ${(p99 / refP99).toFixed(2)}`);
  console.log(`page main-thread work while recording: ${percent(recordingShare)} of a core (median of ${rounds} rounds: ${recordingShares.map(percent).join(", ")}; goal: under 5 %)`);
  console.log(`the same page with a bare meter at the same pace (reference): ${percent(referenceShare)} (${referenceShares.map(percent).join(", ")}); ratio ${(recordingShare / Math.max(referenceShare, 1e-6)).toFixed(2)}`);
  await context.close();
} finally {
  await browser.close();
  service.stop();
  await site.stop();
  if (!keptBuild) fs.rmSync(outDir, { recursive: true, force: true });
}
