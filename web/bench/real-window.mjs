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
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  copyPagesWithPolicy,
  policyViolations,
  requireFiles,
  screenshot,
  sleep,
  startProgram,
  startXvfb,
  stopProgram,
  waitForOutput,
} from "../tests/window/window-kit.mjs";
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

requireFiles("real-window", [
  ["the program", program],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
  ["import (imagemagick)", "/usr/bin/import"],
]);
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-real-window-"));
const pages = path.join(tmp, "pages");
if (!embedded) copyPagesWithPolicy(buildDir, pages);
const programArgs = embedded ? [] : [pages];

/** One launch of the program; resolves with the boot-ready time and the page's console lines. */
async function launch(xvfb, { dark, home, shot }) {
  const run = startProgram(xvfb, { program, args: programArgs, home, dark });
  const match = await waitForOutput(run, /CONSOLE INFO \[boot\] ready (\d+)/, 60_000);
  const ready = match ? Number(match[1]) : null;
  if (ready !== null && shot) {
    await sleep(2_000);
    screenshot(xvfb.display, shot);
  } else if (ready !== null) {
    await sleep(500);
  }
  await stopProgram(run);
  return { ready, violations: policyViolations(run.output), output: run.output };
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
