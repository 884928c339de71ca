// Runs the end-to-end tests of the interface: builds it against a private development service,
// serves it under the shell's page policy and drives it with Debian's chromium.
//
//   node tests/e2e/run.mjs [journey files …] [name filter]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { buildInterface, freePort, startDevservice, startStaticServer, webDir } from "./harness.mjs";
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
const CHROMIUM = process.env.SARVO_CHROMIUM || "/usr/bin/chromium";
const filter = process.argv.slice(2).find((a) => !a.endsWith(".e2e.mjs")) ?? "";

if (!fs.existsSync(CHROMIUM)) {
  const message = `chromium not found at ${CHROMIUM} (apt-get install -y chromium)`;
  if (process.env.SARVO_REQUIRE_SERVICES === "1") {
    console.error(message);
    process.exit(1);
  }
  console.log(`skipped: ${message}`);
  console.log("0 passed, 0 failed, 1 skipped");
  process.exit(0);
}

// A fixed port (SARVO_E2E_SERVICE_PORT) lets a loop of runs reuse one build (SARVO_E2E_REUSE_BUILD=1).
const servicePort = Number(process.env.SARVO_E2E_SERVICE_PORT) || (await freePort());
const serviceOrigin = `http://127.0.0.1:${servicePort}`;
const outDir = path.join(webDir, ".build-e2e");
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

// The page policy of the embedded interface, with the development service at its test port.
const site = await startStaticServer(outDir, { serviceDomain: "sarvo.example", serviceOrigin }, serviceOrigin);
// Provider ID tokens of the journeys are signed by a stand-in issuer that the service trusts.
const issuer = await startIdTokenIssuer();
const service = await startDevservice(servicePort, [site.origin], {
  SARVO_DEV_GOOGLE_PROVIDER: issuer.origin,
  SARVO_DEV_GOOGLE_CLIENT_ID: E2E_GOOGLE_CLIENT_ID,
});
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });

let passed = 0;
let failed = 0;
try {
  for (const test of tests) {
    if (filter && !test.name.includes(filter)) continue;
    await service.control("POST", "/__control/web/reset");
    await service.control("DELETE", "/__control/faults");
    const context = await browser.newContext({ baseURL: site.origin, locale: test.locale ?? "en-US", viewport: { width: 1280, height: 800 } });
    const t0 = Date.now();
    try {
      await test.run({ context, site, service, serviceOrigin, issuer });
      passed++;
      console.log(`  ✓ ${test.name} (${Date.now() - t0} ms)`);
    } catch (error) {
      failed++;
      // The page as it was, for the report.
      for (const [i, open] of context.pages().entries()) {
        const shot = path.join(os.tmpdir(), `sarvo-e2e-failure-${failed}-${i}.png`);
        if (await open.screenshot({ path: shot }).then(() => true, () => false)) console.log(`      screenshot: ${shot}`);
      }
      console.log(`  ✗ ${test.name} (${Date.now() - t0} ms)\n${String(error?.stack ?? error).replace(/^/gm, "      ")}`);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
  service.stop();
  await site.stop();
  await issuer.stop();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
