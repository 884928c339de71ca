import assert from "node:assert/strict";
// End-to-end harness: a build of the interface pointed at a private development service, served
// the way the native shell serves the embedded table (same fallbacks, same page policy), driven by
// Debian's chromium through playwright-core.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pagePolicy } from "../../scripts/policy.mjs";

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const repoDir = path.resolve(webDir, "..");

/**
 * The browser of the journeys: SARVO_CHROMIUM, else Debian's headless shell of chromium (the same
 * engine without the desktop browser around it: no spare renderer kept warm, no browser UI to
 * draw; on 2 cores the journeys took 0.7 of the CPU of the full chromium's headless mode, the
 * shell's, settings' and sign-in's half), else chromium itself.
 */
export const CHROMIUM =
  process.env.SARVO_CHROMIUM || ["/usr/bin/chromium-headless-shell", "/usr/bin/chromium"].find((file) => fs.existsSync(file)) || "/usr/bin/chromium";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Builds the interface into `outDir` with the given service origin. */
export function buildInterface(outDir, serviceOrigin, extraEnv = {}) {
  const env = { ...process.env, SARVO_WEB_OUT: outDir, SARVO_SERVICE_ORIGIN: serviceOrigin, ...extraEnv };
  const vite = spawnSync(process.execPath, [path.join(webDir, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"], {
    cwd: webDir,
    env,
    stdio: "inherit",
  });
  if (vite.status !== 0) throw new Error("interface build failed");
  const post = spawnSync(process.execPath, [path.join(webDir, "scripts/postbuild.mjs")], { cwd: webDir, env, stdio: "inherit" });
  if (post.status !== 0) throw new Error("postbuild failed");
}

/** Starts the development service on a port; resolves once it answers. */
export async function startDevservice(port, allowedOrigins, extraEnv = {}) {
  // SARVO_E2E_DEVSERVICE names another copy of the service (a branch under way) to test against.
  const server = process.env.SARVO_E2E_DEVSERVICE || path.join(repoDir, "devservice/server.mjs");
  const child = spawn(process.execPath, [server, "--port", String(port)], {
    env: { ...process.env, SARVO_DEVSERVICE_ORIGINS: allowedOrigins.join(","), ...extraEnv },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const base = `http://127.0.0.1:${port}`;
  // A busy machine starts node slowly: beside stress-ng on the same cores (load 55) the service
  // answered after 10 to 61 s.
  const deadline = Date.now() + 120_000;
  for (;;) {
    try {
      const r = await fetch(`${base}/__control/health`);
      if (r.ok) break;
    } catch {
      /* not up yet */
    }
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill();
      throw new Error("development service did not start");
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    async control(method, route, body) {
      const r = await fetch(`${base}${route}`, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await r.text();
      return text ? JSON.parse(text) : null;
    },
    stop() {
      child.kill("SIGTERM");
    },
  };
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".ico": "image/vnd.microsoft.icon",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

/**
 * Serves a built interface like the shell's custom scheme: same lookups, policy on pages. With
 * `ipcCommands` it also answers the fake bridge's calls (`/__ipc/<command>`, see
 * installFakeBridgeScript) itself, as plain requests to the page's own server: a transport that
 * costs the page what a reply costs, without the browser's request interception.
 */
export async function startStaticServer(dir, policyOptions, serviceBase = null, ipcCommands = null) {
  const policies = new Map();
  const policyFor = (page) => {
    if (!policies.has(page)) policies.set(page, pagePolicy(dir, page, policyOptions));
    return policies.get(page);
  };
  const exists = (key) => {
    const file = path.join(dir, key);
    return file.startsWith(dir) && fs.existsSync(file) && fs.statSync(file).isFile();
  };
  // In a browser the interface and the service share one origin: pass their paths through.
  const proxy = (req, res) => {
    const target = new URL(req.url, serviceBase);
    const upstream = http.request(target, { method: req.method, headers: { ...req.headers, host: target.host } }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    });
    upstream.on("error", () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  };
  const answerIpc = (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const type = req.headers["content-type"] ?? "";
      const text = Buffer.concat(chunks).toString("utf8");
      const args = type.startsWith("application/json") ? JSON.parse(text || "{}") : null;
      const reply = await fakeBridgeReply(ipcCommands, new URL(req.url, "http://x").pathname.slice("/__ipc".length), args, null, null);
      res.writeHead(reply.status, { "Content-Type": reply.contentType ?? "application/json", "Cache-Control": "no-store" });
      res.end(reply.body);
    });
  };
  const server = http.createServer((req, res) => {
    if (ipcCommands && req.url.startsWith("/__ipc/")) return answerIpc(req, res);
    if (serviceBase && /^\/(api|_allauth)\//.test(req.url)) return proxy(req, res);
    let p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (p.endsWith("/")) p = p.slice(0, -1);
    if (p === "" || p === "/") p = "/index.html";
    const key = "/" + p.split("/").filter(Boolean).join("/");
    const candidates = [key, `${key}.html`, `${key}/index.html`, "/index.html"];
    const hit = candidates.find(exists);
    if (!hit) {
      res.writeHead(500, { "Content-Type": "text/plain" });
      return res.end(`asset not found: ${key}`);
    }
    const headers = { "Content-Type": TYPES[path.extname(hit)] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (hit.endsWith(".html")) headers["Content-Security-Policy"] = policyFor(hit);
    res.writeHead(200, headers);
    res.end(fs.readFileSync(path.join(dir, hit)));
  });
  // The dictation socket of a browser page is on the page's own host: carry its upgrade through.
  server.on("upgrade", (req, socket, head) => {
    if (!serviceBase || !req.url.startsWith("/ws/")) return socket.destroy();
    const target = new URL(serviceBase);
    const upstream = net.connect(Number(target.port), target.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const name = req.rawHeaders[i];
        lines.push(`${name}: ${name.toLowerCase() === "host" ? target.host : req.rawHeaders[i + 1]}`);
      }
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, port, stop: () => new Promise((r) => server.close(r)) };
}

/** The script the native shell injects into window `main`, read from the shell's sources. */
export const bridgeScriptSource = fs.readFileSync(path.join(repoDir, "src/platform/shell/bridge.js"), "utf8");

// The page's transport to the command bridge: chromium cannot fetch "ipc://localhost/", so the
// fake's copy of the script names another address as its bridge address. That address is the only
// change: the page's fetch stays the browser's own, as in the real window (a wrapped fetch makes
// the crash reporter borrow one from a throw-away frame, and its reports are lost).
const IPC_BASE = 'ipcBase: "ipc://localhost/"';
if (!bridgeScriptSource.includes(IPC_BASE)) throw new Error(`the bridge script no longer holds ${IPC_BASE}`);
const bridgeScriptFor = (base) => bridgeScriptSource.replace(IPC_BASE, `ipcBase: ${base}`);

/**
 * The bridge's host of a private network namespace: "http://ipc.localhost/" (port 80, which the
 * page policy admits), answered by a server of this process, as the shell's own handler answers
 * its scheme (the same reply headers, preflights included). The calls go to a host of their own,
 * as in the real window, rather than sharing the page's six connections to its own origin (of
 * their own host too Chromium sends at most six at a time, which `pump` allows for), and no
 * request of the page passes through the browser's request interception.
 *
 * A call reaches the server on a connection of its own, while the test learns of the page's
 * requests from the browser's request events, which come through the driver, later (on two busy
 * cores a tenth of them came more than 38 ms after the call, some 230 ms). The server holds
 * each call until the test has seen the request event of that call, and so of every request the
 * page made before it, and runs the commands in the order the page made the calls, as the
 * interception did: what a journey records of the commands it answers keeps its order among the
 * page's requests.
 */
const IPC_HOST = "http://ipc.localhost/";
// How long a call waits for its request event, and a call not there yet holds the later ones, at most.
const IPC_EVENT_WAIT_MS = 5_000;
// Chromium's limit of requests under way to one host (HTTP/1.1).
const BROWSER_REQUESTS_PER_HOST = 6;
let ipcHost = null;

/** Starts the bridge's host on port 80 of this network namespace; installFakeShell uses it then. */
export async function startIpcHost() {
  // Per page context: its commands, calls and body pieces, and in `seen` the request events of its
  // calls not yet matched to a call on the server.
  const shells = new Set();
  // The calls on the server not yet matched to their request event. A call whose request the
  // browser gave up (its page left) is dropped: the same call of the next page is another one.
  const arrived = [];
  let timer = null;

  const replyHeaders = (req) => ({
    "Access-Control-Allow-Origin": req.headers.origin ?? "null",
    "Access-Control-Allow-Headers": "*",
    "Access-Control-Allow-Methods": "POST, OPTIONS",
    "Access-Control-Expose-Headers": "*",
  });
  const same = (event, call) => {
    if (event.url !== call.url || event.piece !== call.piece) return false;
    const body = event.request.postDataBuffer();
    return body === null || body.equals(call.body);
  };
  // Runs, per page context, the calls whose request events have come, in the events' order; a
  // call not there yet holds the later ones, IPC_EVENT_WAIT_MS at most. Chromium sends at most six
  // requests at a time to one host: with six of the page's later calls waiting here, the earlier
  // one is held behind them in the browser, so they go on without it at once. A call that stopped
  // holding the others keeps its place to be matched when it comes: a page that made a burst of
  // calls sends the rest of them as the first ones are answered, seconds after their events.
  const pump = () => {
    clearTimeout(timer);
    timer = null;
    const now = Date.now();
    for (const shell of shells) {
      for (let i = 0; i < shell.seen.length; ) {
        const event = shell.seen[i];
        const at = arrived.findIndex((call) => same(event, call));
        if (at >= 0) {
          shell.seen.splice(i, 1);
          const [call] = arrived.splice(at, 1);
          answer(shell, call);
          continue;
        }
        if (!event.passed && now - event.at < IPC_EVENT_WAIT_MS) {
          const later = shell.seen.slice(i + 1);
          if (arrived.filter((call) => later.some((e) => same(e, call))).length < BROWSER_REQUESTS_PER_HOST) break;
        }
        event.passed = true;
        i++;
      }
    }
    for (let i = 0; i < arrived.length; i++) {
      if (now - arrived[i].at < IPC_EVENT_WAIT_MS) continue;
      // No page of a fake shell made it, for the test: the call of a page being replaced, whose
      // requests the browser no longer reports (the interception never saw those either).
      const [call] = arrived.splice(i--, 1);
      call.reply(400, "application/json", JSON.stringify("no page made this call"));
    }
    const waiting = [...arrived.map((c) => c.at), ...[...shells].flatMap((s) => s.seen.filter((e) => !e.passed).map((e) => e.at))];
    if (waiting.length > 0) timer = setTimeout(pump, Math.max(0, Math.min(...waiting) + IPC_EVENT_WAIT_MS - now + 1));
  };
  const answer = (shell, call) => {
    let reply;
    try {
      reply = answerCall(shell, call.pathname, call.headers, call.body, call.request);
    } catch (error) {
      reply = { status: 400, body: JSON.stringify(String(error)) };
    }
    Promise.resolve(reply).then(({ status, body, contentType }) =>
      call.reply(status, contentType ?? (status === 204 ? "text/plain" : "application/json"), body ?? ""),
    );
  };

  const handle = (req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, { "Content-Type": "text/plain", ...replyHeaders(req) });
      return res.end();
    }
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, IPC_HOST);
      const body = Buffer.concat(chunks);
      const headers = req.headers;
      const call = {
        url: url.href,
        pathname: url.pathname,
        piece: headers["x-sarvo-body-piece"] ?? null,
        body,
        headers,
        at: Date.now(),
        // What a command that takes a raw body and headers reads of its request.
        request: {
          url: () => url.href,
          method: () => req.method,
          headers: () => ({ ...headers }),
          postData: () => body.toString("utf8"),
          postDataBuffer: () => body,
        },
        reply(status, contentType, text) {
          res.writeHead(status, { "Content-Type": contentType, "Cache-Control": "no-store", ...replyHeaders(req) });
          res.end(text);
        },
      };
      res.on("close", () => {
        const at = arrived.indexOf(call);
        if (at >= 0) arrived.splice(at, 1);
      });
      arrived.push(call);
      pump();
    });
  };
  const servers = [];
  for (const host of ["127.0.0.1", "::1"]) {
    const server = http.createServer(handle);
    server.keepAliveTimeout = 60_000;
    const listening = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(80, host, () => resolve(true));
    });
    if (listening) servers.push(server);
    else if (host === "127.0.0.1") throw new Error("the fake shell's host cannot listen on port 80");
  }

  ipcHost = {
    async attach(context, commands, calls) {
      const shell = { context, commands, calls, pieces: new Map(), seen: [] };
      shells.add(shell);
      context.on("request", (request) => {
        if (request.method() !== "POST" || !request.url().startsWith(IPC_HOST)) return;
        shell.seen.push({ url: request.url(), piece: request.headers()["x-sarvo-body-piece"] ?? null, request, at: Date.now() });
        pump();
      });
      context.on("requestfailed", (request) => {
        const at = shell.seen.findIndex((event) => event.request === request);
        if (at < 0) return;
        shell.seen.splice(at, 1);
        pump();
      });
      context.on("close", () => {
        shells.delete(shell);
        pump();
      });
      await context.addInitScript({ content: bridgeScriptFor(JSON.stringify(IPC_HOST)) });
    },
  };
  const path = (url) => new URL(url).pathname;
  return {
    /**
     * For a failed journey's report: its context's calls requested and not yet arrived, the calls
     * that arrived and no request matched yet (of any context), and its last answered ones.
     */
    held(context) {
      const shell = [...shells].find((s) => s.context === context);
      if (!shell) return "";
      const now = Date.now();
      const lines = [
        ...shell.seen.map((e) => `requested, not arrived: ${path(e.url)} (${now - e.at} ms)`),
        ...arrived.map((c) => `arrived, not matched: ${c.pathname} (${now - c.at} ms)`),
      ];
      const last = shell.calls.slice(-8).map((c) => c.command);
      return [`shell calls last answered: ${last.join(", ") || "none"}`, ...lines].join("\n");
    },
    stop: async () => {
      ipcHost = null;
      clearTimeout(timer);
      await Promise.all(servers.map((s) => new Promise((r) => { s.closeAllConnections(); s.close(r); })));
    },
  };
}

