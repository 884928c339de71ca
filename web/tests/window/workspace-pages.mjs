// The dashboard, the patients list and a patient file in the program's real window under Xvfb,
// against the development service on 127.0.0.1:9000, in English and French, light and dark. A
// patient is created through the creation dialog with clicks and typing, then opened.
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/workspace-pages.mjs [--shots DIR]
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

requireFiles("workspace window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
]);

fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-workspace-window-"));
const pages = path.join(tmp, "pages");
copyPagesWithPolicy(buildDir, pages, SERVICE);

// Points in the 1280x800 window: the side bar's second entry, the list's "Add" button, the
// first row of the list.
const PATIENTS_ENTRY = ["73", "117"];
const ADD_BUTTON = ["1206", "102"];
const FIRST_ROW = ["360", "283"];

let failed = false;
let service = null;
const xvfb = await startXvfb();
try {
  const health = await fetch(`${SERVICE}/__control/health`).catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  for (const locale of ["en", "fr"]) {
    for (const dark of [false, true]) {
      const name = `${locale}-${dark ? "dark" : "light"}`;
      const email = `window-workspace-${name}@sarvo.test`;
      await control("POST", "/__control/web/reset");
      await control("POST", "/__control/web/users", { email, password: "window-password", email_verified: true, language: locale, first_name: "Claire", last_name: "Morel" });
      await control("POST", "/__control/workspace/seed", { email, patients: 4, sessions_per_patient: 2 });
      const run = startProgram(xvfb, { program, args: [pages], home: path.join(tmp, name), dark, env: { SARVO_HARNESS_START_PATH: "/auth/login" } });
      const d = xvfb.display;
      const shot = (page) => {
        const file = path.join(shots, `workspace-${page}-${name}.png`);
        screenshot(d, file);
        console.log(file);
      };
      try {
        if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error(`no boot-ready mark\n${run.output}`);
        await sleep(3_000);
        // The Google button, then the address, then the password.
        xdo(d, "key", "--delay", "80", "Tab", "Tab");
        xdo(d, "type", "--delay", "15", email);
        xdo(d, "key", "Tab");
        xdo(d, "type", "--delay", "15", "window-password");
        xdo(d, "key", "Return");
        await sleep(5_000);
        shot("dashboard");
        xdo(d, "mousemove", ...PATIENTS_ENTRY, "click", "1");
        await sleep(3_000);
        shot("patients");
        // The creation dialog: its close button has the focus, the first name comes next.
        xdo(d, "mousemove", ...ADD_BUTTON, "click", "1");
        await sleep(1_500);
        xdo(d, "key", "Tab");
        xdo(d, "type", "--delay", "20", "Anaïs");
        xdo(d, "key", "Tab");
        xdo(d, "type", "--delay", "20", "Aubert");
        await sleep(500);
        shot("create-dialog");
        xdo(d, "key", "Return");
        await sleep(3_000);
        shot("patients-created");
        const records = Object.values((await control("GET", "/__control/workspace")).users).find((u) => u.patients.some((p) => p.last_name === "Aubert"));
        if (!records) throw new Error("the patient typed into the dialog was not created");
        xdo(d, "mousemove", ...FIRST_ROW, "click", "1");
        await sleep(3_500);
        shot("patient");
        if (!/SARVO_PAGE \{"path":"\/patients\/[0-9a-f-]{36}"/.test(run.output)) throw new Error("the first row did not open the new patient's file");
      } catch (error) {
        console.error(`${name}: ${error.message}`);
        failed = true;
      } finally {
        await stopProgram(run);
      }
      const violations = policyViolations(run.output);
      if (violations.length) {
        console.error(`${name}: ${violations.length} policy violation(s)\n  ${violations.join("\n  ")}`);
        failed = true;
      }
    }
  }
} finally {
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
