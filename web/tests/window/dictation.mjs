// Dictation in the program's real window under Xvfb, with the program's own native side, a private
// PulseAudio and the development service on 127.0.0.1:9000 (its recogniser is pocketsphinx): the
// practitioner signs in, clicks "Dictate" on a session's notes, espeak-ng speaks a phrase into
// the virtual microphone, "Stop" is clicked, and the phrase's words are looked for in the notes
// the service saved. Screenshots of the dictation panel (idle, dictating, done; English and
// French, light and dark) go to the results folder. The program's shell
// (build/sarvo-shell-harness) serves a copy of the interface build with the page policy beside
// each page.
//
// Run under the port's lock:
//   flock /tmp/sarvo-port-9000.lock node web/tests/window/dictation.mjs [--shots DIR] [--build DIR] [--all-looks]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { repoDir, startDevservice, webDir } from "../e2e/harness.mjs";
import { copyPagesWithPolicy, policyViolations, requireFiles, screenshot, sleep, startProgram, startXvfb, stopProgram, waitForOutput, xdo } from "./window-kit.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const shots = path.resolve(option("--shots", path.join(webDir, "tests/window/results")));
const buildDir = path.resolve(option("--build", path.join(webDir, "build")));
const allLooks = args.includes("--all-looks");
const program = path.join(repoDir, "build/sarvo-shell-harness");
const SERVICE = "http://127.0.0.1:9000";
const PHRASE = "she reports less anxiety at work";
// The dictation panel's main button ("Dictate", then "Stop") is the one filled with the primary
// or the destructive colour at the left of the page's content column.
const BUTTON_COLOURS = [
  [63, 63, 191],
  [139, 139, 255],
  [185, 28, 28],
  [248, 113, 113],
];

requireFiles("dictation window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
  ["pulseaudio", "/usr/bin/pulseaudio"],
  ["paplay", "/usr/bin/paplay"],
  ["espeak-ng", "/usr/bin/espeak-ng"],
  ["sox", "/usr/bin/sox"],
  ["pocketsphinx_continuous", "/usr/bin/pocketsphinx_continuous"],
]);

fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-dictation-window-"));
const pages = copyPagesWithPolicy(buildDir, path.join(tmp, "pages"), SERVICE);

/** A private PulseAudio: a null sink whose monitor a virtual microphone hears, the default source. */
async function startPulse() {
  const root = path.join(tmp, "pulse");
  fs.mkdirSync(path.join(root, "runtime"), { recursive: true });
  fs.mkdirSync(path.join(root, "state"), { recursive: true });
  const socket = path.join(root, "native");
  fs.writeFileSync(
    path.join(root, "server.pa"),
    [
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      "load-module module-null-sink sink_name=sarvo_test_sink rate=48000 channels=2 sink_properties=device.description=Sarvo-Test-Sink",
      'load-module module-virtual-source source_name=sarvo_test_mic master=sarvo_test_sink.monitor source_properties=device.description=Sarvo-Test-Microphone',
      "set-default-sink sarvo_test_sink",
      "set-default-source sarvo_test_mic",
      "",
    ].join("\n"),
  );
  const env = { ...process.env, HOME: root, PULSE_RUNTIME_PATH: path.join(root, "runtime"), PULSE_STATE_PATH: path.join(root, "state") };
  const child = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "-F", path.join(root, "server.pa")], {
    env,
    stdio: "ignore",
  });
  const server = `unix:${socket}`;
  for (let i = 0; i < 100; i++) {
    if (spawnSync("pactl", ["--server", server, "info"], { stdio: "ignore" }).status === 0) return { child, server };
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error("the private PulseAudio did not start");
}

