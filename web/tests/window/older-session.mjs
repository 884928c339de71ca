// The older session page in the program's real window under Xvfb, against the development
// service on 127.0.0.1:9000, in English and French, light and dark: a typed sign-in, then the
// page of an older session with its person, notes and a finished capture; one screenshot each,
// and the page's policy violations counted. The program's shell (build/sarvo-shell-harness)
// serves a copy of web/build with the page policy beside each page and opens the page named by
// SARVO_HARNESS_START_PATH.
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/older-session.mjs [--shots DIR]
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
  xdo,
} from "./window-kit.mjs";

const args = process.argv.slice(2);
const shotsIndex = args.indexOf("--shots");
const shots = path.resolve(shotsIndex >= 0 ? args[shotsIndex + 1] : path.join(webDir, "tests/window/results"));
const program = path.join(repoDir, "build/sarvo-shell-harness");
const buildDir = path.join(webDir, "build");
const SERVICE = "http://127.0.0.1:9000";

requireFiles("older-session window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
]);

fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-older-window-"));
const pages = path.join(tmp, "pages");
copyPagesWithPolicy(buildDir, pages, SERVICE);

async function launch(xvfb, { start, dark, home, steps = async () => {}, shot = null }) {
  const run = startProgram(xvfb, { program, args: [pages], home, dark, env: { SARVO_HARNESS_START_PATH: start } });
  const ready = (await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000)) !== null;
  if (ready) {
    await sleep(3_000);
    await steps(xvfb.display);
    if (shot) screenshot(xvfb.display, shot);
  }
  await stopProgram(run);
  return { ready, violations: policyViolations(run.output), output: run.output };
}

async function type(display, text) {
  xdo(display, "type", "--delay", "15", text);
  await sleep(400);
}
async function keys(display, ...names) {
  for (const name of names) {
    xdo(display, "key", name);
    await sleep(150);
  }
}

let service = null;
let failed = false;
const xvfb = await startXvfb();
try {
  const health = await fetch(`${SERVICE}/__control/health`).catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  await control("POST", "/__control/v2/options", { processing_delay_ms: 0 });
  for (const locale of ["en", "fr"]) {
    for (const dark of [false, true]) {
      const name = `${locale}-${dark ? "dark" : "light"}`;
      const email = `window-older-${name}@sarvo.test`;
      const home = path.join(tmp, name);
      await control("POST", "/__control/web/users", { email, password: "window-password", email_verified: true, language: locale, first_name: "Claire", last_name: "Martin" });
      const { patients } = await control("POST", "/__control/workspace/seed", { email, patients: 1, sessions_per_patient: 1 });
      const session = await control("POST", "/__control/v2/sessions", { email, patient_uuid: patients[0], notes: locale === "fr" ? "Sommeil meilleur cette semaine. Reprise du sport." : "Sleep was better this week. Back to sport." });
      // A capture of this session that the service has finished.
      const token = await (await fetch(`${SERVICE}/_allauth/app/v1/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password: "window-password" }) })).json();
      const headers = { "Content-Type": "application/json", Accept: "application/json", "X-Session-Token": token.meta.session_token, "X-Desktop-Version": "0.5.2" };
      const made = await (await fetch(`${SERVICE}/api/sessions/${session.uuid}/recordings/`, { method: "POST", headers: { ...headers, "Idempotency-Key": `k-${name}`, "X-Client-Instance-Id": "elsewhere" } })).json();
      const body = JSON.stringify({ client_instance_id: "elsewhere" });
      await fetch(`${SERVICE}/api/recordings/${made.uuid}/confirm/`, { method: "POST", headers, body });
      await fetch(`${SERVICE}/api/recordings/${made.uuid}/stop/`, { method: "POST", headers, body: JSON.stringify({ client_instance_id: "elsewhere", segment_count: 0, capture_closed_at: new Date().toISOString() }) });
      // The sign-in, typed.
      const signed = await launch(xvfb, {
        start: "/auth/login",
        dark,
        home,
        steps: async (display) => {
          await keys(display, "Tab", "Tab");
          await type(display, email);
          await keys(display, "Tab");
          await type(display, "window-password");
          await keys(display, "Return");
          await sleep(4_000);
        },
      });
      if (!signed.ready) throw new Error(`sign-in (${name}) did not boot\n${signed.output}`);
      const shot = path.join(shots, `older-session-${name}.png`);
      const result = await launch(xvfb, { start: `/sessions/${session.uuid}`, dark, home, shot, steps: async () => sleep(2_000) });
      if (!result.ready) {
        console.error(`older session (${name}): no boot-ready mark\n${result.output}`);
        failed = true;
        continue;
      }
      console.log(`${shot}: ${result.violations.length} policy violation(s)`);
      for (const line of result.violations) console.log(`  ${line}`);
      if (result.violations.length) failed = true;
    }
  }
} finally {
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
