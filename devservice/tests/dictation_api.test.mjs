// The development service's dictation: the create and abandon calls tied to the user's own
// sessions, the socket's message protocol and limits, the scripted answers of the interface's
// tests, and pocketsphinx hearing a phrase that espeak-ng speaks.
//
//   node --test devservice/tests/dictation_api.test.mjs      (also run by ctest: devservice.DictationApi)
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { connectWebSocket } from "../websocket.mjs";
import { startService } from "./start-service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let service;
let base;
let dir;
let token;
let session;

const has = (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0;

async function call(method, url, body, headers = {}) {
  const r = await fetch(`${base}${url}`, {
    method,
    headers: { "content-type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
}
const api = (method, url, body) => call(method, url, body, { "x-session-token": token });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "devservice-dictation-"));
  ({ child: service, base } = await startService(dir));
  const login = await call("POST", "/_allauth/app/v1/auth/login", { email: "practitioner@sarvo.test", password: "sarvo-dev-password" });
  token = login.body.meta.session_token;
  const patient = await api("POST", "/api/patients/", { first_name: "Ada", last_name: "Stone" });
  session = (await api("POST", "/api/v3/sessions/", { patient_uuid: patient.body.uuid })).body.uuid;
});

after(() => {
  service?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => call("DELETE", "/__control/dictation"));

async function grant(mode = "live_raw") {
  const r = await api("POST", `/api/v3/sessions/${session}/dictations/`, { mode, platform: "tauri" });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  return r.body;
}

const socketUrl = (g) => `${base.replace("http:", "ws:")}${g.ws_path}?token=${encodeURIComponent(g.token)}`;

test("the create call grants a dictation only for the user's own session and a known mode", async () => {
  const g = await grant("deferred_formatted");
  assert.deepEqual(Object.keys(g).sort(), ["dictation_id", "max_duration_seconds", "mode", "result_timeout_seconds", "token", "ws_path"]);
  assert.equal(g.mode, "deferred_formatted");
  assert.equal(g.max_duration_seconds, 300);
  for (const [body, sessionId, status, code] of [
    [{ mode: "live_raw", platform: "tauri" }, session, 409, "dictation_already_active"],
    [{ mode: "shouting", platform: "tauri" }, session, 400, "invalid_mode"],
    [{ mode: "live_raw", platform: "fax" }, session, 400, "invalid_platform"],
    [{ mode: "live_raw", platform: "web" }, "00000000-0000-0000-0000-000000000000", 404, "session_not_found"],
  ]) {
    const r = await api("POST", `/api/v3/sessions/${sessionId}/dictations/`, body);
    assert.deepEqual([r.status, r.body.code], [status, code]);
  }
  const anonymous = await call("POST", `/api/v3/sessions/${session}/dictations/`, { mode: "live_raw", platform: "web" });
  assert.equal(anonymous.status, 401);
  const abandoned = await api("POST", `/api/v3/sessions/${session}/dictations/${g.dictation_id}/abandon/`);
  assert.equal(abandoned.status, 200);
  assert.equal((await call("GET", `/__control/dictations/${g.dictation_id}`)).body.status, "abandoned");
});

test("the socket takes its own token once", async () => {
  const g = await grant();
  // Another token: its first character changed (a random token may begin with "x" itself).
  const other = (g.token[0] === "x" ? "y" : "x") + g.token.slice(1);
  await assert.rejects(connectWebSocket(socketUrl({ ...g, token: other })), { status: 401 });
  await call("POST", "/__control/dictation/script", { steps: [] });
  const ws = await connectWebSocket(socketUrl(g));
  await assert.rejects(connectWebSocket(socketUrl(g)), { status: 409 });
  ws.close();
  await ws.closed;
});

test("scripted answers follow the audio and the client's stop; frames are recorded as they came", async () => {
  await call("POST", "/__control/dictation/script", {
    steps: [
      { on: "open", send: { type: "ready" } },
      { on: "audio", bytes: 64000, send: { type: "interim", text: "hel" } },
      { on: "stop", send: { type: "segment", text: "hello", sequence: 1 } },
      { on: "stop", send: { type: "completed", text: "hello" } },
    ],
  });
  const g = await grant();
  const ws = await connectWebSocket(socketUrl(g));
  assert.deepEqual(JSON.parse(await ws.next()), { dictation_id: g.dictation_id, type: "ready" });
  for (let i = 0; i < 3; i++) ws.send(Buffer.alloc(32768));
  assert.deepEqual(JSON.parse(await ws.next()), { dictation_id: g.dictation_id, type: "interim", text: "hel" });
  ws.send(JSON.stringify({ type: "stop" }));
  assert.equal(JSON.parse(await ws.next()).type, "segment");
  assert.deepEqual(JSON.parse(await ws.next()), { dictation_id: g.dictation_id, type: "completed", text: "hello" });
  const seen = (await call("GET", `/__control/dictations/${g.dictation_id}`)).body;
  assert.deepEqual([seen.frame_count, seen.largest_frame, seen.audio_bytes, seen.status], [3, 32768, 98304, "completed"]);
  assert.deepEqual(seen.client_messages, [{ type: "stop" }]);
});

test("limits: a frame above 32,768 bytes, an odd frame, and the maximum duration", async () => {
  await call("POST", "/__control/dictation/script", { steps: [{ on: "open", send: { type: "ready" } }, { on: "limit", send: { type: "finalizing" } }] });
  for (const [frame, code] of [
    [Buffer.alloc(32770), "frame_too_large"],
    [Buffer.alloc(3), "invalid_audio"],
  ]) {
    const g = await grant();
    const ws = await connectWebSocket(socketUrl(g));
    await ws.next();
    ws.send(frame);
    assert.deepEqual(JSON.parse(await ws.next()), { dictation_id: g.dictation_id, type: "error", code });
    await ws.closed;
  }
  await call("POST", "/__control/dictation/options", { max_duration_seconds: 1 });
  const g = await grant();
  assert.equal(g.max_duration_seconds, 1);
  const ws = await connectWebSocket(socketUrl(g));
  await ws.next();
  ws.send(Buffer.alloc(32000));
  assert.equal(JSON.parse(await ws.next()).type, "finalizing");
  ws.close();
});

test("pocketsphinx hears the words espeak-ng speaks", { skip: !(has("pocketsphinx_continuous") && has("espeak-ng") && has("sox")) && process.env.SARVO_REQUIRE_SERVICES !== "1" }, async () => {
  const wav = path.join(dir, "phrase.wav");
  const raw = path.join(dir, "phrase.raw");
  spawnSync("espeak-ng", ["-v", "en-us", "-s", "130", "-w", wav, "she reports less anxiety at work"]);
  spawnSync("sox", [wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw, "pad", "0.3", "1.2"]);
  const pcm = fs.readFileSync(raw);
  for (const mode of ["live_raw", "deferred_formatted"]) {
    const g = await grant(mode);
    const ws = await connectWebSocket(socketUrl(g));
    assert.equal(JSON.parse(await ws.next()).type, "ready");
    for (let at = 0; at < pcm.length; at += 32000) ws.send(pcm.subarray(at, Math.min(at + 32000, pcm.length)));
    ws.send(JSON.stringify({ type: "stop" }));
    const received = [];
    for (;;) {
      const m = JSON.parse(await ws.next());
      received.push(m);
      if (m.type === "completed" || m.type === "error") break;
    }
    const completed = received.at(-1);
    assert.equal(completed.type, "completed", JSON.stringify(received));
    assert.match(completed.text.toLowerCase(), /reports less anxiety/);
    if (mode === "deferred_formatted") {
      assert.ok(received.some((m) => m.type === "formatting"));
      assert.match(completed.text, /^[A-Z].*\.$/);
    } else {
      assert.ok(received.filter((m) => m.type === "segment").every((m, i) => m.sequence === i + 1));
    }
  }
});
