// What the real-window scripts share: a display, the program started on a private session bus
// with an unlocked keyring, stopping it with everything it started, key presses, and the page
// policy violations in its output.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pagePolicy } from "../../scripts/policy.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A call to the development service's control hook on 127.0.0.1:9000; the parsed reply or null. */
export async function control(method, route, body) {
  const r = await fetch(`http://127.0.0.1:9000${route}`, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

/**
 * The looks a screenshot run takes, from `--looks en-dark,fr-light` among `args` (each a language
 * and a theme); all four when it is not given.
 */
export function looksFrom(args) {
  const all = ["en-light", "en-dark", "fr-light", "fr-dark"];
  const index = args.indexOf("--looks");
  const names = index >= 0 ? String(args[index + 1] ?? "").split(",").filter(Boolean) : all;
  for (const name of names) {
    if (!all.includes(name)) {
      console.error(`--looks: "${name}" is none of ${all.join(", ")}`);
      process.exit(2);
    }
  }
  return names.map((name) => {
    const [locale, theme] = name.split("-");
    return { label: name, locale, dark: theme === "dark" };
  });
}

/** Exits with a clear message when one of the [what, file] pairs is missing. */
export function requireFiles(tag, files) {
  for (const [what, file] of files) {
    if (!fs.existsSync(file)) {
      console.error(`${tag}: ${what} not found at ${file}`);
      process.exit(1);
    }
  }
}

/** Copies the interface build into `pages` with the page policy beside each page, as the embedding step writes it. */
export function copyPagesWithPolicy(buildDir, pages, serviceOrigin = "http://127.0.0.1:9000") {
  fs.cpSync(buildDir, pages, { recursive: true });
  for (const page of ["/index.html", "/200.html"]) {
    fs.writeFileSync(path.join(pages, `${page}.csp`), pagePolicy(pages, page, { serviceDomain: "sarvo.example", serviceOrigin }));
  }
  return pages;
}

export async function startXvfb(firstDisplay = 71) {
  for (let display = firstDisplay; display < 99; display++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) continue;
    const child = spawn("Xvfb", [`:${display}`, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"], { stdio: "ignore" });
    for (let i = 0; i < 100; i++) {
      if (fs.existsSync(`/tmp/.X11-unix/X${display}`)) return { display: `:${display}`, child };
      if (child.exitCode !== null) break;
      await sleep(50);
    }
    child.kill();
  }
  throw new Error("no display could be started");
}

/**
 * Starts `program args` on the display with its own home folder, session bus and unlocked, empty
 * keyring. The keyring stays in the launch's process group (--foreground), so that stopping the
 * launch stops it too: a daemonized one outlives the bus and keeps every file the run had open,
 * the lock of port 9000 among them. `output` collects what the program prints.
 */
export function startProgram(xvfb, { program, args = [], home, dark = false, env = {} }) {
  fs.mkdirSync(home, { recursive: true });
  const fullEnv = {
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
    ...env,
  };
  const keyring = fs.existsSync("/usr/bin/gnome-keyring-daemon")
    ? "echo -n sarvo-window | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & " +
      "gdbus wait --session --timeout 10 org.freedesktop.secrets; "
    : "";
  const child = spawn("dbus-run-session", ["--", "sh", "-c", `${keyring}exec "$0" "$@"`, program, ...args], {
    env: fullEnv,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const launch = { child, output: "" };
  child.stdout.on("data", (d) => (launch.output += d));
  child.stderr.on("data", (d) => (launch.output += d));
  return launch;
}

/** Resolves with the match once `pattern` shows in the launch's output, null after `ms` or an exit. */
export async function waitForOutput(launch, pattern, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline && launch.child.exitCode === null) {
    const match = pattern.exec(launch.output);
    if (match) return match;
    await sleep(20);
  }
  return null;
}

/** Stops the launch's whole process group: politely, then for sure. */
export async function stopProgram({ child }) {
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    /* already gone */
  }
  for (let i = 0; i < 100 && child.exitCode === null; i++) await sleep(50);
  if (child.exitCode === null) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      /* already gone */
    }
  }
}

export function xdo(display, ...words) {
  return spawnSync("xdotool", words, { env: { ...process.env, DISPLAY: display } });
}

export function screenshot(display, file) {
  spawnSync("import", ["-display", display, "-window", "root", file]);
}

export function policyViolations(output) {
  return output.split("\n").filter((l) => /Content Security Policy|Refused to/i.test(l));
}
