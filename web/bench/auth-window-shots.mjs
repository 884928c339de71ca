// Screenshots of the sign-in and second-factor pages in the real program under Xvfb, against the
// development service on 127.0.0.1:9000 (run under the port-9000 flock): light and dark, English
// and French. The password is typed into the real window (xdotool); the account has a second
// factor, so the window then shows the second-factor page.
//
//   flock /tmp/sarvo-port-9000.lock node bench/auth-window-shots.mjs [--shots DIR] [--program PATH]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { pagePolicy } from "../scripts/policy.mjs";
import { repoDir, startDevservice, webDir } from "../tests/e2e/harness.mjs";

const { totp } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);

const args = process.argv.slice(2);
const i = args.indexOf("--shots");
const shots = path.resolve(i >= 0 ? args[i + 1] : path.join(webDir, "bench/results"));
const j = args.indexOf("--program");
const program = path.resolve(j >= 0 ? args[j + 1] : path.join(repoDir, "build/sarvo-shell-harness"));
const buildDir = path.join(webDir, "build");
for (const file of [program, "/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", path.join(buildDir, "index.html")]) {
  if (!fs.existsSync(file)) {
    console.error(`auth-window-shots: ${file} not found`);
    process.exit(1);
  }
}
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-auth-shots-"));
const pages = path.join(tmp, "pages");
fs.cpSync(buildDir, pages, { recursive: true });
for (const page of ["/index.html", "/200.html"]) {
  fs.writeFileSync(path.join(pages, `${page}.csp`), pagePolicy(pages, page, { serviceDomain: "sarvo.example", serviceOrigin: "http://127.0.0.1:9000" }));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startXvfb() {
  for (let display = 71; display < 99; display++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) continue;
    const child = spawn("Xvfb", [`:${display}`, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: "ignore" });
    for (let n = 0; n < 100; n++) {
      if (fs.existsSync(`/tmp/.X11-unix/X${display}`)) return { display: `:${display}`, child };
      if (child.exitCode !== null) break;
      await sleep(50);
    }
    child.kill();
  }
  throw new Error("no display could be started");
}

async function waitFor(getOutput, pattern, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const match = pattern.exec(getOutput());
    if (match) return match;
    await sleep(50);
  }
  return null;
}

const EMAIL = "window.mfa@sarvo.test";
const PASSWORD = "window-mfa-pass";
const SECRET = "KRSXG5CTMVRXEZLUKRSXG5CT";

function launchProgram(xvfb, { dark, home }) {
  fs.mkdirSync(home, { recursive: true });
  const env = {
    PATH: process.env.PATH,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
    SARVO_WEB_CONSOLE: "1",
    ...(dark ? { GTK_THEME: "Adwaita:dark" } : {}),
  };
  const keyring = fs.existsSync("/usr/bin/gnome-keyring-daemon")
    ? "echo -n sarvo-shots | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
    : "";
  const child = spawn("dbus-run-session", ["--", "sh", "-c", `${keyring}exec "$0" "$@"`, program, pages], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const state = { child, output: "" };
  child.stdout.on("data", (d) => (state.output += d));
  child.stderr.on("data", (d) => (state.output += d));
  return state;
}

async function stopProgram({ child }) {
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    /* gone */
  }
  for (let n = 0; n < 100 && child.exitCode === null; n++) await sleep(50);
  if (child.exitCode === null) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      /* gone */
    }
  }
}

function keyboard(xvfb) {
  return (...a) => spawnSync("xdotool", a, { env: { ...process.env, DISPLAY: xvfb.display } });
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
    result.violations.push(...output.split("\n").filter((l) => /Content Security Policy|Refused to/i.test(l)));
    result.errors.push(...output.split("\n").filter((l) => /CONSOLE ERROR/.test(l)));
  };
  const run = launchProgram(xvfb, { dark, home });
  const shot = (file) => {
    spawnSync("import", ["-display", xvfb.display, "-window", "root", file]);
    result.shots.push(file);
  };
  try {
    if (!(await waitFor(() => run.output, /CONSOLE INFO \[boot\] ready (\d+)/, 60_000))) throw new Error(`no boot-ready mark\n${run.output}`);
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
      x("mousemove", "112", "766", "click", "1");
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