/**
 * One call of the fake bridge: a piece of a longer body (`x-sarvo-body-piece`) is kept until the
 * last one, which is answered with the command's reply; the earlier ones with 204.
 */
function answerCall(shell, pathname, headers, body, request) {
  const type = headers["content-type"] ?? "";
  let bytes = body;
  const piece = headers["x-sarvo-body-piece"];
  if (piece) {
    const [id, offset, length] = piece.split(";");
    const parts = Number(offset) === 0 ? [] : shell.pieces.get(id) ?? [];
    parts.push(body ?? Buffer.alloc(0));
    const whole = Buffer.concat(parts);
    if (whole.length < Number(length)) {
      shell.pieces.set(id, parts);
      return { status: 204 };
    }
    shell.pieces.delete(id);
    bytes = whole;
  }
  const text = bytes ? bytes.toString("utf8") : "";
  const args = type.startsWith("application/json") ? JSON.parse(text || "{}") : null;
  return fakeBridgeReply(shell.commands, pathname, args, request, shell.calls);
}

/**
 * Injects a fake native shell before the page's scripts: the shell's own bridge script, with its
 * transport (the bridge address) answered from `commands` (name → function(args, request) returning
 * the reply, or throwing {error} for an error reply; `request` is the call's request, for commands
 * that take a raw body and headers: url(), method(), headers(), postData(), postDataBuffer()).
 * Every call is recorded in `calls`. Channel messages are pushed as the native side pushes them:
 * `__SARVO_SHELL__._dispatchChannel(id, message)` in the page.
 *
 * With the bridge's host started (startIpcHost) the calls go there; else the page's own origin
 * under "/__ipc/" is its bridge address, where the browser's request interception answers them.
 */
