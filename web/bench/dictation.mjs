// The session page's work while a desktop dictation runs, in headless chromium with the shell's own
// bridge script against the development service (its socket answering as scripted, so the service
// does no recognition): the native side's channel pushes 48 kHz samples as the dictation stream
// sends them (100 messages a second of 480 samples, their bytes in base64), the page
// resamples them to 16 kHz and streams them over the socket.
//   - the page's main-thread work (task time per wall-clock time: a share of one core) while
//     dictating, against the same page open without a dictation (the reference of the same run).
//
//   node bench/dictation.mjs [--seconds 20]     (builds into .build-e2e unless SARVO_E2E_REUSE_BUILD=1)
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

async function call(t, method, route, body) {
  const r = await fetch(`${service.base}${route}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Session-Token": t },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

/** Main-thread task time over wall-clock time for `ms`, from the page's own counters. */
async function coreShare(cdp, ms) {
  const read = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const a = await read();
  await new Promise((r) => setTimeout(r, ms));
  const b = await read();
  return (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);
}

try {
  const login = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  const t = (await login.json()).meta.session_token;
  await call(t, "PATCH", "/api/accounts/me/", { dictation_mode: "live_raw" });
  const patient = await call(t, "POST", "/api/patients/", { first_name: "Bench", last_name: "Mark" });
  const session = await call(t, "POST", "/api/v3/sessions/", { patient_uuid: patient.uuid });
  await service.control("POST", "/__control/dictation/script", {
    steps: [{ on: "open", send: { type: "ready" } }, { on: "audio", bytes: 32_000, send: { type: "interim", text: "listening" } }],
  });
  const native = {};
  const shell = baseCommands({
    audio_v3_microphone_permission_request: () => ({ supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false }),
    audio_v3_microphone_permission_status: () => ({ supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false }),
    audio_v3_audio_input_devices: () => ({ supported: true, platform: "linux", devices: [], skipped_device_errors: [] }),
    dictation_start: (a) => {
      native.channel = Number(String(a.onPcm).split(":")[1]);
      return null;
    },
    dictation_stop: () => null,
    dictation_set_active: () => null,
  });
  shell.setStoredToken(t);
  const context = await browser.newContext({ baseURL: site.origin, viewport: { width: 1280, height: 800 } });
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.goto(`/sessions-v3/${session.uuid}`);
  const panel = page.getByTestId("dictation-panel");
  await panel.waitFor();
  await new Promise((r) => setTimeout(r, 2_000));

  const idle = await coreShare(cdp, seconds * 1000);

  await panel.getByRole("button", { name: "Dictate" }).click();
  for (let i = 0; i < 100 && native.channel === undefined; i++) await new Promise((r) => setTimeout(r, 50));
  // The stream as the native side pushes it: the samples' float bytes in base64 beside the
  // message's other fields, read by the shell's script.
  await page.evaluate((channel) => {
    const rate = 48_000;
    let n = 0;
    window.__benchPush = setInterval(() => {
      const samples = new Float32Array(480);
      for (let i = 0; i < 480; i++, n++) samples[i] = 0.3 * Math.sin((2 * Math.PI * 440 * n) / rate);
      let text = "";
      for (const b of new Uint8Array(samples.buffer)) text += String.fromCharCode(b);
      window.__SARVO_SHELL__._dispatchChannelSamples(channel, { type: "pcm", samples: null, sampleRate: rate, level: 0.21 }, "samples", btoa(text));
    }, 10);
  }, native.channel);
  await panel.getByText("Dictating").waitFor();
  const dictating = await coreShare(cdp, seconds * 1000);
  const dictations = await service.control("GET", "/__control/dictations");
  const streamed = dictations.at(-1)?.audio_bytes ?? 0;
  await page.evaluate(() => clearInterval(window.__benchPush));

  const result = {
    seconds,
    page_idle_core_share: Number(idle.toFixed(4)),
    page_dictating_core_share: Number(dictating.toFixed(4)),
    dictating_over_idle: Number((dictating / Math.max(idle, 1e-6)).toFixed(2)),
    streamed_seconds_of_audio: Number((streamed / 32_000).toFixed(1)),
  };
  console.log(JSON.stringify(result, null, 2));
} finally {
  await browser.close();
  service.stop();
  await site.stop();
}
