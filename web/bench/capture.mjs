// The capture panel while a desktop recording runs, in headless chromium with the shell's own
// bridge script (its transport answered by a scripted recorder whose level changes every reply)
// against the development service:
//   - from the level reply's arrival to the frame that paints the meter: median and 99th
//     percentile, against a bare reply-to-next-frame in the same page (the reference);
//   - the page's main-thread work (task time per wall-clock time: a share of one core) while
//     recording, against the same page open without a capture.
//
//   node bench/capture.mjs [--seconds 20]     (builds into .build-e2e unless SARVO_E2E_REUSE_BUILD=1)
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { baseCommands, buildInterface, freePort, installFakeShell, startDevservice, startStaticServer, webDir } from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const seconds = Number(args[args.indexOf("--seconds") + 1] || 20) || 20;
const outDir = path.join(webDir, ".build-e2e");
const servicePort = await freePort();
const serviceOrigin = `http://127.0.0.1:${servicePort}`;
let reuse = process.env.SARVO_E2E_REUSE_BUILD === "1" && fs.existsSync(path.join(outDir, "index.html"));
if (reuse) {
  const meta = JSON.parse(fs.readFileSync(path.join(outDir, ".service.json"), "utf8"));
  reuse = meta.serviceOrigin === serviceOrigin;
}
if (!reuse) {
  fs.rmSync(outDir, { recursive: true, force: true });
  buildInterface(".build-e2e", serviceOrigin);
  fs.writeFileSync(path.join(outDir, ".service.json"), JSON.stringify({ serviceOrigin }));
}
const site = await startStaticServer(outDir, { serviceDomain: "sarvo.example", serviceOrigin }, serviceOrigin);
const service = await startDevservice(servicePort, [site.origin]);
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

try {
  const t = await token();
  const patient = await post(t, "/api/patients/", { first_name: "Bench", last_name: "Mark" });
  const session = await post(t, "/api/v3/sessions/", { patient_uuid: patient.uuid });
  const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };
  let n = 0;
  const shell = baseCommands({
    audio_v3_microphone_permission_request: () => permission,
    audio_v3_microphone_permission_status: () => permission,
    audio_v3_audio_input_devices: () => ({ supported: true, platform: "linux", devices: [{ id: "pulse:mic", name: "Mic" }] }),
    audio_v3_recorder_start: () => ({ active: true, level: 0, capture_lost: false, server_invalidated: false, storage_failing: false }),
    // A level that differs on every reply, so that every reply changes the meter.
    audio_v3_recorder_level: () => ({ active: true, level: 0.01 + 0.5 * ((n++ * 0.37) % 1), capture_lost: false, server_invalidated: false, storage_failing: false }),
    audio_v3_recorder_stop: () => "/data/r",
    audio_v3_recording_set_delivery_context: () => null,
    audio_v3_delivery_configure: () => ({ configured: true }),
    audio_v3_delivery_worker_start: () => ({ active: true }),
    recording_power_acquire: () => ({ active: true }),
    recording_power_release: () => ({ active: false }),
    bench_ping: () => null,
  });
  shell.setStoredToken(t);
  const context = await browser.newContext({ baseURL: site.origin, viewport: { width: 1280, height: 800 } });
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskSeconds = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

  await page.goto(`/sessions-v3/${session.uuid}`);
  await page.getByTestId("capture-start").waitFor();
  await page.waitForTimeout(1_000);

  // The page open without a capture: the reference of the page's work.
  let before = await taskSeconds();
  let t0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const idleShare = (await taskSeconds() - before) / ((Date.now() - t0) / 1000);

  if (process.env.BENCH_NO_ANIM) await page.addStyleTag({ content: "*{animation:none !important}" });
  await page.getByTestId("capture-start").click();
  await page.getByTestId("level-meter").waitFor();
  await page.evaluate(() => {
    const w = window;
    w.__bench = { replies: [], paints: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name.includes("/__ipc/audio_v3_recorder_level")) w.__bench.replies.push(e.responseEnd);
    }).observe({ type: "resource", buffered: false });
    const fill = document.querySelector("[data-testid=level-meter] .fill") ?? document.querySelector("[data-testid=level-meter] div");
    new MutationObserver(() => {
      const changed = performance.now();
      requestAnimationFrame(() => w.__bench.paints.push({ changed, painted: performance.now() }));
    }).observe(fill, { attributes: true, attributeFilter: ["style"] });
  });
  if (process.env.BENCH_PROFILE) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.start");
  }
  before = await taskSeconds();
  t0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  if (process.env.BENCH_PROFILE) {
    const { profile } = await cdp.send("Profiler.stop");
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
    });
    console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${(v / 1000).toFixed(0)} ms ${k}`).join("\n"));
  }
  const recordingShare = (await taskSeconds() - before) / ((Date.now() - t0) / 1000);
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
  await page.getByTestId("capture-stop").click();
  await page.waitForTimeout(1_000);
  // The bridge transport alone: ten replies a second, as the level poll makes, with nothing drawn.
  before = await taskSeconds();
  t0 = Date.now();
  await page.evaluate(async (ms) => {
    const end = performance.now() + ms;
    const timer = setInterval(() => {
      void fetch(window.__SARVO_SHELL__.ipcBase + "bench_ping", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    }, 100);
    while (performance.now() < end) await new Promise((r) => setTimeout(r, 200));
    clearInterval(timer);
  }, seconds * 1000);
  const transportShare = (await taskSeconds() - before) / ((Date.now() - t0) / 1000);

  const med = quantile(latencies, 0.5);
  const p99 = quantile(latencies, 0.99);
  const refMed = quantile(reference, 0.5);
  const refP99 = quantile(reference, 0.99);
  console.log(`level reply → meter painted: median ${med.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms over ${latencies.length} replies (goal: p99 under 50 ms)`);
  console.log(`reference reply → next frame: median ${refMed.toFixed(1)} ms, p99 ${refP99.toFixed(1)} ms; ratio median ${(med / refMed).toFixed(2)}, p99 ${(p99 / refP99).toFixed(2)}`);
  console.log(`page main-thread work while recording: ${(recordingShare * 100).toFixed(2)} % of a core (goal: under 5 %)`);
  console.log(`same page without a capture (reference): ${(idleShare * 100).toFixed(2)} % of a core; ratio ${(recordingShare / Math.max(idleShare, 1e-6)).toFixed(1)}`);
  console.log(`this harness's bridge transport alone at 10 replies a second: ${(transportShare * 100).toFixed(2)} % of a core; the interface's own share while recording: ${(Math.max(0, recordingShare - transportShare) * 100).toFixed(2)} % (ratio recording / transport ${(recordingShare / Math.max(transportShare, 1e-6)).toFixed(2)})`);
  await context.close();
} finally {
  await browser.close();
  service.stop();
  await site.stop();
}
