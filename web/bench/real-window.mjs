// The built interface in the real program under Xvfb: time from navigation to the boot-ready
// mark (the page logs "[boot] ready <ms since navigation>"), policy violations logged in the
// page, and screenshots in the light and the dark theme. The same build's boot-ready time in
// headless chromium (served like the shell serves it) is the reference of the ratio.
//
//   node bench/real-window.mjs [--runs 5] [--shots DIR] [--embedded] [--policy-min 0.5.3]
// By default the program's shell (build/sarvo-shell-harness: the program's own start-up, window,
// bridge and access check) serves a copy of web/build with the page policy written beside each
// page, computed as the embedding step does; with --embedded, build/sarvo-desktop serves its own
// embedded table. The program talks to the development service on 127.0.0.1:9000, which this
// script starts; --policy-min sets the service's minimum desktop version first.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { pagePolicy } from "../scripts/policy.mjs";
import { installFakeShell, repoDir, startDevservice, startStaticServer, webDir } from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runs = Number(option("--runs", "5"));
const shots = path.resolve(option("--shots", path.join(webDir, "bench/results")));
const embedded = args.includes("--embedded");
const policyMin = option("--policy-min", null);
const program = path.resolve(repoDir, embedded ? "build/sarvo-desktop" : "build/sarvo-shell-harness");
const buildDir = path.join(webDir, "build");

for (const [what, file] of [
  ["the program", program],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
  ["import (imagemagick)", "/usr/bin/import"],
]) {
  if (!fs.existsSync(file)) {
    console.error(`real-window: ${what} not found at ${file}`);
    process.exit(1);
  }
}
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-real-window-"));
const pages = path.join(tmp, "pages");
if (!embedded) {
  fs.cpSync(buildDir, pages, { recursive: true });
  for (const page of ["/index.html", "/200.html"]) {
    fs.writeFileSync(path.join(pages, `${page}.csp`), pagePolicy(pages, page, { serviceDomain: "sarvo.example", serviceOrigin: "http://127.0.0.1:9000" }));
  }
}
const programArgs = embedded ? [] : [pages];

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function startXvfb() {
  for (let display = 71; display < 99; display++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) continue;
    const child = spawn("Xvfb", [`:${display}`, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: "ignore" });
    for (let i = 0; i < 100; i++) {
      if (fs.existsSync(`/tmp/.X11-unix/X${display}`)) return { display: `:${display}`, child };
      if (child.exitCode !== null) break;
      await sleep(50);
    }
    child.kill();
  }
  throw new Error("no display could be started");
}

/** One launch of the program; resolves with the boot-ready time and the page's console lines. */
async function launch(xvfb, { dark, home, shot }) {
  fs.mkdirSync(home, { recursive: true });
  const env = {
    PATH: process.env.PATH,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
    SARVO_WEB_CONSOLE: "1",
    ...(dark ? { GTK_THEME: "Adwaita:dark" } : {}),
  };
  // A private session bus with an unlocked, empty keyring: the session store answers "no token".
  // The keyring stays in the launch's process group (--foreground), so that stopping the launch
  // stops it too: a daemonized one outlives the bus and keeps every file the run had open, the
  // lock of port 9000 among them.
  const keyring = fs.existsSync("/usr/bin/gnome-keyring-daemon")
    ? "echo -n sarvo-bench | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & " +
      "gdbus wait --session --timeout 10 org.freedesktop.secrets; "
    : "";
  const command = `${keyring}exec "$0" "$@"`;
  const child = spawn("dbus-run-session", ["--", "sh", "-c", command, program, ...programArgs], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const deadline = Date.now() + 60_000;
  let ready = null;
  while (Date.now() < deadline && child.exitCode === null) {
    const match = /CONSOLE INFO \[boot\] ready (\d+)/.exec(output);
    if (match) {
      ready = Number(match[1]);
      break;
    }
    await sleep(20);
  }
  if (ready !== null && shot) {
    await sleep(2_000);
    spawnSync("import", ["-display", xvfb.display, "-window", "root", shot]);
  } else if (ready !== null) {
    await sleep(500);
  }
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    /* already gone */
  }
  for (let i = 0; i < 100 && child.exitCode === null; i++) await sleep(50);
  if (child.exitCode === null) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      /* already gone */
    }
  }
  const violations = output.split("\n").filter((l) => /Content Security Policy|Refused to/i.test(l));
  return { ready, violations, output };
}

async function chromiumReference() {
  const site = await startStaticServer(buildDir, { serviceDomain: "sarvo.example", serviceOrigin: "http://127.0.0.1:9000" });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  const times = [];
  try {
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext();
      // The shell's own bridge script; every command is refused as an unknown one.
      await installFakeShell(context, {});
      const page = await context.newPage();
      await page.goto(`${site.origin}/`);
      await page.waitForFunction(() => performance.getEntriesByName("sarvo-boot-ready").length > 0, null, { timeout: 30_000 });
      times.push(await page.evaluate(() => performance.getEntriesByName("sarvo-boot-ready")[0].startTime));
      await context.close();
    }
  } finally {
    await browser.close();
    await site.stop();
  }
  return times;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

let service = null;
try {
  const health = await fetch("http://127.0.0.1:9000/__control/health").catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  if (policyMin) {
    await fetch("http://127.0.0.1:9000/__control/web/policy", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ min_supported_version: policyMin }),
    });
  }
} catch (error) {
  console.error(`real-window: the development service could not start on 9000: ${error.message}`);
  process.exit(1);
}
const xvfb = await startXvfb();
let failed = false;
try {
  const times = [];
  const violations = [];
  for (let i = 0; i < runs; i++) {
    const result = await launch(xvfb, { dark: false, home: path.join(tmp, `run-${i}`) });
    if (result.ready === null) {
      console.error(`run ${i}: no boot-ready mark\n${result.output}`);
      failed = true;
      break;
    }
    times.push(result.ready);
    violations.push(...result.violations);
  }
  for (const [name, dark] of [
    ["light", false],
    ["dark", true],
  ]) {
    const shot = path.join(shots, `real-window-${name}.png`);
    const result = await launch(xvfb, { dark, home: path.join(tmp, `shot-${name}`), shot });
    violations.push(...result.violations);
    console.log(`screenshot (${name}): ${result.ready === null ? "no boot-ready mark" : shot}`);
  }
  if (times.length) {
    const reference = await chromiumReference();
    console.log(`boot-ready in the real window: median ${median(times)} ms (min ${Math.min(...times)}, max ${Math.max(...times)}) over ${times.length} runs`);
    console.log(`boot-ready in headless chromium (reference): median ${median(reference).toFixed(0)} ms over ${reference.length} runs`);
    console.log(`ratio real window / reference: ${(median(times) / median(reference)).toFixed(2)}`);
  }
  console.log(`policy violations logged in the page: ${violations.length}`);
  for (const line of violations) console.log(`  ${line}`);
  if (violations.length) failed = true;
} finally {
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
