// The registration, password reset and authenticator set-up pages in the program's real window
// under Xvfb, against the development service on 127.0.0.1:9000, in English and French, light
// and dark: one screenshot each, and the page's policy violations counted. The program's shell
// (build/sarvo-shell-harness) serves a copy of web/build with the page policy beside each page,
// and opens the page named by SARVO_HARNESS_START_PATH. The set-up page is reached as a
// practitioner reaches it: a typed sign-in, then the service's 403 "mfa_setup_required".
//
// Run under the port's lock:  flock /tmp/sarvo-port-9000.lock node web/tests/window/auth-pages.mjs [--shots DIR]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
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

requireFiles("auth-pages window", [
  ["the program's shell", program],
  ["the interface build", path.join(buildDir, "index.html")],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["dbus-run-session", "/usr/bin/dbus-run-session"],
]);

const { totp } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-auth-window-"));
const pages = path.join(tmp, "pages");
copyPagesWithPolicy(buildDir, pages, SERVICE);

/** One launch of the program on `start`; `steps` drive it before the screenshot. */
async function launch(xvfb, { start, locale, dark, home, shot, steps = async () => {} }) {
  const run = startProgram(xvfb, { program, args: [pages], home, dark, env: { SARVO_HARNESS_START_PATH: start } });
  const ready = (await waitForOutput(run, /CONSOLE INFO \[boot\] ready/, 60_000)) !== null;
  if (ready) {
    // The boot mark comes before the route's own requests: give the page time to show.
    await sleep(3_000);
    await steps(xvfb.display);
    screenshot(xvfb.display, shot);
  }
  await stopProgram(run);
  return { ready, violations: policyViolations(run.output), output: run.output };
}

// The pages are driven from the keyboard, as a practitioner without a mouse would: Tab moves
// through the page in its order. Typing is delivered to the page asynchronously: wait a little
// before the next key goes elsewhere.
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

const pagesToShoot = [
  { name: "register", start: "/auth/register" },
  {
    name: "forgot-password",
    start: "/auth/forgot-password",
    // The code step, with the address in bold.
    steps: async (display) => {
      await keys(display, "Tab");
      await type(display, "practitioner@sarvo.test");
      await keys(display, "Return");
      await sleep(1_500);
    },
  },
  {
    name: "mfa-setup",
    start: "/auth/login",
    before: async (locale) => {
      await control("POST", "/__control/web/users", { email: "window-mfa@sarvo.test", password: "window-password", email_verified: true, language: locale });
      // The service asks this practitioner to set up a second factor first.
      await control("POST", "/__control/faults", { method: "GET", pathPrefix: "/api/accounts/me/", status: 403, body: { code: "mfa_setup_required", message: "Set up two-factor authentication." } });
    },
    steps: async (display) => {
      // The Google button, then the address, then the password.
      await keys(display, "Tab", "Tab");
      await type(display, "window-mfa@sarvo.test");
      await keys(display, "Tab");
      await type(display, "window-password");
      await keys(display, "Return");
      await sleep(4_000);
    },
  },
  {
    // The set-up to its end: the QR image is read off the window's own screen, and the code of
    // the authenticator it describes activates it.
    name: "mfa-setup-codes",
    start: "/auth/login",
    // A profile of its own: nobody signed in before on it.
    freshProfile: true,
    before: async (locale) => {
      await control("POST", "/__control/web/users", { email: "window-codes@sarvo.test", password: "window-password", email_verified: true, language: locale });
      await control("POST", "/__control/faults", { method: "GET", pathPrefix: "/api/accounts/me/", status: 403, body: { code: "mfa_setup_required", message: "Set up two-factor authentication." } });
    },
    steps: async (display) => {
      await keys(display, "Tab", "Tab");
      await type(display, "window-codes@sarvo.test");
      await keys(display, "Tab");
      await type(display, "window-password");
      await keys(display, "Return");
      await sleep(4_000);
      const screen = path.join(tmp, "screen.png");
      screenshot(display, screen);
      // Twice the size, as a phone's camera sees more pixels per module than the screen has.
      spawnSync("convert", [screen, "-filter", "point", "-resize", "200%", screen]);
      const scanned = spawnSync("zbarimg", ["-q", "--raw", screen], { encoding: "utf8" });
      if (scanned.status !== 0) {
        fs.copyFileSync(screen, path.join(shots, "unreadable-screen.png"));
        throw new Error("the QR image on the window's screen does not scan");
      }
      const secret = new URL(scanned.stdout.trim()).searchParams.get("secret");
      // The sign-out button, then the code field.
      await keys(display, "Tab", "Tab");
      await type(display, totp(secret, Date.now()));
      await keys(display, "Return");
      await sleep(2_500);
    },
  },
];

let service = null;
let failed = false;
const xvfb = await startXvfb();
try {
  const health = await fetch(`${SERVICE}/__control/health`).catch(() => null);
  if (!health?.ok) service = await startDevservice(9000, []);
  for (const locale of ["en", "fr"]) {
    for (const dark of [false, true]) {
      // One profile per language and theme. French is chosen the way the registration link
      // chooses it ("?language=fr"), and the page keeps the choice for the next launches.
      const home = path.join(tmp, `${locale}-${dark ? "dark" : "light"}`);
      fs.mkdirSync(home, { recursive: true });
      if (locale === "fr") {
        const primed = await launch(xvfb, { start: "/auth/register?language=fr", locale, dark, home, shot: path.join(tmp, "prime.png") });
        if (!primed.ready) throw new Error(`the French profile could not be prepared\n${primed.output}`);
      }
      fs.cpSync(home, `${home}-fresh`, { recursive: true });
      for (const page of pagesToShoot) {
        await control("POST", "/__control/web/reset");
        await control("DELETE", "/__control/faults");
        await page.before?.(locale);
        const shot = path.join(shots, `${page.name}-${locale}-${dark ? "dark" : "light"}.png`);
        const result = await launch(xvfb, {
          start: page.start,
          locale,
          dark,
          home: page.freshProfile ? `${home}-fresh` : home,
          shot,
          steps: page.steps,
        });
        if (!result.ready) {
          console.error(`${page.name} (${locale}, ${dark ? "dark" : "light"}): no boot-ready mark\n${result.output}`);
          failed = true;
          continue;
        }
        console.log(`${shot}: ${result.violations.length} policy violation(s)`);
        for (const line of result.violations) console.log(`  ${line}`);
        if (result.violations.length) failed = true;
      }
    }
  }
} finally {
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