export async function installFakeShell(context, commands) {
  const calls = [];
  if (ipcHost) {
    await ipcHost.attach(context, commands, calls);
    return calls;
  }
  await installFakeBridgeScript(context);
  const shell = { commands, calls, pieces: new Map() };
  await context.route("**/__ipc/**", async (route) => {
    const request = route.request();
    const pathname = new URL(request.url()).pathname.slice("/__ipc".length);
    const reply = await answerCall(shell, pathname, request.headers(), request.postDataBuffer(), request);
    return route.fulfill({ contentType: "application/json", ...reply });
  });
  return calls;
}

/** The shell's bridge script with the page's own origin under "/__ipc/" as its bridge address. */
export async function installFakeBridgeScript(context) {
  await context.addInitScript({ content: bridgeScriptFor('window.location.origin + "/__ipc/"') });
}

/**
 * The reply of the fake bridge to one call, `pathname` being its path under the bridge address
 * ("/<command>"): {status, body} in JSON. A channel's stream ("/channel/<id>") is its opening
 * frame alone: the fake pushes the channel's messages as scripts (`_dispatchChannel`,
 * `_dispatchChannelSamples`).
 */
async function fakeBridgeReply(commands, pathname, args, request, calls) {
  if (/^\/channel\/\d+$/.test(pathname)) return { status: 200, body: Buffer.alloc(12), contentType: "application/octet-stream" };
  const command = decodeURIComponent(pathname.slice(1));
  calls?.push({ command, args });
  const handler = commands[command];
  if (!handler) return { status: 400, body: JSON.stringify(`Command ${command} not found`) };
  try {
    const reply = await handler(args, request);
    return { status: 200, body: JSON.stringify(reply ?? null) };
  } catch (error) {
    const value = error && typeof error === "object" && "error" in error ? error.error : String(error);
    return { status: 400, body: JSON.stringify(value) };
  }
}

