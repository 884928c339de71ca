// The session page in the program's real window under Xvfb (build/sarvo-shell-harness serving a
// copy of web/build), with its own native recorder and dictation on a private PulseAudio that
// plays pink noise of a changing level into the virtual microphone, against the development
// service on 127.0.0.1:9000:
//   - from the arrival of each recorder level reply (the bridge's ipc:// reply) to the frame after
//     the meter's change: median and 99th percentile, against a bare ipc:// reply to the next
//     frame in the same page (the reference of the same run);
//   - the CPU of WebKit's web process, of the program's own process and of WebKit's network
//     process (/proc/<pid>/stat, user + system time per wall-clock time, a share of one core)
//     while recording and while dictating, against the same page open with nothing running (the
//     reference), split by thread.
// A probe script added to the copied pages (bench/capture_window_probe.js) takes the page-side
// times and prints them on the console once a second. It times only the first --seconds of the
// recording and is quiet afterwards: the CPU is measured over the next --seconds, without the
// probe's own reference calls and frame callbacks.
//
//   flock /tmp/sarvo-port-9000.lock node bench/capture_window.mjs [--seconds 20] [--shots DIR] [--dark]
//     [--language en|fr] [--no-animation] [--compositing-off] [--extra-css FILE] [--build DIR] [--program PATH]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startDevservice } from "../web/tests/e2e/harness.mjs";
import { pagePolicy } from "../web/scripts/policy.mjs";
import { requireFiles, screenshot, sleep, startProgram, startXvfb, stopProgram, waitForOutput, xdo } from "../web/tests/window/window-kit.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const seconds = Number(option("--seconds", "20"));
const shots = option("--shots", null);
// Without CSS animations (spinners and the like): how much of the page's work they are.
const noAnimation = args.includes("--no-animation");
// WebKit without accelerated compositing whatever the program decides (it decides so itself
// where only software GL is available, as under Xvfb): the page is painted on the CPU and only
// the damaged part is drawn again, instead of every frame going through software GL (llvmpipe).
const compositingOff = args.includes("--compositing-off");
// A style sheet added to every page, to try what a change of the page's styles would cost.
const extraCss = option("--extra-css", null);
const dark = args.includes("--dark");
// The interface's language (the account's and the program's): "en" or "fr".
const language = option("--language", "en");
// Another build's shell (--program PATH), for a before-and-after on one machine.
const program = path.resolve(option("--program", path.join(repo, "build/sarvo-shell-harness")));
// Another interface build (--build DIR) measured the same way, to compare two builds on one machine.
const buildDir = path.resolve(option("--build", path.join(repo, "web/build")));
const SERVICE = "http://127.0.0.1:9000";
const START = { x: 1036, y: 308 }; // the capture panel's "Start", then "Stop"
const DICTATE = { x: 315, y: 536 }; // the notes' "Dictate", then "Stop"

requireFiles("capture window bench", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["pulseaudio", "/usr/bin/pulseaudio"],
  ["paplay", "/usr/bin/paplay"],
  ["sox", "/usr/bin/sox"],
]);

if (shots) fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-capture-window-bench-"));
const quantile = (values, q) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

/** web/build with the probe loaded first on every page, and the page policy beside each page. */
function pagesWithProbe() {
  const pages = path.join(tmp, "pages");
  fs.cpSync(buildDir, pages, { recursive: true });
  fs.writeFileSync(path.join(pages, "bench-probe.js"), `window.__benchProbeMs = ${seconds * 1000};\n${fs.readFileSync(path.join(here, "capture_window_probe.js"), "utf8")}`);
  fs.writeFileSync(path.join(pages, "bench-no-animation.css"), "*, *::before, *::after { animation: none !important; }\n");
  if (extraCss) fs.copyFileSync(extraCss, path.join(pages, "bench-extra.css"));
  const head = `<head><script src="/bench-probe.js"></script>${noAnimation ? '<link rel="stylesheet" href="/bench-no-animation.css">' : ""}${extraCss ? '<link rel="stylesheet" href="/bench-extra.css">' : ""}`;
  for (const page of ["/index.html", "/200.html"]) {
    const file = path.join(pages, page);
    fs.writeFileSync(file, fs.readFileSync(file, "utf8").replace("<head>", head));
    fs.writeFileSync(`${file}.csp`, pagePolicy(pages, page, { serviceDomain: "sarvo.example", serviceOrigin: SERVICE }));
  }
  return pages;
}

async function startPulse() {
  const root = path.join(tmp, "pulse");
  fs.mkdirSync(path.join(root, "runtime"), { recursive: true });
  const socket = path.join(root, "native");
  fs.writeFileSync(
    path.join(root, "server.pa"),
    [
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      "load-module module-null-sink sink_name=bench_sink rate=48000 channels=2",
      "load-module module-virtual-source source_name=bench_mic master=bench_sink.monitor",
      "set-default-sink bench_sink",
      "set-default-source bench_mic",
      "",
    ].join("\n"),
  );
  const env = { ...process.env, HOME: root, PULSE_RUNTIME_PATH: path.join(root, "runtime"), PULSE_STATE_PATH: root };
  const child = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "-F", path.join(root, "server.pa")], { env, stdio: "ignore" });
  const server = `unix:${socket}`;
  for (let i = 0; i < 100; i++) {
    if (spawnSync("pactl", ["--server", server, "info"], { stdio: "ignore" }).status === 0) return { child, server };
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error("the private PulseAudio did not start");
}

