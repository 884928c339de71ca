// The upgrade page and the update question in the program's real window under Xvfb, against the
// development service on 127.0.0.1:9000 (its version policy above the program's version), in
// English and French, light and dark: one screenshot each, and the page's policy violations
// counted. The program's shell (build/sarvo-shell-harness) serves a copy of an interface build
// (web/build, or the folder given with --pages) with the page policy beside each page.
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/updates.mjs [--shots DIR] [--pages DIR]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { repoDir, startDevservice, webDir } from "../e2e/harness.mjs";
import {
  control,
  copyPagesWithPolicy,
  policyViolations,
  requireFiles,
  screenshot,
  sleep,
  startProgram,
  startXvfb,
  stopProgram,
  waitForOutput,
} from "./window-kit.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.indexOf(name) >= 0 ? path.resolve(args[args.indexOf(name) + 1]) : fallback);
const shots = option("--shots", path.join(webDir, "tests/window/results"));
const buildDir = option("--pages", path.join(webDir, "build"));
const program = path.join(repoDir, "build/sarvo-shell-harness");
const SERVICE = "http://127.0.0.1:9000";

requireFiles("updates window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
]);

fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-updates-window-"));
const pages = copyPagesWithPolicy(buildDir, path.join(tmp, "pages"), SERVICE);

let service = null;
let failed = false;
const xvfb = await startXvfb();
try {
  const health = await fetch(`${SERVICE}/__control/health`).catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  await control("POST", "/__control/web/policy", { min_supported_version: "9.0.0" });
  for (const locale of ["en", "fr"]) {
    for (const dark of [false, true]) {
      const home = path.join(tmp, `${locale}-${dark ? "dark" : "light"}`);
      if (locale === "fr") {
        // French is chosen as the registration link chooses it, and kept for the next launch.
        const primer = startProgram(xvfb, { program, args: [pages], home, dark, env: { SARVO_HARNESS_START_PATH: "/auth/register?language=fr" } });
        await waitForOutput(primer, /CONSOLE INFO \[boot\] ready/, 60_000);
        await sleep(2_000);
        await stopProgram(primer);
      }
      const run = startProgram(xvfb, {
        program,
        args: [pages],
        home,
        dark,
        env: { SARVO_HARNESS_START_PATH: "/desktop-upgrade" },
      });
      const ready = (await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000)) !== null;
      if (ready) {
        await sleep(3_000);
        screenshot(xvfb.display, path.join(shots, `desktop-upgrade-${locale}-${dark ? "dark" : "light"}.png`));
      } else {
        console.error(`desktop-upgrade (${locale}): no boot-ready mark\n${run.output}`);
        failed = true;
      }
      await stopProgram(run);
      const violations = policyViolations(run.output);
      console.log(`desktop-upgrade-${locale}-${dark ? "dark" : "light"}: ${violations.length} policy violation(s)`);
      if (violations.length) failed = true;
    }
  }
} finally {
  await control("POST", "/__control/web/policy", null).catch(() => null);
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
