// Local development service: a real HTTP server on 127.0.0.1 with its state in memory. It answers
// the service API that the desktop client uses; each API lives in routes/<name>.mjs and exports
// `register(app)`. Tests start it on a free port and steer it through /__control/.
//
//   node devservice/server.mjs [--port 9000] [--host 127.0.0.1] [--port-file PATH]
//                              [--google-provider URL] [--google-client-id ID]
// Google sign-in settings (also SARVO_DEV_GOOGLE_PROVIDER, SARVO_DEV_GOOGLE_CLIENT_ID,
// SARVO_DEV_GOOGLE_CLIENT_SECRET): see id_token.mjs.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Directory } from "./users.mjs";
import { acceptWebSocket, refuseUpgrade } from "./websocket.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const out = { port: 9000, host: "127.0.0.1", portFile: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") out.port = Number(argv[++i]);
    else if (a === "--host") out.host = argv[++i];
    else if (a === "--port-file") out.portFile = argv[++i];
  }
  return out;
}

// Origins whose pages may call the service from a browser context.
const allowedOrigins = new Set(["sarvo://localhost", "http://127.0.0.1:5173", "http://localhost:5173"]);

export function createApp() {
  const routes = [];
  const upgrades = [];
  const app = {
    state: {},
    // Accounts and sessions: one model that every API asks who a session token belongs to.
    users: new Directory(),
    // One-shot faults: { match: {method, pathPrefix}, action: {status, body, delayMs, drop} , count }
    faults: [],
    requestLog: [],
    // Requests outside /__control/ whose handling has not ended, and the open connections (the
    // server keeps the count): both at rest tell a test that nothing sent earlier can still land.
    inFlight: 0,
    openConnections: 0,
    route(method, pattern, handler) {
      // pattern: "/api/v3/recordings/:id/heartbeat"; ":name" matches one path segment
      const keys = [];
      const re = new RegExp(
        "^" + pattern.replace(/\//g, "\\/").replace(/:([A-Za-z_]+)/g, (_, k) => (keys.push(k), "([^/]+)")) + "$",
      );
      routes.push({ method, re, keys, handler });
    },
    allowOrigin(origin) {
      allowedOrigins.add(origin);
    },
    // A WebSocket endpoint: handler(request, connect) where connect() completes the handshake and
    // returns the connection; a handler that returns {status} refuses the upgrade instead.
    websocket(pattern, handler) {
      const keys = [];
      const re = new RegExp(
        "^" + pattern.replace(/\//g, "\\/").replace(/:([A-Za-z_]+)/g, (_, k) => (keys.push(k), "([^/]+)")) + "$",
      );
      upgrades.push({ re, keys, handler });
    },
  };

  app.route("GET", "/__control/health", () => ({ status: 200, json: { ok: true } }));
  app.route("POST", "/__control/faults", (req) => {
    const list = Array.isArray(req.json) ? req.json : [req.json];
    for (const f of list) app.faults.push({ count: 1, ...f });
    return { status: 200, json: { queued: app.faults.length } };
  });
  app.route("DELETE", "/__control/faults", () => {
    app.faults.length = 0;
    return { status: 200, json: null };
  });
  app.route("GET", "/__control/requests", () => ({ status: 200, json: app.requestLog }));
  app.route("GET", "/__control/activity", () => ({
    status: 200,
    json: { inFlight: app.inFlight, openConnections: app.openConnections },
  }));
  app.route("DELETE", "/__control/requests", () => {
    app.requestLog.length = 0;
    return { status: 200, json: null };
  });

  app.handle = async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    const origin = req.headers.origin;
    const cors = {};
    if (origin && allowedOrigins.has(origin)) {
      cors["access-control-allow-origin"] = origin;
      cors["access-control-allow-credentials"] = "true";
      cors["vary"] = "Origin";
    }
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        ...cors,
        "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
        "access-control-allow-headers": req.headers["access-control-request-headers"] || "*",
        "access-control-max-age": "600",
      });
      return res.end();
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const request = {
      method: req.method,
      path: url.pathname,
      query: url.searchParams,
      headers: req.headers,
      body,
      json: undefined,
      params: {},
    };
    if (body.length && (req.headers["content-type"] || "").includes("json")) {
      try {
        request.json = JSON.parse(body.toString("utf8"));
      } catch {
        res.writeHead(400, { ...cors, "content-type": "application/json" });
        return res.end(JSON.stringify({ code: "invalid_json", message: "Malformed JSON body." }));
      }
    }
    if (!url.pathname.startsWith("/__control/")) {
      const entry = { method: req.method, path: url.pathname, at: Date.now() };
      app.requestLog.push(entry);
      res.on("finish", () => (entry.status = res.statusCode));
      const i = app.faults.findIndex(
        (f) =>
          (!f.method || f.method === req.method) &&
          (!f.pathPrefix || url.pathname.startsWith(f.pathPrefix)) &&
          (!f.pathIncludes || url.pathname.includes(f.pathIncludes)),
      );
      if (i >= 0) {
        const f = app.faults[i];
        if (--f.count <= 0) app.faults.splice(i, 1);
        if (f.delayMs) await new Promise((r) => setTimeout(r, f.delayMs));
        if (f.drop) return req.socket.destroy();
        if (f.status) {
          res.writeHead(f.status, { ...cors, "content-type": "application/json" });
          return res.end(JSON.stringify(f.body ?? { code: "fault", message: "Injected fault." }));
        }
      }
    }
    for (const r of routes) {
      if (r.method !== req.method) continue;
      const m = r.re.exec(url.pathname);
      if (!m) continue;
      r.keys.forEach((k, idx) => (request.params[k] = decodeURIComponent(m[idx + 1])));
      try {
        const out = (await r.handler(request)) || { status: 204 };
        const headers = { ...cors, ...(out.headers || {}) };
        if (out.json !== undefined) {
          headers["content-type"] = "application/json";
          res.writeHead(out.status || 200, headers);
          return res.end(JSON.stringify(out.json));
        }
        res.writeHead(out.status || 200, headers);
        return res.end(out.body ?? "");
      } catch (e) {
        res.writeHead(500, { ...cors, "content-type": "application/json" });
        return res.end(JSON.stringify({ code: "server_error", message: String(e?.message || e) }));
      }
    }
    res.writeHead(404, { ...cors, "content-type": "application/json" });
    res.end(JSON.stringify({ code: "not_found", message: "Not found." }));
  };
  // Upgraded sockets leave the HTTP server's books: they are ended with the service.
  app.upgradedSockets = new Set();
  app.handleUpgrade = async (req, socket, head) => {
    app.upgradedSockets.add(socket);
    socket.on("close", () => app.upgradedSockets.delete(socket));
    const url = new URL(req.url, "http://localhost");
    const origin = req.headers.origin;
    // Pages may open sockets only from the origins allowed to call the service.
    if (origin && !allowedOrigins.has(origin)) return refuseUpgrade(socket, 403, "Forbidden");
    for (const u of upgrades) {
      const m = u.re.exec(url.pathname);
      if (!m) continue;
      const request = { method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, params: {} };
      u.keys.forEach((k, idx) => (request.params[k] = decodeURIComponent(m[idx + 1])));
      app.requestLog.push({ method: "WEBSOCKET", path: url.pathname, at: Date.now() });
      try {
        const out = await u.handler(request, () => acceptWebSocket(req, socket, head));
        if (out && out.status) refuseUpgrade(socket, out.status, out.text || "Refused");
      } catch {
        refuseUpgrade(socket, 500, "Internal Server Error");
      }
      return;
    }
    refuseUpgrade(socket, 404, "Not Found");
  };
  return app;
}

