// The settings pages in the program's real window under Xvfb, against the development service on
// 127.0.0.1:9000, in English and French, light and dark: one screenshot each, and the page's
// policy violations counted. The practitioner signs in once per profile by typing (address,
// password, then the authenticator's code); the keyring and the page storage of that profile keep
// the session for the next launches, each of which opens one settings page.
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/settings-pages.mjs [--shots DIR] [--looks en-dark,fr-light]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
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
const shotsIndex = args.indexOf("--shots");
const shots = path.resolve(shotsIndex >= 0 ? args[shotsIndex + 1] : path.join(webDir, "tests/window/results"));
const looks = looksFrom(args);
const program = path.join(repoDir, "build/sarvo-shell-harness");
const buildDir = path.join(webDir, "build");
const SERVICE = "http://127.0.0.1:9000";

requireFiles("settings window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
]);

const { totp, newTotpSecret } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-settings-window-"));
const pages = path.join(tmp, "pages");
copyPagesWithPolicy(buildDir, pages, SERVICE);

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

/** One launch of the program on `start`; `steps` drive it, then the screenshot (when `shot`). */
async function launch(xvfb, { start, dark, home, shot = null, steps = async () => {} }) {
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

const settingsPages = [
  { name: "settings-overview", start: "/settings" },
  { name: "settings-dictation", start: "/settings/dictation" },
  { name: "settings-appearance", start: "/settings/appearance" },
  { name: "settings-practice-context", start: "/settings/practice-context" },
  { name: "settings-security", start: "/settings/security" },
  { name: "settings-practice-profile", start: "/settings/practice-profile" },
  { name: "settings-legal-documents", start: "/settings/legal-documents" },
];

let service = null;
let failed = false;
const xvfb = await startXvfb();
try {
  const health = await fetch(`${SERVICE}/__control/health`).catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  for (const { label, locale, dark } of looks) {
    const home = path.join(tmp, label);
    fs.mkdirSync(home, { recursive: true });
    await control("POST", "/__control/web/reset");
    await control("DELETE", "/__control/faults");
    const email = `window-settings-${label}@sarvo.test`;
    const secret = newTotpSecret();
    // The account's language is the interface's once signed in.
    await control("POST", "/__control/web/users", { email, password: "window-password", language: locale, totp_secret: secret, first_name: "Camille", last_name: "Martin" });
    const signedIn = await launch(xvfb, {
      start: "/auth/login",
      dark,
      home,
      steps: async (display) => {
        // The keys go to the program's window.
        xdo(display, "search", "--onlyvisible", "--name", "Sarvo", "windowfocus", "--sync");
        await keys(display, "Tab", "Tab");
        await type(display, email);
        await keys(display, "Tab");
        await type(display, "window-password");
        await keys(display, "Return");
        // The second factor's page follows the password's reply.
        for (let i = 0; i < 100 && (await control("GET", "/__control/web/state")).session_count < 1; i++) await sleep(100);
        await sleep(2_000);
        await type(display, totp(secret, Date.now()));
        await keys(display, "Return");
        await sleep(3_000);
      },
    });
    const state = await control("GET", "/__control/web/state");
    if (!signedIn.ready || state.session_count < 1) throw new Error(`${label}: the sign-in did not complete\n${signedIn.output}`);
    for (const page of settingsPages) {
      const shot = path.join(shots, `${page.name}-${label}.png`);
      const result = await launch(xvfb, { start: page.start, dark, home, shot, steps: page.steps });
      if (!result.ready) {
        console.error(`${page.name} (${label}): no boot-ready mark\n${result.output}`);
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
