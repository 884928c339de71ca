// Where the recording page's CPU goes in the real window: the session page (the program's shell
// serving the built interface, signed in, recording from a private PulseAudio), recorded once per variant, each variant taking one piece of the page's
// work away (answered in the page instead of over the bridge, the meter held still, the clock's
// second or the session reads dropped), with per-process and per-thread CPU and wake-ups, the
// bridge calls and the service requests counted over the same time.
//
//   flock /tmp/sarvo-port-9000.lock taskset -c 2-7 node bench/probe/capture_attribution.mjs
//     [--seconds 15] [--variants normal,fake-level,...] [--rounds 1] [--perf DIR] [--program PATH] [--build DIR]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startDevservice } from "../../web/tests/e2e/harness.mjs";
import { pagePolicy } from "../../web/scripts/policy.mjs";
import { screenshot, sleep, startProgram, startXvfb, stopProgram, waitForOutput, xdo } from "../../web/tests/window/window-kit.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const seconds = Number(option("--seconds", "15"));
const rounds = Number(option("--rounds", "1"));
const variants = option("--variants", "normal,fake-level,fake-still,still-no-clock,still-no-clock-no-reads").split(",");
const perfDir = option("--perf", null);
const shotsDir = option("--shots", null);
const language = option("--language", "en");
const dark = args.includes("--dark");
if (shotsDir) fs.mkdirSync(shotsDir, { recursive: true });
const perfArgs = option("--perf-args", "-F 299 -g").split(" ");
const program = path.resolve(option("--program", path.join(repo, "build/sarvo-shell-harness")));
const buildDir = path.resolve(option("--build", path.join(repo, "web/build")));
const SERVICE = "http://127.0.0.1:9000";
const START = { x: 1036, y: 308 };
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-capture-attribution-"));

// The page script of every variant: counts the bridge calls by command and, by variant, answers
// the level poll itself and drops intervals of a given period.
const variantScript = `(() => {
  const variant = new URLSearchParams(location.search).get("v") ?? localStorage.getItem("bench.variant") ?? "normal";
  const calls = new Map();
  const original = window.fetch.bind(window);
  let phase = 0;
  window.__benchCalls = calls;
  window.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input.url;
    const key = url.startsWith("ipc:") ? "ipc " + decodeURIComponent(url.slice(16)) : "net " + (init?.method ?? "GET") + " " + url.replace(/[0-9a-f-]{36}/g, ":id");
    calls.set(key, (calls.get(key) ?? 0) + 1);
    if ((variant.includes("fake") || variant.includes("still")) && url.includes("audio_v3_recorder_level")) {
      const level = variant.includes("still") ? 0.05 : 0.05 + 0.04 * Math.sin((phase++) / 2.5);
      return Promise.resolve(new Response(JSON.stringify({ active: true, level, capture_lost: false, server_invalidated: false, storage_failing: false }), { status: 200, headers: { "Content-Type": "application/json" } }));
    }
    return original(input, init);
  };
  const drop = new Set();
  if (variant.includes("no-clock")) drop.add(1000);
  if (variant.includes("no-reads")) drop.add(1500);
  if (variant.includes("no-health")) drop.add("health");
  const setIntervalOriginal = window.setInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => (drop.has(ms) ? -1 : setIntervalOriginal(fn, ms, ...rest));
  const mutations = new Map();
  const describe = (node) => {
    const el = node instanceof Element ? node : node.parentElement;
    if (!el) return "?";
    const tagged = el.closest("[data-testid]");
    const cls = typeof el.className === "string" && el.className ? "." + el.className.split(" ").slice(0, 2).join(".") : "";
    return (tagged ? tagged.getAttribute("data-testid") + " > " : "") + el.tagName.toLowerCase() + cls;
  };
  new MutationObserver((records) => {
    for (const r of records) {
      const key = r.type + (r.attributeName ? "[" + r.attributeName + "]" : "") + " " + describe(r.target);
      mutations.set(key, (mutations.get(key) ?? 0) + 1);
    }
  }).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
  if (variant.includes("noanim")) {
    const style = document.createElement("style");
    style.textContent = "*, *::before, *::after { animation: none !important; transition: none !important; }";
    document.documentElement.appendChild(style);
  }
  let since = performance.now();
  window.__benchReport = () => console.log("[bench-calls] " + JSON.stringify([...calls].map(([k, n]) => [k, Math.round((n * 10000) / (performance.now() - since)) / 10])));
  window.__benchReset = () => calls.clear();
  document.addEventListener("keydown", (e) => {
    if (e.key === "F9") { calls.clear(); mutations.clear(); since = performance.now(); }
    if (e.key === "F8") { mutations.clear(); since = performance.now(); }
    if (e.key === "F7") console.log("[bench-mutations] " + JSON.stringify([...mutations].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, n]) => [k, Math.round((n * 10000) / (performance.now() - since)) / 10])));
    if (e.key === "F10") window.__benchReport();
  }, true);
})();`;