/** The native commands every desktop test needs, with a session store kept in memory. */
export function baseCommands(overrides = {}) {
  let stored = null;
  const commands = {
    "plugin:session-store|session_credentials_load": () => stored,
    "plugin:session-store|session_credentials_store": (args) => {
      stored = args.token;
      return null;
    },
    recording_native_sync_clear: () => ({ configured: false, session_token_present: false }),
    audio_v3_delivery_clear: () => ({ configured: false, session_token_present: false }),
    get_install_location_status: () => ({
      isSupported: true,
      isDebugBuild: false,
      platform: "linux",
      currentExe: "/opt/sarvo/sarvo-desktop",
      appPath: "/opt/sarvo",
      reasonCodes: [],
    }),
    "plugin:event|listen": () => 1,
    "plugin:event|unlisten": () => null,
    "plugin:process|exit": () => null,
    ...overrides,
  };
  return {
    commands,
    setStoredToken(token) {
      stored = token;
    },
    storedToken: () => stored,
  };
}

/** Collects policy violations and page errors from the first script on. */
export async function watchPage(page) {
  const problems = [];
  await page.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  return {
    problems,
    async violations() {
      return [...problems, ...(await page.evaluate(() => window.__policyViolations ?? []))];
    },
  };
}

/** A call of the development service's API, with the session token when there is one. */
export async function serviceApi(service, token, method, path, body) {
  const response = await fetch(`${service.base}${path}`, {
    method,
    headers: { "Content-Type": "application/json", ...(token ? { "X-Session-Token": token } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json().catch(() => null) };
}

/** The fake shell's recorded calls of one command. */
export const named = (calls, command) => calls.filter((c) => c.command === command);

/** Waits, on the page's timers, until `predicate` (sync or async) holds: 5 s at most. */
/**
 * Holds the page's clock (installed with `page.clock.install`) still, `ahead` ms past the page's
 * time read now. The page's time is fixed first, so the pause cannot land in its past however long
 * the calls take on a loaded machine.
 */
export async function pauseClock(page, ahead = 0) {
  const at = (await page.evaluate(() => Date.now())) + ahead;
  await page.clock.setFixedTime(at);
  await page.clock.pauseAt(at);
}

/**
 * The interface's own top headings. A boot slower than 12 s (a loaded machine) shows the boot
 * watchdog's fallback, with a heading of its own, over the page until the boot is ready.
 */
export const INTERFACE_H1 = "h1:not(#sarvo-boot-fallback h1)";

/** Lets a clock held by `pauseClock` run with real time again, on from the page's time. */
export async function resumeClock(page) {
  await page.clock.setSystemTime(await page.evaluate(() => Date.now()));
  await page.clock.resume();
}

export async function until(page, predicate, what) {
  for (let i = 0; i < 250; i++) {
    if (await predicate()) return;
    await page.waitForTimeout(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

/**
 * The window's close request, as the shell sends it to every close-requested listener: behind the
 * keys handed to the page before it. Playwright's keyboard waits until the page has taken each key,
 * so none is still on its way (0).
 */
export async function requestClose(page, calls) {
  const closeListens = () => named(calls, "plugin:event|listen").filter((c) => c.args.event === "sarvo://close-requested");
  // The page registers its listener once its guards are set up, which can come a moment after
  // the control that the journey waited for.
  await until(page, () => closeListens().length > 0, "a close-requested listener");
  const listens = closeListens();
  for (const listen of listens) {
    const channel = Number(String(listen.args.handler).split(":")[1]);
    await page.evaluate(
      (id) => window.__SARVO_SHELL__._dispatchChannelAfterKeys(id, { event: "sarvo://close-requested", id: 1, payload: null }, 0),
      channel,
    );
  }
}

/** The question a close asks while a capture runs. */
export const CAPTURE_CLOSE_QUESTION = {
  message:
    "A capture is in progress. Quitting Sarvo will stop the local capture and attempt to notify the server. Do you want to quit the app?",
  title: "Capture in progress",
  kind: "warning",
  buttons: { OkCancelCustom: ["Quit", "Keep capturing"] },
};
