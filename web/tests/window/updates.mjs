// The upgrade page and the update question in the program's real window under Xvfb, against the
// development service on 127.0.0.1:9000 (its version policy above the program's version), in
// English and French, light and dark: one screenshot each, and the page's policy violations
// counted. A start below the version floor opens the upgrade page before the interface has
// loaded its language, so that page is English then; in French it is reached as a French user
// meets it: signed in, the floor raised, and the service's 426 to the next page's request
// leading there. The program's shell (build/sarvo-shell-harness) serves a copy of an interface build
// (web/build, or the folder given with --pages) with the page policy beside each page.
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/updates.mjs [--shots DIR] [--pages DIR] [--looks en-dark,fr-light]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { repoDir, startDevservice, webDir } from "../e2e/harness.mjs";
import {
  control,
  copyPagesWithPolicy,
  looksFrom,
  policyViolations,
  requireFiles,
  screenshot,
  sleep,
  startProgram,
  startXvfb,
  stopProgram,
  waitForOutput,
  xdo,
} from "./window-kit.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.indexOf(name) >= 0 ? path.resolve(args[args.indexOf(name) + 1]) : fallback);
const shots = option("--shots", path.join(webDir, "tests/window/results"));
const buildDir = option("--pages", path.join(webDir, "build"));
const looks = looksFrom(args);
const program = path.join(repoDir, "build/sarvo-shell-harness");
const SERVICE = "http://127.0.0.1:9000";

requireFiles("updates window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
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
  const floor = { min_supported_version: "9.0.0" };
  for (const { label, locale, dark } of looks) {
    const home = path.join(tmp, label);
    const french = locale === "fr";
    await control("POST", "/__control/web/policy", french ? null : floor);
    const email = `window-upgrade-${label}@sarvo.test`;
    if (french) {
      await control("POST", "/__control/web/users", { email, password: "window-password", language: "fr", email_verified: true, first_name: "Camille", last_name: "Martin" });
    }
    const run = startProgram(xvfb, {
      program,
      args: [pages],
      home,
      dark,
      env: { SARVO_HARNESS_START_PATH: french ? "/auth/login" : "/desktop-upgrade" },
    });
    let ready = (await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000)) !== null;
    if (ready && french) {
      await sleep(2_000);
      // The address and the password from the keyboard.
      xdo(xvfb.display, "search", "--onlyvisible", "--name", "Sarvo", "windowfocus", "--sync");
      for (const key of ["Tab", "Tab"]) xdo(xvfb.display, "key", key);
      xdo(xvfb.display, "type", "--delay", "15", email);
      xdo(xvfb.display, "key", "Tab");
      xdo(xvfb.display, "type", "--delay", "15", "window-password");
      xdo(xvfb.display, "key", "Return");
      ready = (await waitForOutput(run, /SARVO_PAGE \{"path": ?"\/dashboard"/, 30_000)) !== null;
      if (ready) {
        await sleep(2_000);
        await control("POST", "/__control/web/policy", floor);
        // The side bar's "Patients" (its second entry): the next page's first request meets the floor.
        xdo(xvfb.display, "mousemove", "--sync", "116", "117", "click", "1");
        ready = (await waitForOutput(run, /SARVO_PAGE \{"path": ?"\/desktop-upgrade"/, 30_000)) !== null;
      }
      if (!ready) console.error(`desktop-upgrade (${label}): the signed-in window did not reach the upgrade page`);
    }
    if (ready) {
      await sleep(3_000);
      screenshot(xvfb.display, path.join(shots, `desktop-upgrade-${label}.png`));
    } else {
      console.error(`desktop-upgrade (${locale}): no boot-ready mark\n${run.output}`);
      failed = true;
    }
    await stopProgram(run);
    const violations = policyViolations(run.output);
    console.log(`desktop-upgrade-${label}: ${violations.length} policy violation(s)`);
    if (violations.length) failed = true;
  }
} finally {
  await control("POST", "/__control/web/policy", null).catch(() => null);
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