function pages() {
  const dir = path.join(tmp, "pages");
  fs.cpSync(buildDir, dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "bench-variant.js"), variantScript);
  for (const page of ["/index.html", "/200.html"]) {
    const file = path.join(dir, page);
    fs.writeFileSync(file, fs.readFileSync(file, "utf8").replace("<head>", '<head><script src="/bench-variant.js"></script>'));
    fs.writeFileSync(`${file}.csp`, pagePolicy(dir, page, { serviceDomain: "sarvo.example", serviceOrigin: SERVICE }));
  }
  return dir;
}

async function startPulse() {
  const root = path.join(tmp, "pulse");
  fs.mkdirSync(path.join(root, "runtime"), { recursive: true });
  const socket = path.join(root, "native");
  fs.writeFileSync(path.join(root, "server.pa"), [
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    "load-module module-null-sink sink_name=bench_sink rate=48000 channels=2",
    "load-module module-virtual-source source_name=bench_mic master=bench_sink.monitor",
    "set-default-sink bench_sink", "set-default-source bench_mic", ""].join("\n"));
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

const TICK = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;
function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { comm: text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")), ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]) };
  } catch { return null; }
}
function switches(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    return Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]) + Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
  } catch { return 0; }
}
function descendants(root) {
  const all = fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n)).map(Number);
  const parent = new Map(all.map((p) => [p, stat(p)?.ppid]));
  return all.filter((p) => { for (let q = p, i = 0; q && i < 50; q = parent.get(q), i++) if (q === root) return true; return false; });
}
const find = (root, prefix) => descendants(root).find((p) => stat(p)?.comm.startsWith(prefix));
function threads(pid) {
  const out = new Map();
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tasks) {
    const s = stat(`${pid}/task/${tid}`);
    if (!s) continue;
    const prev = out.get(s.comm) ?? { cpu: 0, sw: 0 };
    out.set(s.comm, { cpu: prev.cpu + s.cpu, sw: prev.sw + switches(`${pid}/task/${tid}`) });
  }
  return out;
}
async function measure(tree, ms, perf) {
  const names = Object.keys(tree).filter((k) => tree[k]);
  const before = Object.fromEntries(names.map((k) => [k, { cpu: stat(tree[k]).cpu, t: threads(tree[k]) }]));
  const perfs = perf ? names.map((k) => spawn("perf", ["record", "-q", ...perfArgs, "-p", String(tree[k]), "-o", path.join(perf, `${k}.data`), "--", "sleep", String(ms / 1000)], { stdio: "ignore" })) : [];
  const t0 = performance.now();
  await sleep(ms);
  const wall = (performance.now() - t0) / 1000;
  await Promise.all(perfs.map((p) => new Promise((r) => (p.exitCode !== null ? r() : p.on("exit", r)))));
  const out = { all: 0 };
  for (const k of names) {
    out[k] = (stat(tree[k]).cpu - before[k].cpu) / TICK / wall;
    out.all += out[k];
    const now = threads(tree[k]);
    out[`${k} threads`] = [...now].map(([n, v]) => [n, (v.cpu - (before[k].t.get(n)?.cpu ?? 0)) / TICK / wall, (v.sw - (before[k].t.get(n)?.sw ?? 0)) / wall])
      .filter(([, c, s]) => c >= 0.002 || s >= 5).sort((a, b) => b[1] - a[1]).map(([n, c, s]) => `${n} ${(c * 100).toFixed(1)}% ${s.toFixed(0)}/s`).join(", ");
  }
  return out;
}