// ---- /proc ----
const TICK = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;
function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { comm: text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")), ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}
function descendants(root) {
  const all = fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n)).map(Number);
  const parent = new Map(all.map((p) => [p, stat(p)?.ppid]));
  return all.filter((p) => {
    for (let q = p, i = 0; q && i < 50; q = parent.get(q), i++) if (q === root) return true;
    return false;
  });
}
const webProcess = (root) => descendants(root).find((p) => stat(p)?.comm.startsWith("WebKitWebProces"));
const shellProcess = (root) => descendants(root).find((p) => stat(p)?.comm.startsWith("sarvo-"));
const networkProcess = (root) => descendants(root).find((p) => stat(p)?.comm.startsWith("WebKitNetworkP"));

/** CPU ticks of each thread of `pid`, by thread name. */
function threadTicks(pid) {
  const byName = new Map();
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return byName;
  }
  for (const tid of tasks) {
    const s = stat(`${pid}/task/${tid}`);
    if (s) byName.set(s.comm, (byName.get(s.comm) ?? 0) + s.cpu);
  }
  return byName;
}

/**
 * The share of one core that each process of `pids` ({web, program, network}) used over `ms`,
 * their sum, and for each the threads that took most of it.
 */
async function treeShare(pids, ms) {
  const names = Object.keys(pids).filter((k) => pids[k]);
  const before = Object.fromEntries(names.map((k) => [k, { cpu: stat(pids[k]).cpu, threads: threadTicks(pids[k]) }]));
  const t0 = performance.now();
  await sleep(ms);
  const wall = (performance.now() - t0) / 1000;
  const out = { all: 0, threads: {} };
  for (const k of names) {
    out[k] = (stat(pids[k]).cpu - before[k].cpu) / TICK / wall;
    out.all += out[k];
    out.threads[k] = [...threadTicks(pids[k])]
      .map(([name, ticks]) => [name, (ticks - (before[k].threads.get(name) ?? 0)) / TICK / wall])
      .filter(([, v]) => v >= 0.003)
      .sort((x, y) => y[1] - x[1])
      .map(([name, v]) => `${name} ${(v * 100).toFixed(1)} %`)
      .join(", ");
  }
  return out;
}

function click(display, { x, y }) {
  xdo(display, "mousemove", String(x), String(y));
  xdo(display, "click", "1");
}

/** WebKit's composited frames per second (WEBKIT_SHOW_FPS) printed between `from` and `to`. */
function framesPerSecond(launch, from, to) {
  const values = [...launch.output.slice(from, to).matchAll(/FPS: ([0-9.]+)/g)].map((m) => Number(m[1]));
  return values.length === 0 ? 0 : values.reduce((a, b) => a + b, 0) / values.length;
}

/** Every probe line printed since `from` in the launch's output. */
function probeLines(launch, from) {
  return launch.output
    .slice(from)
    .split("\n")
    .map((l) => /\[bench-probe\] (\{.*\})/.exec(l)?.[1])
    .filter(Boolean)
    .map((j) => JSON.parse(j));
}

