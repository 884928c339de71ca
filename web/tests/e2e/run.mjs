// Runs the end-to-end tests of the interface: builds it against a private development service,
// serves it under the shell's page policy and drives it with Debian's chromium.
//
//   node tests/e2e/run.mjs [journey files …] [name filter]
//
// The interface is built once; the journeys then run on several workers side by side, each with
// its own development service, static server and browser. The build carries the service's port,
// so every worker runs in a network namespace of its own where that port is its own
// (`unshare --net`, as root). SARVO_E2E_WORKERS sets how many (1 runs them one after another in
// this process); without namespaces there is one.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { buildInterface, CHROMIUM, freePort, startDevservice, startIpcHost, startStaticServer, webDir } from "./harness.mjs";
import { startIdTokenIssuer } from "./id-token-issuer.mjs";

// Every "*.e2e.mjs" file of this folder exports its `tests`; files named on the command line
// narrow the run to them.
const here = path.join(webDir, "tests/e2e");
const named = process.argv.slice(2).filter((a) => a.endsWith(".e2e.mjs")).map((a) => path.basename(a));
const all = fs.readdirSync(here).filter((f) => f.endsWith(".e2e.mjs")).sort();
for (const file of named) if (!all.includes(file)) throw new Error(`no journey file ${file} in ${here}`);
const tests = [];
for (const file of named.length > 0 ? named : all) {
  tests.push(...(await import(pathToFileURL(path.join(here, file)).href)).tests);
}

/** The Google client id of the journeys' service (72 characters, as the plugin's check wants). */
const E2E_GOOGLE_CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
const filter = process.argv.slice(2).find((a) => !a.endsWith(".e2e.mjs")) ?? "";
const outDir = path.join(webDir, ".build-e2e");

// A worker is this script started by the run in its own network namespace: it runs the journeys
// it is handed over its IPC channel and reports each result back.
const workerId = process.env.SARVO_E2E_WORKER;

