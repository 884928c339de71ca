// Screenshots of the sign-in and second-factor pages in the real program under Xvfb, against the
// development service on 127.0.0.1:9000 (run under the port-9000 flock): light and dark, English
// and French. The password is typed into the real window (xdotool); the account has a second
// factor, so the window then shows the second-factor page.
//
//   flock /tmp/sarvo-port-9000.lock node bench/auth-window-shots.mjs [--shots DIR] [--program PATH]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { repoDir, startDevservice, webDir } from "../tests/e2e/harness.mjs";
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
  xdo,
} from "../tests/window/window-kit.mjs";

const { totp } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);

const args = process.argv.slice(2);
const i = args.indexOf("--shots");
const shots = path.resolve(i >= 0 ? args[i + 1] : path.join(webDir, "bench/results"));
const j = args.indexOf("--program");
const program = path.resolve(j >= 0 ? args[j + 1] : path.join(repoDir, "build/sarvo-shell-harness"));
const buildDir = path.join(webDir, "build");
requireFiles("auth-window-shots", [
  ["the program", program],
  ["Xvfb", "/usr/bin/Xvfb"],
  ["xdotool", "/usr/bin/xdotool"],
  ["import (imagemagick)", "/usr/bin/import"],
  ["the interface build", path.join(buildDir, "index.html")],
]);
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-auth-shots-"));
const pages = path.join(tmp, "pages");
copyPagesWithPolicy(buildDir, pages);

const EMAIL = "window.mfa@sarvo.test";
const PASSWORD = "window-mfa-pass";
const SECRET = "KRSXG5CTMVRXEZLUKRSXG5CT";

function keyboard(xvfb) {
  return (...a) => xdo(xvfb.display, ...a);
}

/** Types the e-mail address and the password into the sign-in page and submits. */
function typeCredentials(x) {
  // Focus: the Google button first, then the e-mail field.
  x("mousemove", "900", "40", "click", "1");
  x("key", "--delay", "60", "Tab", "Tab");
  x("type", "--delay", "15", EMAIL);
  x("key", "Tab");
  x("type", "--delay", "15", PASSWORD);
  x("key", "Return");
}

async function shoot(xvfb, { dark, locale, code }) {
  const name = `${locale}-${dark ? "dark" : "light"}`;
  const home = path.join(tmp, `home-${name}`);
  const x = keyboard(xvfb);
  const result = { name, shots: [], violations: [], errors: [] };
  const collect = (output) => {
    result.violations.push(...policyViolations(output));
    result.errors.push(...output.split("\n").filter((l) => /CONSOLE ERROR/.test(l)));
  };
  const run = startProgram(xvfb, { program, args: [pages], home, dark });
  const shot = (file) => {
    screenshot(xvfb.display, file);
    result.shots.push(file);
  };
  try {
    if (!(await waitForOutput(run, /CONSOLE INFO \[boot\] ready (\d+)/, 60_000))) throw new Error(`no boot-ready mark\n${run.output}`);
    await sleep(2_500);
    if (locale !== "en") {
      // The interface takes the account's language at sign-in and keeps it: sign in once
      // (password and code), then sign out from the application's sidebar.
      typeCredentials(x);
      await sleep(3_000);
      x("type", "--delay", "40", code);
      x("key", "Return");
      await sleep(4_000);
      shot(path.join(shots, `auth-dashboard-${name}.png`));
      // The practitioner's menu, then its "Logout" entry.
      x("mousemove", "120", "765", "click", "1");
      await sleep(500);
      x("mousemove", "72", "715", "click", "1");
      await sleep(3_000);
    }
    shot(path.join(shots, `auth-login-${name}.png`));
    typeCredentials(x);
    await sleep(3_000);
    x("type", "--delay", "40", code.slice(0, 3));
    await sleep(500);
    shot(path.join(shots, `auth-mfa-${name}.png`));
    collect(run.output);
    if (process.env.SARVO_SHOTS_DEBUG) console.log(run.output.split("\n").filter((l) => /CONSOLE/.test(l)).join("\n"));
  } finally {
    await stopProgram(run);
  }
  return result;
}

let service = null;
const health = await fetch("http://127.0.0.1:9000/__control/health").catch(() => null);
if (!health?.ok) service = await startDevservice(9000, []);
const control = (route, body) =>
  fetch(`http://127.0.0.1:9000${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
const xvfb = await startXvfb();
let failed = false;
try {
  const only = process.env.SARVO_SHOTS_ONLY ?? "";
  for (const locale of ["en", "fr"]) {
    for (const dark of [false, true]) {
      if (only && only !== `${locale}-${dark ? "dark" : "light"}`) continue;
      // One code for the whole run: the service accepts it for at least one 30-second step.
      const code = totp(SECRET);
      await control("/__control/web/users", {
        email: EMAIL,
        password: PASSWORD,
        first_name: "Dominique",
        last_name: "Lefèvre",
        language: locale,
        email_verified: true,
        totp_secret: SECRET,
        mfa_code: code,
      });
      const result = await shoot(xvfb, { dark, locale, code });
      console.log(`${result.name}: ${result.shots.join(", ")}`);
      for (const line of [...(result.violations ?? []), ...(result.errors ?? [])]) console.log(`  ${line}`);
      if (result.violations?.length) failed = true;
    }
  }
} catch (error) {
  console.error(String(error?.stack ?? error));
  failed = true;
} finally {
  xvfb.child.kill();
  service?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