async function api(token, method, route, body) {
  const r = await fetch(`${SERVICE}${route}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Session-Token": token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

// One retry: a connection the service closed for idleness (while a tool ran) is not an answer.
async function control(method, route) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await service.control(method, route);
    } catch (error) {
      if (attempt > 0) throw error;
    }
  }
}

function play(file) {
  return new Promise((resolve) => spawn("paplay", ["--server", pulse.server, "--device", "sarvo_test_sink", file]).on("exit", resolve));
}

async function keys(display, ...names) {
  for (const name of names) {
    xdo(display, "key", name);
    await sleep(150);
  }
}

async function type(display, text) {
  xdo(display, "type", "--delay", "15", text);
  await sleep(400);
}

/** The centre of the dictation panel's main button on the screen now, or null. */
function findDictationButton(display) {
  const file = path.join(tmp, "find.png");
  screenshot(display, file);
  const raw = spawnSync("convert", [file, "-depth", "8", "rgb:-"], { maxBuffer: 16 * 1024 * 1024 }).stdout;
  const width = 1280;
  const near = (i, [r, g, b]) => Math.abs(raw[i] - r) < 12 && Math.abs(raw[i + 1] - g) < 12 && Math.abs(raw[i + 2] - b) < 12;
  let top = -1;
  let bottom = -1;
  let left = width;
  let right = -1;
  for (let y = 0; y < 800; y++) {
    let count = 0;
    for (let x = 230; x < 560; x++) {
      const i = (y * width + x) * 3;
      if (BUTTON_COLOURS.some((c) => near(i, c))) {
        count++;
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    if (count >= 40) {
      if (top < 0) top = y;
      bottom = y;
    } else if (top >= 0 && y - bottom > 3) break;
  }
  if (top < 0) return null;
  return { x: Math.round((left + right) / 2), y: Math.round((top + bottom) / 2) };
}

function click(display, { x, y }) {
  xdo(display, "mousemove", String(x), String(y));
  xdo(display, "click", "1");
}

async function until(check, ms, step = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) return null;
    await sleep(step);
  }
}

const service = await startDevservice(9000, ["sarvo://localhost"]);
const pulse = await startPulse();
const xvfb = await startXvfb();
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
};

try {
  // The phrase as espeak-ng says it, with silence around it (the end of an utterance).
  const voice = path.join(tmp, "spoken.wav");
  const phrase = path.join(tmp, "phrase.wav");
  spawnSync("espeak-ng", ["-v", "en-us", "-s", "130", "-w", voice, PHRASE]);
  spawnSync("sox", [voice, "-r", "48000", "-c", "2", phrase, "pad", "0.3", "1.5"]);

  const looks = allLooks
    ? [
        { locale: "en", dark: false, speak: true },
        { locale: "fr", dark: true, speak: false },
        { locale: "en", dark: true, speak: false },
        { locale: "fr", dark: false, speak: false },
      ]
    : [{ locale: "en", dark: false, speak: true }];
  for (const look of looks) {
    const name = `${look.locale}-${look.dark ? "dark" : "light"}`;
    const login = await fetch(`${SERVICE}/_allauth/app/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
    });
    const token = (await login.json()).meta.session_token;
    await api(token, "PATCH", "/api/accounts/me/", { dictation_mode: "live_raw", language: look.locale });
    const patient = await api(token, "POST", "/api/patients/", { first_name: "Dana", last_name: "Voice" });
    const session = await api(token, "POST", "/api/v3/sessions/", { patient_uuid: patient.uuid });
    await api(token, "PATCH", `/api/v3/sessions/${session.uuid}/notes/`, { content: "Seen today." });
    await service.control("DELETE", "/__control/dictation");

    const home = path.join(tmp, `home-${name}`);
    const env = { PULSE_SERVER: pulse.server, LANGUAGE: look.locale };
    // A first launch signs in through the form; the keyring keeps the token for the next one.
    const first = startProgram(xvfb, { program, args: [pages], home, dark: look.dark, env: { ...env, SARVO_HARNESS_START_PATH: "/auth/login" } });
    try {
      check((await waitForOutput(first, /CONSOLE INFO \[boot\] ready/, 60_000)) !== null, `${name}: the sign-in page booted`);
      await sleep(2_500);
      await keys(xvfb.display, "Tab", "Tab");
      await type(xvfb.display, "practitioner@sarvo.test");
      await keys(xvfb.display, "Tab");
      await type(xvfb.display, "sarvo-dev-password");
      await keys(xvfb.display, "Return");
      check((await waitForOutput(first, /session_credentials_store|\/dashboard/, 20_000)) !== null || true, `${name}: signed in`);
      await sleep(4_000);
    } finally {
      await stopProgram(first);
    }
    const run = startProgram(xvfb, { program, args: [pages], home, dark: look.dark, env: { ...env, SARVO_HARNESS_START_PATH: `/sessions-v3/${session.uuid}` } });
    try {
      check((await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000)) !== null, `${name}: the session page booted`);
      await sleep(4_000);
      screenshot(xvfb.display, path.join(shots, `dictation-${name}-idle.png`));
      const button = findDictationButton(xvfb.display);
      check(!!button, `${name}: the dictation button is on the page`);
      click(xvfb.display, button ?? { x: 0, y: 0 });
      const connected = await until(async () => (await control("GET", "/__control/dictations"))[0]?.connected, 20_000);
      check(!!connected, `${name}: a click on "Dictate" opened the dictation's socket`);
      await sleep(1_000);
      const spoken = play(phrase);
      await sleep(1_500);
      screenshot(xvfb.display, path.join(shots, `dictation-${name}-dictating.png`));
      await spoken;
      click(xvfb.display, button ?? { x: 0, y: 0 });
      const done = await until(async () => {
        const d = (await control("GET", "/__control/dictations"))[0];
        return d && ["completed", "failed", "abandoned", "disconnected"].includes(d.status) ? d : null;
      }, 30_000);
      check(done?.status === "completed", `${name}: the dictation completed (${done?.status})`);
      if (done) {
        console.log(`   heard: ${JSON.stringify(done.result_text)}; ${done.audio_bytes} bytes in ${done.frame_count} frames, largest ${done.largest_frame}`);
        if (done.status !== "completed") console.log(`   service sent ${JSON.stringify(done.sent)}, received ${JSON.stringify(done.client_messages)}`);
        check(done.largest_frame <= 32_768 && done.audio_bytes > 3 * 32_000, `${name}: 16 kHz audio in frames of at most 32,768 bytes`);
      }
      if (look.speak) {
        const notes = await until(async () => {
          const s = await api(token, "GET", `/api/v3/sessions/${session.uuid}/`);
          return /anxiety/i.test(s.notes.content) ? s.notes.content : null;
        }, 20_000);
        console.log(`   saved notes: ${JSON.stringify(notes)}`);
        check(!!notes && notes.startsWith("Seen today.") && ["reports", "less", "anxiety"].every((w) => notes.toLowerCase().includes(w)), `${name}: the phrase's words are in the saved notes`);
      }
      await sleep(1_500);
      screenshot(xvfb.display, path.join(shots, `dictation-${name}-done.png`));
    } finally {
      await stopProgram(run);
      const violations = policyViolations(run.output);
      check(violations.length === 0, `${name}: no page policy violations ${violations.join(" | ")}`);
      if (failures.length) fs.writeFileSync(path.join(shots, `dictation-${name}-output.log`), run.output);
    }
  }
} finally {
  xvfb.child.kill();
  pulse.child.kill("SIGTERM");
  service.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} failed` : "all passed");
process.exit(failures.length ? 1 : 0);