const service = await startDevservice(9000, ["sarvo://localhost"]);
const pulse = await startPulse();
const xvfb = await startXvfb();
const results = [];
try {
  const login = await fetch(`${SERVICE}/_allauth/app/v1/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }) });
  const token = (await login.json()).meta.session_token;
  const api = async (method, route, body) => (await fetch(`${SERVICE}${route}`, { method, headers: { "Content-Type": "application/json", "X-Session-Token": token }, body: body && JSON.stringify(body) })).json();
  await api("PATCH", "/api/accounts/me/", { dictation_mode: "deferred_raw", language });
  const patient = await api("POST", "/api/patients/", { first_name: "Bench", last_name: "Mark" });
  const noise = path.join(tmp, "noise.wav");
  spawnSync("sox", ["-n", "-r", "48000", "-c", "2", noise, "synth", String((seconds * 3 + 60) * variants.length * rounds + 300), "pinknoise", "tremolo", "4", "80", "vol", "0.4"]);
  const player = spawn("paplay", ["--server", pulse.server, "--device", "bench_sink", noise], { stdio: "ignore" });
  const dir = pages();
  const home = path.join(tmp, "home");
  const env = { PULSE_SERVER: pulse.server, LANGUAGE: language, WEBKIT_SHOW_FPS: "1" };
  const first = startProgram(xvfb, { program, args: [dir], home, env: { ...env, SARVO_HARNESS_START_PATH: "/auth/login" } });
  try {
    if (!(await waitForOutput(first, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error("the sign-in page did not boot");
    await sleep(6_000);
    for (const k of ["Tab", "Tab"]) (xdo(xvfb.display, "key", k), await sleep(150));
    xdo(xvfb.display, "type", "--delay", "15", "practitioner@sarvo.test");
    xdo(xvfb.display, "key", "Tab");
    xdo(xvfb.display, "type", "--delay", "15", "sarvo-dev-password");
    xdo(xvfb.display, "key", "Return");
    await sleep(10_000);
  } finally { await stopProgram(first); }

  for (let round = 0; round < rounds; round++) for (const variant of variants) {
    const session = await api("POST", "/api/v3/sessions/", { patient_uuid: patient.uuid });
    const run = startProgram(xvfb, { program, args: [dir], home, dark, env: { ...env, SARVO_HARNESS_START_PATH: `/sessions-v3/${session.uuid}?v=${variant}` } });
    try {
      if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error("the session page did not boot");
      await sleep(4_000);
      const tree = { web: find(run.child.pid, "WebKitWebProces"), program: find(run.child.pid, "sarvo-"), network: find(run.child.pid, "WebKitNetworkP") };
      if (args.includes("--strace")) {
        for (const k of ["web", "program"]) spawnSync("timeout", ["4", "strace", "-tt", "-p", String(tree[k]), "-o", `/tmp/m3-strace-${variant}-${k}.txt`]);
      }
      xdo(xvfb.display, "key", "F8");
      const idleMark = run.output.length;
      const idle = await measure(tree, seconds * 1000, perfDir && round === 0 ? (fs.mkdirSync(path.join(perfDir, `${variant}-idle`), { recursive: true }), path.join(perfDir, `${variant}-idle`)) : null);
      xdo(xvfb.display, "key", "F7");
      await sleep(300);
      const idleMutations = /\[bench-mutations\] (.*)/.exec(run.output.slice(idleMark))?.[1] ?? "[]";
      if (shotsDir) spawnSync("import", ["-display", xvfb.display, "-window", "root", path.join(shotsDir, `${variant}-${language}-${dark ? "dark" : "light"}-idle.png`)]);
      let started = false;
      for (let attempt = 0; attempt < 3 && !started; attempt++) {
        xdo(xvfb.display, "mousemove", String(START.x), String(START.y));
        xdo(xvfb.display, "click", "1");
        for (let i = 0; i < 150 && !started; i++) {
          started = (await service.control("GET", "/__control/v3/recordings")).some((r) => r.session_uuid === session.uuid);
          if (!started) await sleep(100);
        }
      }
      if (!started) {
        spawnSync("import", ["-display", xvfb.display, "-window", "root", "/tmp/m3-attr-fail.png"]);
        console.log(run.output.split("\n").filter((l) => /error|warn|fail/i.test(l)).slice(-15).join("\n"));
        throw new Error("the recording did not start");
      }
      await sleep(3_000);
      xdo(xvfb.display, "key", "F9");
      await service.control("DELETE", "/__control/requests");
      const mark = run.output.length;
      const rec = await measure(tree, seconds * 1000, perfDir && round === 0 ? (fs.mkdirSync(path.join(perfDir, variant), { recursive: true }), path.join(perfDir, variant)) : null);
      const requests = (await service.control("GET", "/__control/requests")) ?? [];
      xdo(xvfb.display, "key", "F10");
      xdo(xvfb.display, "key", "F7");
      await sleep(500);
      if (shotsDir) spawnSync("import", ["-display", xvfb.display, "-window", "root", path.join(shotsDir, `${variant}-${language}-${dark ? "dark" : "light"}-recording.png`)]);
      const recMutations = /\[bench-mutations\] (.*)/.exec(run.output.slice(mark))?.[1] ?? "[]";
      const fps = [...run.output.slice(mark).matchAll(/FPS: ([0-9.]+)/g)].map((m) => Number(m[1]));
      const calls = JSON.parse(/\[bench-calls\] (.*)/.exec(run.output.slice(mark))?.[1] ?? "[]");
      const byRoute = new Map();
      for (const r of Array.isArray(requests) ? requests : []) {
        const key = `${r.method} ${String(r.path ?? r.url).replace(/[0-9a-f-]{36}/g, ":id")}`;
        byRoute.set(key, (byRoute.get(key) ?? 0) + 1);
      }
      results.push({ round, variant, idle, rec, fps: fps.length ? fps.reduce((a, b) => a + b) / fps.length : 0, calls, requests: [...byRoute] });
      const pct = (v) => `${((v ?? 0) * 100).toFixed(2)}%`;
      console.log(`[${round}] ${variant}: idle all ${pct(idle.all)} (web ${pct(idle.web)}, program ${pct(idle.program)}, network ${pct(idle.network)}); recording all ${pct(rec.all)} (web ${pct(rec.web)}, program ${pct(rec.program)}, network ${pct(rec.network)}); fps ${results.at(-1).fps.toFixed(1)}; load ${os.loadavg()[0].toFixed(1)}`);
      for (const k of ["web", "program", "network"]) console.log(`    idle ${k}: ${idle[`${k} threads`]}\n    rec  ${k}: ${rec[`${k} threads`]}`);
      console.log(`    bridge/page calls a second: ${calls.map(([k, n]) => `${k} ${n}/s`).join("; ")}`);
      console.log(`    idle mutations a second: ${JSON.parse(idleMutations).map(([k, n]) => `${k} ${n}`).join("; ")}`);
      console.log(`    recording mutations a second: ${JSON.parse(recMutations).map(([k, n]) => `${k} ${n}`).join("; ")}`);
      console.log(`    service requests over ${seconds}s: ${[...byRoute].map(([k, n]) => `${k} ×${n}`).join("; ")}`);
      xdo(xvfb.display, "mousemove", String(START.x), String(START.y));
      xdo(xvfb.display, "click", "1");
      await sleep(3_000);
    } finally { await stopProgram(run); }
  }
  player.kill();
  if (rounds > 1) {
    console.log("means over rounds (recording, all three / web / program / network):");
    for (const v of variants) {
      const rs = results.filter((r) => r.variant === v);
      const mean = (f) => rs.reduce((a, r) => a + f(r), 0) / rs.length;
      console.log(`  ${v}: ${(mean((r) => r.rec.all) * 100).toFixed(2)}% / ${(mean((r) => r.rec.web) * 100).toFixed(2)}% / ${(mean((r) => r.rec.program) * 100).toFixed(2)}% / ${(mean((r) => r.rec.network ?? 0) * 100).toFixed(2)}%  idle ${(mean((r) => r.idle.all) * 100).toFixed(2)}%`);
    }
  }
  console.log(`load at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} cores`);
} finally {
  xvfb.child.kill();
  pulse.child.kill("SIGTERM");
  service.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