export async function loadRoutes(app) {
  const dir = path.join(here, "routes");
  const files = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(".mjs")).sort() : [];
  for (const f of files) {
    const mod = await import(pathToFileURL(path.join(dir, f)).href);
    if (typeof mod.register === "function") await mod.register(app);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = parseArgs(process.argv.slice(2));
  const app = createApp();
  await loadRoutes(app);
  const server = http.createServer((req, res) => {
    const counted = !req.url.startsWith("/__control/");
    if (counted) app.inFlight += 1;
    app
      .handle(req, res)
      .catch(() => res.destroy())
      .finally(() => {
        if (counted) app.inFlight -= 1;
      });
  });
  server.on("upgrade", (req, socket, head) => {
    app.handleUpgrade(req, socket, head).catch(() => socket.destroy());
  });
  server.on("connection", (socket) => {
    app.openConnections += 1;
    socket.on("close", () => (app.openConnections -= 1));
  });
  server.keepAliveTimeout = 5000;
  server.listen(args.port, args.host, () => {
    const { port } = server.address();
    // Written whole or not at all: a reader never sees an empty file.
    if (args.portFile) {
      fs.writeFileSync(`${args.portFile}.tmp`, String(port));
      fs.renameSync(`${args.portFile}.tmp`, args.portFile);
    }
    console.log(`devservice listening on http://${args.host}:${port}`);
  });
  const stop = () => {
    for (const socket of app.upgradedSockets) socket.destroy();
    server.close(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
