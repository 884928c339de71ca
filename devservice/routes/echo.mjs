// Test endpoints for the native HTTP layer: an echo of what arrived, a chosen status with headers,
// a slow answer and a large answer. Nothing here belongs to the service's own API.
import crypto from "node:crypto";

const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "PROPFIND"];

export function register(app) {
  const echo = (req) => ({
    status: 200,
    json: {
      method: req.method,
      path: req.path,
      query: Object.fromEntries(req.query),
      headers: req.headers,
      bodySize: req.body.length,
      bodySha256: crypto.createHash("sha256").update(req.body).digest("hex"),
    },
  });
  for (const m of METHODS) {
    app.route(m, "/__echo/any", echo);
    app.route(m, "/__echo/any/:rest", echo);
  }
  // GET /__echo/status/302?location=/x  answers that status (body {"status": n}) with a Location.
  app.route("GET", "/__echo/status/:code", (req) => {
    const headers = { "x-echo": "one" };
    if (req.query.get("location")) headers.location = req.query.get("location");
    return { status: Number(req.params.code), headers, json: { status: Number(req.params.code) } };
  });
  app.route("GET", "/__echo/slow/:ms", async (req) => {
    await new Promise((r) => setTimeout(r, Number(req.params.ms)));
    return { status: 200, json: { waited: Number(req.params.ms) } };
  });
  app.route("GET", "/__echo/bytes/:n", (req) => ({
    status: 200,
    headers: { "content-type": "application/octet-stream" },
    body: Buffer.alloc(Number(req.params.n), 0x61),
  }));
}