async function runAll() {
  if (!fs.existsSync(CHROMIUM)) {
    const message = `chromium not found at ${CHROMIUM} (apt-get install -y chromium-headless-shell)`;
    if (process.env.SARVO_REQUIRE_SERVICES === "1") {
      console.error(message);
      process.exit(1);
    }
    console.log(`skipped: ${message}`);
    console.log("0 passed, 0 failed, 1 skipped");
    process.exit(0);
  }

  let workers = workerCount();

  // A fixed port (SARVO_E2E_SERVICE_PORT) lets a loop of runs reuse one build (SARVO_E2E_REUSE_BUILD=1).
  const servicePort = Number(process.env.SARVO_E2E_SERVICE_PORT) || (await freePort());
  const serviceOrigin = `http://127.0.0.1:${servicePort}`;
  // Crash reports of the test build go to the development service's stand-in ingest.
  const buildEnv = {
    PUBLIC_CRASH_REPORT_DSN: `http://e2e@127.0.0.1:${servicePort}/1`,
    PUBLIC_CRASH_REPORT_ENVIRONMENT: "e2e",
  };
  const started = Date.now();
  if (process.env.SARVO_E2E_REUSE_BUILD !== "1" || !fs.existsSync(path.join(outDir, "index.html"))) {
    fs.rmSync(outDir, { recursive: true, force: true });
    buildInterface(".build-e2e", serviceOrigin, buildEnv);
  } else {
    // A reused build carries the service origin it was built with.
    const meta = JSON.parse(fs.readFileSync(path.join(outDir, ".service.json"), "utf8"));
    if (meta.serviceOrigin !== serviceOrigin) {
      fs.rmSync(outDir, { recursive: true, force: true });
      buildInterface(".build-e2e", serviceOrigin, buildEnv);
    }
  }
  fs.writeFileSync(path.join(outDir, ".service.json"), JSON.stringify({ serviceOrigin }));
  console.log(`interface built in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const selected = tests.map((test, index) => ({ test, index })).filter(({ test }) => !filter || test.name.includes(filter));
  const plan = workers > 1 ? await planJobs(selected) : null;
  if (plan) workers = Math.min(workers, plan.jobs.length);
  const result = workers > 1 ? await runOnWorkers(plan, selected.length, workers, servicePort) : await runHere(selected, servicePort);
  console.log(`${result.passed} passed, ${result.failed} failed`);
  process.exit(result.failed === 0 ? 0 : 1);
}

/**
 * How many workers to run: SARVO_E2E_WORKERS, else one a core up to 4; 1 without namespaces. On
 * a 2-core machine two workers took 0.82 of the time of one; four made each journey three to five
 * times slower, past the waits of its slower steps.
 */
function workerCount() {
  const asked = process.env.SARVO_E2E_WORKERS;
  let count = Math.min(4, os.availableParallelism());
  if (asked !== undefined && asked !== "") {
    count = Number(asked);
    if (!Number.isInteger(count) || count < 1) throw new Error(`SARVO_E2E_WORKERS must be a whole number of at least 1, not ${JSON.stringify(asked)}`);
  }
  if (count === 1) return 1;
  const probe = spawnSync("unshare", ["--net", "sh", "-c", NAMESPACE_SETUP], { encoding: "utf8" });
  if (probe.status !== 0) {
    const why = probe.error ? probe.error.message : (probe.stderr || `exit status ${probe.status}`).trim();
    console.log(`one worker: no private network for the others (${why})`);
    return 1;
  }
  return count;
}

// A worker's namespace: loopback up, a default route over it (WebKit and the capture's
// connection check read a machine without a route as offline) and a veth pair with an address,
// without which Chromium reads a loopback-only machine as offline. The pair's IPv6 link-local
// addresses are there at once, without duplicate address detection: else they came some 1.9 s
// later, which Chromium takes for a change of network, and the loads then under way (the first
// journey's page) failed with ERR_NETWORK_CHANGED.
const NAMESPACE_SETUP = [
  "{ for c in all default; do echo 0 > /proc/sys/net/ipv6/conf/$c/accept_dad; done; } 2>/dev/null || true",
  "ip link set lo up",
  "ip route replace default dev lo",
  "ip link add sarvo0 type veth peer name sarvo1",
  "ip addr add 10.213.0.1/24 dev sarvo0",
  "ip link set sarvo0 up",
  "ip link set sarvo1 up",
].join(" && ");

/**
 * What the long journeys took on a 2-core machine (s), in the headless shell, for dealing them out
 * longest first; the others count as 4 s. A name that no longer matches only loses its place in
 * the order.
 */
const COSTS = [
  ["older session (browser): a recording cut by a reload", 18],
  ["browser recording: Chromium's fake microphone", 18],
  ["browser recording: leaving right after Stop", 17],
  ["patient export: closing the dialog", 14],
  ["lists: bad page numbers", 14],
  ["a required check that finds nothing", 14],
  ["settings: a practice context", 13],
  ["keyboard: the session page", 13],
  ["upgrade deferral: a 426 during a capture", 11],
  ["capture: a desktop recording", 9],
  ["gates: a document version bump", 8],
  ["export of a patient with selected sessions", 8],
  ["long names: a 200-character", 8],
  ["gates: a one-profession", 8],
];
const costOf = (name) => COSTS.find(([start]) => name.startsWith(start))?.[1] ?? 4;

/**
 * A journey that runs in parts on several workers: the accessibility journey scans its four looks
 * side by side in one browser, and SARVO_E2E_LOOK narrows it to one, so each look can go to a
 * worker of its own. The journey passes when every part passes. A look named by the caller's own
 * SARVO_E2E_LOOK is run as it is.
 */
async function partsOf(test) {
  if (!test.name.startsWith("accessibility: ") || process.env.SARVO_E2E_LOOK) return null;
  const { LOOKS } = await import(pathToFileURL(path.join(here, "a11y.e2e.mjs")).href);
  if (!Array.isArray(LOOKS) || LOOKS.length === 0) return null;
  return LOOKS.map((look) => {
    const name = `${look.locale}/${look.theme}`;
    return { label: name, env: { SARVO_E2E_LOOK: name }, cost: 160 / LOOKS.length };
  });
}

/** One after another in this process, as before workers. */
async function runHere(selected, servicePort) {
  const env = await startWorld(servicePort);
  let passed = 0;
  let failed = 0;
  try {
    for (const { test } of selected) {
      const outcome = await runJourney(env, test, {});
      if (outcome.ok) passed++;
      else failed++;
      printOutcome(test.name, outcome.ms, outcome.ok ? [] : [outcome]);
    }
  } finally {
    await env.stop();
  }
  return { passed, failed };
}

/** The journeys' parts, longest first, and what is known of each journey. */
async function planJobs(selected) {
  const jobs = [];
  const journeys = new Map(); // test index → {name, parts left, outcomes, first start}
  for (const { test, index } of selected) {
    const parts = await partsOf(test);
    const pieces = parts ?? [{ label: null, env: {}, cost: costOf(test.name) }];
    journeys.set(index, { name: test.name, left: pieces.length, outcomes: [], started: null });
    for (const part of pieces) jobs.push({ index, ...part });
  }
  jobs.sort((a, b) => b.cost - a.cost); // stable: same cost keeps the files' order
  return { jobs, journeys };
}

/** Deals the planned parts out to `count` workers as each becomes free; prints each journey as it ends. */
async function runOnWorkers({ jobs, journeys }, journeyCount, count, servicePort) {
  console.log(`${journeyCount} journeys on ${count} workers, each in a network namespace of its own`);

  let passed = 0;
  let failed = 0;
  const finish = (job, outcome) => {
    const journey = journeys.get(job.index);
    journey.outcomes.push({ ...outcome, label: job.label });
    if (--journey.left > 0) return;
    const failures = journey.outcomes.filter((o) => !o.ok);
    if (failures.length === 0) passed++;
    else failed++;
    printOutcome(journey.name, Date.now() - journey.started, failures);
  };

  const script = fileURLToPath(import.meta.url);
  await new Promise((resolve) => {
    let running = count;
    for (let n = 1; n <= count; n++) {
      const child = spawn("unshare", ["--net", "sh", "-c", `${NAMESPACE_SETUP} && exec "$0" "$@"`, process.execPath, script, ...process.argv.slice(2)], {
        stdio: ["ignore", "inherit", "inherit", "ipc"],
        env: { ...process.env, SARVO_E2E_WORKER: String(n), SARVO_E2E_SERVICE_PORT: String(servicePort) },
      });
      let current = null;
      const next = () => {
        current = jobs.shift() ?? null;
        if (!current) return child.send({ type: "stop" });
        const journey = journeys.get(current.index);
        journey.started ??= Date.now();
        child.send({ type: "run", index: current.index, env: current.env });
      };
      child.on("message", (message) => {
        if (message.type === "ready") return next();
        if (message.type === "result") {
          finish(current, message);
          next();
        }
      });
      child.on("exit", (code, signal) => {
        // A journey still on a worker that ended is a failure, and so is every one left when no
        // worker is.
        const why = `worker ${n} ended (${signal ?? `exit status ${code}`})`;
        if (current) finish(current, { ok: false, ms: 0, shots: [], error: `${why} while running this journey` });
        current = null;
        if (--running === 0) {
          while (jobs.length > 0) finish(jobs.shift(), { ok: false, ms: 0, shots: [], error: `not run: ${why}, and no worker was left` });
          resolve();
        }
      });
    }
  });
  return { passed, failed };
}

/** The line of one journey; with failures, their pictures and errors under it. */
function printOutcome(name, ms, failures) {
  if (failures.length === 0) {
    console.log(`  ✓ ${name} (${ms} ms)`);
    return;
  }
  for (const failure of failures) for (const shot of failure.shots) console.log(`      screenshot: ${shot}`);
  const errors = failures.map((f) => (f.label ? `[${f.label}] ${f.error}` : f.error)).join("\n");
  console.log(`  ✗ ${name} (${ms} ms)\n${errors.replace(/^/gm, "      ")}`);
}

/** The service, the static server, the issuer and the browser that the journeys run against. */
async function startWorld(servicePort) {
  const serviceOrigin = `http://127.0.0.1:${servicePort}`;
  // The page policy of the embedded interface, with the development service at its test port.
  const site = await startStaticServer(outDir, { serviceDomain: "sarvo.example", serviceOrigin }, serviceOrigin);
  // Provider ID tokens of the journeys are signed by a stand-in issuer that the service trusts.
  const issuer = await startIdTokenIssuer();
  const service = await startDevservice(servicePort, [site.origin], {
    SARVO_DEV_GOOGLE_PROVIDER: issuer.origin,
    SARVO_DEV_GOOGLE_CLIENT_ID: E2E_GOOGLE_CLIENT_ID,
  });
  // A worker's network namespace has its port 80 to itself: the fake shell's bridge host is there.
  const ipc = workerId !== undefined ? await startIpcHost() : null;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
  return {
    site,
    issuer,
    service,
    serviceOrigin,
    browser,
    ipc,
    async stop() {
      await browser.close();
      await ipc?.stop();
      service.stop();
      await site.stop();
      await issuer.stop();
    },
  };
}

let failureCount = 0;

/**
 * What puts the development service back as it started, area by area. The accounts' reset numbers
 * them from 1 again, so records of any other area left by a journey would belong to the next
 * journey's accounts: which journey ran before depends on the worker and the run.
 */
const SERVICE_RESETS = [
  ["POST", "/__control/web/reset"],
  ["POST", "/__control/account/reset"],
  ["DELETE", "/__control/workspace"],
  ["DELETE", "/__control/v2"],
  ["DELETE", "/__control/v3"],
  ["DELETE", "/__control/dictation"],
  ["POST", "/__control/releases/reset"],
  ["DELETE", "/__control/faults"],
  ["DELETE", "/__control/requests"],
];

/** Runs one journey on a reset service and a new browser context, with `env` set meanwhile. */
async function runJourney(world, test, env) {
  const { site, service, serviceOrigin, issuer, browser } = world;
  for (const [method, route] of SERVICE_RESETS) await service.control(method, route);
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  const context = await browser.newContext({ baseURL: site.origin, locale: test.locale ?? "en-US", viewport: { width: 1280, height: 800 } });
  const t0 = Date.now();
  try {
    await test.run({ context, site, service, serviceOrigin, issuer });
    return { ok: true, ms: Date.now() - t0, shots: [] };
  } catch (error) {
    failureCount++;
    const ms = Date.now() - t0;
    // The page as it was, for the report; the process id keeps the workers' pictures apart.
    const shots = [];
    for (const [i, open] of context.pages().entries()) {
      const shot = path.join(os.tmpdir(), `sarvo-e2e-failure-${process.pid}-${failureCount}-${i}.png`);
      if (await open.screenshot({ path: shot }).then(() => true, () => false)) shots.push(shot);
    }
    const held = world.ipc?.held(context);
    return { ok: false, ms, shots, error: String(error?.stack ?? error) + (held ? `\n${held}` : "") };
  } finally {
    await context.close();
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

async function runWorker() {
  const world = await startWorld(Number(process.env.SARVO_E2E_SERVICE_PORT));
  process.on("message", async (message) => {
    if (message.type === "run") {
      const outcome = await runJourney(world, tests[message.index], message.env ?? {});
      process.send({ type: "result", ...outcome });
    } else if (message.type === "stop") {
      await world.stop();
      process.exit(0);
    }
  });
  process.send({ type: "ready" });
}

if (workerId !== undefined) await runWorker();
else await runAll();
