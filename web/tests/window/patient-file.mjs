// A patient file and the patient detail sheet in the program's real window under Xvfb, against
// the development service on 127.0.0.1:9000, in English and French, light and dark. The sign-in
// is typed once per language and theme; the program then starts on the patient's page, and again
// on the patient's newest session, where the sheet is opened with a click.
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/patient-file.mjs [--shots DIR]
import { spawnSync } from "node:child_process";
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

requireFiles("patient file window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["convert (imagemagick)", "/usr/bin/convert"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
]);

fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-patient-window-"));
const pages = path.join(tmp, "pages");
copyPagesWithPolicy(buildDir, pages, SERVICE);

// The "Patient details" button of the session's patient card in the 1280x800 window.
const SHEET_BUTTON = ["1006", "173"];
// A point inside the open sheet, for the mouse wheel.
const IN_SHEET = ["1000", "500"];

/** The mean brightness (0 to 1) of a region of the display. */
function brightness(display, [x, y, w, h]) {
  const file = path.join(tmp, "probe.png");
  screenshot(display, file);
  const out = spawnSync("convert", [file, "-crop", `${w}x${h}+${x}+${y}`, "-format", "%[fx:mean]", "info:"]);
  return Number(out.stdout.toString());
}

/** Waits until the screen stops changing (two shots a second apart alike), at most `ms`. */
async function settle(display, ms = 20_000) {
  const a = path.join(tmp, "settle-a.png");
  const b = path.join(tmp, "settle-b.png");
  const end = Date.now() + ms;
  screenshot(display, a);
  while (Date.now() < end) {
    await sleep(1_000);
    screenshot(display, b);
    if (fs.readFileSync(a).equals(fs.readFileSync(b))) return true;
    fs.renameSync(b, a);
  }
  return false;
}

// The side bar under the page, which the sheet's backdrop darkens.
const UNDER_BACKDROP = [20, 300, 180, 300];

/** The service's API as the window's user (outside the window). */
async function serviceApi(email, password) {
  const login = await fetch(`${SERVICE}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const token = (await login.json()).meta?.session_token;
  if (!token) throw new Error(`no session token for ${email}`);
  return async (method, route, body) => {
    const r = await fetch(`${SERVICE}${route}`, {
      method,
      headers: { "Content-Type": "application/json", "X-Session-Token": token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${await r.text()}`);
    const text = await r.text();
    return text ? JSON.parse(text) : null;
  };
}

let failed = false;
let service = null;
const xvfb = await startXvfb();
try {
  const health = await fetch(`${SERVICE}/__control/health`).catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  for (const locale of ["en", "fr"]) {
    for (const dark of [false, true]) {
      const name = `${locale}-${dark ? "dark" : "light"}`;
      const email = `window-patient-${name}@sarvo.test`;
      const password = "window-password";
      const home = path.join(tmp, name);
      const d = xvfb.display;
      const shot = (what) => {
        const file = path.join(shots, `patient-${what}-${name}.png`);
        screenshot(d, file);
        console.log(file);
      };
      const launch = (start) => startProgram(xvfb, { program, args: [pages], home, dark, env: { SARVO_HARNESS_START_PATH: start } });
      let run = null;
      const outputs = [];
      const stop = async () => {
        await stopProgram(run);
        outputs.push(run.output);
        run = null;
      };
      try {
        await control("POST", "/__control/web/reset");
        await control("POST", "/__control/web/users", { email, password, email_verified: true, language: locale, first_name: "Claire", last_name: "Morel" });
        const [patientUuid] = (await control("POST", "/__control/workspace/seed", { email, patients: 1, sessions_per_patient: 3 })).patients;
        const api = await serviceApi(email, password);
        await api("PATCH", `/api/patients/${patientUuid}/info/`, {
          first_name: "Camille",
          last_name: "Bernard",
          date_of_birth: "2000-02-29",
          email: "camille.bernard@example.org",
          phone_number: "+33 6 12 34 56 78",
          city: "Lyon",
        });
        await api("PATCH", `/api/patients/${patientUuid}/manual-notes/`, {
          manual_notes: locale === "fr" ? "Préfère les rendez-vous du matin.\n\n- Allergie : pénicilline" : "Prefers morning appointments.\n\n- Allergy: penicillin",
        });
        const sessions = (await api("GET", `/api/v3/sessions/?patient=${patientUuid}&page_size=10`)).results;

        // The sign-in, typed; its token stays in this home's keyring for the next starts.
        run = launch("/auth/login");
        if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error(`no boot-ready mark\n${run.output}`);
        await sleep(3_000);
        xdo(d, "key", "--delay", "80", "Tab", "Tab");
        xdo(d, "type", "--delay", "15", email);
        xdo(d, "key", "Tab");
        xdo(d, "type", "--delay", "15", password);
        xdo(d, "key", "Return");
        if (!(await waitForOutput(run, /SARVO_PAGE \{"path":"\/dashboard"/, 30_000))) {
          shot("sign-in-failed");
          throw new Error("the sign-in did not reach the dashboard");
        }
        await sleep(1_500);
        await stop();

        run = launch(`/patients/${patientUuid}`);
        if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error("no boot-ready mark on the patient page");
        await sleep(2_000);
        await settle(d);
        shot("page");
        xdo(d, "mousemove", "700", "500", "click", "--repeat", "8", "--delay", "60", "5");
        await settle(d);
        shot("page-strip");
        await stop();

        run = launch(`/sessions-v3/${sessions[0].uuid}`);
        if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000))) throw new Error("no boot-ready mark on the session page");
        await sleep(2_000);
        await settle(d);
        shot("session");
        const before = brightness(d, UNDER_BACKDROP);
        xdo(d, "mousemove", ...SHEET_BUTTON, "click", "1");
        // A loaded machine paints the sheet late: wait for its backdrop, then for a still screen.
        const deadline = Date.now() + 20_000;
        while (brightness(d, UNDER_BACKDROP) > before * 0.8) {
          if (Date.now() > deadline) throw new Error("the sheet did not open");
          await sleep(250);
        }
        await settle(d);
        await sleep(1_000);
        shot("sheet");
        xdo(d, "mousemove", ...IN_SHEET, "click", "--repeat", "15", "--delay", "60", "5");
        await settle(d);
        shot("sheet-latest");
      } catch (error) {
        console.error(`${name}: ${error.message}`);
        failed = true;
      } finally {
        if (run) await stop();
      }
      const violations = outputs.flatMap(policyViolations);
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