const service = await startDevservice(9000, ["sarvo://localhost"]);
const pulse = await startPulse();
const xvfb = await startXvfb();
let run = null;
try {
  const login = await fetch(`${SERVICE}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  const token = (await login.json()).meta.session_token;
  const api = async (method, route, body) =>
    (await fetch(`${SERVICE}${route}`, { method, headers: { "Content-Type": "application/json", "X-Session-Token": token }, body: body && JSON.stringify(body) })).json();
  await api("PATCH", "/api/accounts/me/", { dictation_mode: "deferred_raw", language });
  const patient = await api("POST", "/api/patients/", { first_name: "Bench", last_name: "Mark" });
  const session = await api("POST", "/api/v3/sessions/", { patient_uuid: patient.uuid });

  // Pink noise whose level changes four times a second: every level reply moves the meter.
  const noise = path.join(tmp, "noise.wav");
  spawnSync("sox", ["-n", "-r", "48000", "-c", "2", noise, "synth", String(seconds * 4 + 60), "pinknoise", "tremolo", "4", "80", "vol", "0.4"]);
  const player = spawn("paplay", ["--server", pulse.server, "--device", "bench_sink", noise], { stdio: "ignore" });

  const pages = pagesWithProbe();
  const home = path.join(tmp, "home");
  const env = { PULSE_SERVER: pulse.server, LANGUAGE: language, WEBKIT_SHOW_FPS: "1", ...(compositingOff ? { WEBKIT_DISABLE_COMPOSITING_MODE: "1" } : {}) };
  // A first launch signs in through the form; the keyring keeps the token for the next one.
  const first = startProgram(xvfb, { program, args: [pages], home, env: { ...env, SARVO_HARNESS_START_PATH: "/auth/login" } });
  try {
    if (!(await waitForOutput(first, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error("the sign-in page did not boot");
    await sleep(2_500);
    for (const k of ["Tab", "Tab"]) (xdo(xvfb.display, "key", k), await sleep(150));
    xdo(xvfb.display, "type", "--delay", "15", "practitioner@sarvo.test");
    xdo(xvfb.display, "key", "Tab");
    xdo(xvfb.display, "type", "--delay", "15", "sarvo-dev-password");
    xdo(xvfb.display, "key", "Return");
    await sleep(4_000);
  } finally {
    await stopProgram(first);
  }
  run = startProgram(xvfb, { program, args: [pages], home, dark, env: { ...env, SARVO_HARNESS_START_PATH: `/sessions-v3/${session.uuid}` } });
  if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error("the session page did not boot");
  await sleep(4_000);
  const web = webProcess(run.child.pid);
  const shell = shellProcess(run.child.pid);
  const network = networkProcess(run.child.pid);
  if (!web) throw new Error("no WebKit web process under the program");
  const tree = { web, program: shell, network };

  // The reference: the same page open with nothing running.
  const idle = await treeShare(tree, seconds * 1000);

  click(xvfb.display, START);
  const recording = await (async () => {
    for (let i = 0; i < 200; i++) {
      if ((await service.control("GET", "/__control/v3/recordings")).some((r) => r.session_uuid === session.uuid)) return true;
      await sleep(100);
    }
    return false;
  })();
  if (!recording) throw new Error("the recording did not start");
  const mark = run.output.length;
  // The probe times the meter over the recording's first --seconds, then is quiet.
  await sleep(seconds * 1000 + 1_200);
  const lines = probeLines(run, mark);
  const latencies = lines.flatMap((l) => l.meter);
  const reference = lines.flatMap((l) => l.reference);
  if (shots) screenshot(xvfb.display, path.join(shots, "bench-capture-recording.png"));
  const recordingMark = run.output.length;
  const recordingCpu = await treeShare(tree, seconds * 1000);
  const recordingFps = framesPerSecond(run, recordingMark, run.output.length);
  click(xvfb.display, START);
  await sleep(4_000);

  click(xvfb.display, DICTATE);
  const dictating = await (async () => {
    for (let i = 0; i < 200; i++) {
      if ((await service.control("GET", "/__control/dictations"))[0]?.connected) return true;
      await sleep(100);
    }
    return false;
  })();
  if (!dictating) throw new Error("the dictation did not start");
  await sleep(2_000);
  if (shots) screenshot(xvfb.display, path.join(shots, "bench-dictating.png"));
  const dictationMark = run.output.length;
  const dictationCpu = await treeShare(tree, seconds * 1000);
  const dictationFps = framesPerSecond(run, dictationMark, run.output.length);
  click(xvfb.display, DICTATE);
  player.kill();

  console.log(`machine load (1 min) at the end: ${os.loadavg()[0].toFixed(2)} on ${os.cpus().length} cores`);
  const med = quantile(latencies, 0.5);
  const p99 = quantile(latencies, 0.99);
  const refMed = quantile(reference, 0.5);
  const refP99 = quantile(reference, 0.99);
  console.log(`real window: level reply → meter painted: median ${med.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms over ${latencies.length} replies (goal: p99 under 50 ms)`);
  console.log(`real window: reference ipc reply → next frame: median ${refMed.toFixed(1)} ms, p99 ${refP99.toFixed(1)} ms over ${reference.length}; ratio median ${(med / refMed).toFixed(2)}, p99 ${(p99 / refP99).toFixed(2)}`);
  const pct = (v) => `${(v * 100).toFixed(2)} %`;
  const drawing = /SARVO_DRAWING (\{.*\})/.exec(run.output)?.[1] ?? "(not reported)";
  console.log(`real window: ${path.relative(repo, program)}, drawing ${drawing}${compositingOff ? ", compositing forced off" : ""}`);
  for (const [what, cpu, fps] of [["same page idle (reference)", idle, null], ["recording", recordingCpu, recordingFps], ["dictating", dictationCpu, dictationFps]]) {
    const goal = fps === null ? "" : " (goal: under 5 %)";
    console.log(`real window: CPU ${what}: all three processes ${pct(cpu.all)} of a core${goal}; web ${pct(cpu.web)}, program ${pct(cpu.program)}, network ${pct(cpu.network)}${fps ? `; composited frames per second ${fps.toFixed(1)}` : ""}`);
    for (const k of ["web", "program", "network"]) if (cpu.threads[k]) console.log(`real window:   ${what}, ${k} threads: ${cpu.threads[k]}`);
  }
  console.log(`real window: ratios to the idle page (all three processes): recording ${(recordingCpu.all / Math.max(idle.all, 1e-4)).toFixed(1)}, dictating ${(dictationCpu.all / Math.max(idle.all, 1e-4)).toFixed(1)}`);
} finally {
  if (run) await stopProgram(run);
  xvfb.child.kill();
  pulse.child.kill("SIGTERM");
  service.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
