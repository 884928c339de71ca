// The development service's checks that the interface's journeys cannot reach: the second
// factor's clock drift, replay and throttling, the provider ID token's verification, and the
// recording APIs accepting only live sessions of a user.
//
//   node --test devservice/tests/auth_api.test.mjs      (also run by ctest: devservice.AuthApi)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { newTotpSecret, totp } from "../totp.mjs";
import { portOf, startService } from "./start-service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

// A stand-in provider: its key set only (tokens are made here).
const providerKey = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
const strangerKey = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
let provider;
let issuer;
let service;
let base;
let dir;

before(async () => {
  provider = http.createServer((req, res) => {
    if (req.url !== "/oauth2/v3/certs") return res.writeHead(404).end();
    const jwk = providerKey.publicKey.export({ format: "jwk" });
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ keys: [{ kty: "EC", kid: "ec", crv: "P-256", x: "AA", y: "AA" }, { ...jwk, kid: "key-1", alg: "RS256", use: "sig" }] }));
  });
  await new Promise((resolve) => provider.listen(0, "127.0.0.1", resolve));
  issuer = `http://127.0.0.1:${provider.address().port}`;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "devservice-auth-"));
  ({ child: service, base } = await startService(dir, ["--google-provider", issuer], { ...process.env, SARVO_DEV_GOOGLE_CLIENT_ID: CLIENT_ID }));
});

after(() => {
  service?.kill();
  provider?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function call(method, url, body, headers = {}) {
  const response = await fetch(`${base}${url}`, {
    method,
    headers: { "content-type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}
const app = (method, url, body, token) => call(method, `/_allauth/app/v1${url}`, body, token ? { "x-session-token": token } : {});

let userCount = 0;
async function userWithTotp() {
  const email = `totp-${++userCount}@sarvo.test`;
  const secret = newTotpSecret();
  const made = await call("POST", "/__control/web/users", { email, password: "a-long-password", totp_secret: secret });
  assert.equal(made.status, 200);
  return { email, secret, recovery: made.body.recovery_codes };
}

async function pendingSecondFactor(email) {
  const login = await app("POST", "/auth/login", { email, password: "a-long-password" });
  assert.equal(login.status, 401);
  assert.ok(login.body.data.flows.some((f) => f.id === "mfa_authenticate" && f.is_pending));
  return login.body.meta.session_token;
}

// Codes are computed here and checked there a moment later: stay clear of a step's last seconds.
async function wellInsideAStep() {
  const left = 30000 - (Date.now() % 30000);
  if (left < 3000) await new Promise((r) => setTimeout(r, left + 100));
}

test("a second factor accepts the current step and one step either side, no further", async () => {
  for (const { offset, accepted } of [
    { offset: -60, accepted: false },
    { offset: -30, accepted: true },
    { offset: 0, accepted: true },
    { offset: 30, accepted: true },
    { offset: 60, accepted: false },
  ]) {
    const { email, secret } = await userWithTotp();
    const token = await pendingSecondFactor(email);
    await wellInsideAStep();
    const r = await app("POST", "/auth/2fa/authenticate", { code: totp(secret, Date.now() + offset * 1000) }, token);
    assert.equal(r.status, accepted ? 200 : 400, `offset ${offset}s`);
    if (accepted) {
      assert.equal(r.body.meta.is_authenticated, true);
      assert.equal(r.body.meta.session_token, token);
    } else {
      assert.deepEqual(r.body.errors.map((e) => [e.code, e.param]), [["incorrect_code", "code"]]);
    }
  }
});

test("a used code, or an older one, never signs in again; a recovery code serves once", async () => {
  const { email, secret, recovery } = await userWithTotp();
  await wellInsideAStep();
  const now = Date.now();
  const first = await pendingSecondFactor(email);
  assert.equal((await app("POST", "/auth/2fa/authenticate", { code: totp(secret, now) }, first)).status, 200);
  const second = await pendingSecondFactor(email);
  assert.equal((await app("POST", "/auth/2fa/authenticate", { code: totp(secret, now) }, second)).status, 400);
  assert.equal((await app("POST", "/auth/2fa/authenticate", { code: totp(secret, now - 30000) }, second)).status, 400);
  assert.equal(recovery.length, 10);
  assert.equal((await app("POST", "/auth/2fa/authenticate", { code: recovery[3] }, second)).status, 200);
  const third = await pendingSecondFactor(email);
  assert.equal((await app("POST", "/auth/2fa/authenticate", { code: recovery[3] }, third)).status, 400);
});

test("repeated wrong codes are throttled, also for the right one", async () => {
  const { email, secret } = await userWithTotp();
  const token = await pendingSecondFactor(email);
  for (let i = 0; i < 5; i++) assert.equal((await app("POST", "/auth/2fa/authenticate", { code: "000000" }, token)).status, 400);
  await wellInsideAStep();
  const r = await app("POST", "/auth/2fa/authenticate", { code: totp(secret) }, token);
  assert.equal(r.status, 429);
});

test("reset codes are guessed in vain: after twenty wrong ones the outstanding codes are void", async () => {
  const check = (key) => call("GET", "/_allauth/app/v1/auth/password/reset", undefined, { "x-password-reset-key": key });
  const request = async () => {
    assert.equal((await app("POST", "/auth/password/request", { email: "practitioner@sarvo.test" })).status, 401);
    const mail = (await call("GET", "/__control/web/mail")).body.at(-1);
    assert.equal(mail.kind, "password_reset");
    return mail.code;
  };
  const code = await request();
  const wrong = code === "000000" ? "000001" : "000000";
  for (let i = 0; i < 19; i++) assert.equal((await check(wrong)).status, 400);
  assert.equal((await check(code)).status, 200);
  for (let i = 0; i < 20; i++) assert.equal((await check(wrong)).status, 400);
  assert.equal((await check(code)).status, 400);
  assert.equal((await check(await request())).status, 200); // a new code works again
});

function idToken({ header = {}, claims = {}, key = providerKey.privateKey, form = "jws" } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const h = { alg: "RS256", kid: "key-1", typ: "JWT", ...header };
  const c = { iss: issuer, aud: CLIENT_ID, azp: CLIENT_ID, sub: "1234567890", email: "google.user@example.org", email_verified: true, iat: now, exp: now + 3600, ...claims };
  const input = `${Buffer.from(JSON.stringify(h)).toString("base64url")}.${Buffer.from(JSON.stringify(c)).toString("base64url")}`;
  let signature = "";
  if (h.alg === "RS256") signature = crypto.sign("sha256", Buffer.from(input), key).toString("base64url");
  if (h.alg === "HS256") {
    const secret = providerKey.publicKey.export({ format: "pem", type: "spki" });
    signature = crypto.createHmac("sha256", secret).update(input).digest("base64url");
  }
  const token = `${input}.${signature}`;
  return form === "jwe" ? `${token}.cGFydA.cGFydA` : token;
}

test("a provider token signs in only when it is the provider's, for this client, and alive", async () => {
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    { name: "valid", token: idToken(), status: 401 },
    { name: "wrong audience", token: idToken({ claims: { aud: "other.apps.googleusercontent.com" } }), message: /audience/ },
    { name: "two audiences", token: idToken({ claims: { aud: [CLIENT_ID, "other"] } }), message: /audience/ },
    { name: "expired", token: idToken({ claims: { exp: now - 1 } }), message: /expired/ },
    { name: "signed by another key", token: idToken({ key: strangerKey.privateKey }), message: /signature/ },
    { name: "unknown key id", token: idToken({ header: { kid: "key-9" } }), message: /key set/ },
    { name: "alg none", token: idToken({ header: { alg: "none" } }), message: /RS256/ },
    { name: "HMAC with the public key", token: idToken({ header: { alg: "HS256" } }), message: /RS256/ },
    { name: "another issuer", token: idToken({ claims: { iss: "https://accounts.example.org" } }), message: /issuer/ },
    { name: "encrypted form", token: idToken({ form: "jwe" }), message: /signed JWT/ },
    { name: "a tampered claim", token: idToken().replace(/\.([^.]+)\./, (_, claims) => `.${Buffer.from(JSON.stringify({ ...JSON.parse(Buffer.from(claims, "base64url")), email: "someone.else@example.org" })).toString("base64url")}.`), message: /signature/ },
  ];
  for (const c of cases) {
    const r = await app("POST", "/auth/provider/token", { provider: "google", process: "login", token: { client_id: CLIENT_ID, id_token: c.token } });
    assert.equal(r.status, c.status ?? 400, `${c.name}: ${JSON.stringify(r.body)}`);
    if (c.status === 401) {
      assert.ok(r.body.data.flows.some((f) => f.id === "provider_signup" && f.is_pending), c.name);
    } else {
      assert.equal(r.body.errors[0].code, "invalid_token", c.name);
      assert.match(r.body.errors[0].message, c.message, c.name);
    }
  }
  const otherClient = await app("POST", "/auth/provider/token", { provider: "google", process: "login", token: { client_id: "other", id_token: idToken() } });
  assert.equal(otherClient.status, 400);
});

test("provider sign-up makes an account that the same Google account then signs in to", async () => {
  const token = idToken({ claims: { sub: "google-42", email: "Fresh.User@example.org" } });
  const body = { provider: "google", process: "login", token: { client_id: CLIENT_ID, id_token: token } };
  const pending = await app("POST", "/auth/provider/token", body);
  const session = pending.body.meta.session_token;
  const proposal = await app("GET", "/auth/provider/signup", undefined, session);
  assert.deepEqual(proposal.body.data.email, [{ email: "fresh.user@example.org", primary: true, verified: true }]);
  const taken = await app("POST", "/auth/provider/signup", { email: "practitioner@sarvo.test" }, session);
  assert.equal(taken.body.errors[0].code, "email_taken");
  const made = await app("POST", "/auth/provider/signup", { email: "fresh.user@example.org" }, session);
  assert.equal(made.status, 200);
  assert.equal(made.body.data.user.has_usable_password, false);
  const again = await app("POST", "/auth/provider/token", body);
  assert.equal(again.status, 200);
  assert.equal(again.body.data.user.email, "fresh.user@example.org");
});

test("the recording APIs accept a live session of a user and nothing else", async () => {
  const heartbeat = (token) =>
    call("POST", "/api/v3/recordings/rec-1/heartbeat/", { client_instance_id: "c" }, token ? { "x-session-token": token } : {});
  assert.equal((await heartbeat("made-up-token")).status, 401);
  assert.equal((await heartbeat(null)).status, 401);
  const login = await app("POST", "/auth/login", { email: "practitioner@sarvo.test", password: "sarvo-dev-password" });
  const token = login.body.meta.session_token;
  assert.equal((await heartbeat(token)).status, 404); // known session: the recording is what is missing
  const { email } = await userWithTotp();
  const halfway = await pendingSecondFactor(email);
  assert.equal((await heartbeat(halfway)).status, 401); // the second factor is still due
  assert.equal((await app("DELETE", "/auth/session", undefined, token)).status, 401);
  assert.equal((await heartbeat(token)).status, 401);
  const minted = await call("POST", "/__control/web/sessions", { email: "practitioner@sarvo.test", token: "chosen-token" });
  assert.equal(minted.body.token, "chosen-token");
  assert.equal((await heartbeat("chosen-token")).status, 404);
  await call("DELETE", "/__control/web/sessions");
  assert.equal((await heartbeat("chosen-token")).status, 401);
});

// The browser's redirect sign-in, through the tests' provider program (ctest names it in
// SARVO_FAKE_OIDC): the service exchanges the code with PKCE and the client secret, checks the
// ID token with its nonce and returns to the asking page only.
test("the browser's redirect sign-in returns to the page with a session pending sign-up", async (t) => {
  const program = process.env.SARVO_FAKE_OIDC;
  if (!program) {
    if (process.env.SARVO_REQUIRE_SERVICES === "1") assert.fail("SARVO_FAKE_OIDC is not set");
    return t.skip("SARVO_FAKE_OIDC is not set");
  }
  const oidc = spawn(program, ["--port-file", path.join(dir, "oidc-port"), "--email", "redirect.user@example.org"], { stdio: "ignore" });
  t.after(() => oidc.kill());
  const oidcBase = `http://127.0.0.1:${await portOf(path.join(dir, "oidc-port"), oidc)}`;
  const { child: second, base: service2 } = await startService(
    dir,
    ["--google-provider", oidcBase],
    { ...process.env, SARVO_DEV_GOOGLE_CLIENT_ID: CLIENT_ID, SARVO_DEV_GOOGLE_CLIENT_SECRET: "stand-in-provider-secret-not-a-credential" },
    "port-2",
  );
  t.after(() => second.kill());

  const page = "http://127.0.0.1:5173";
  const config = await fetch(`${service2}/_allauth/browser/v1/config`);
  const csrf = /csrftoken=([^;]+)/.exec(config.headers.get("set-cookie"))[1];
  const leave = (fields, cookie = `csrftoken=${csrf}`) =>
    fetch(`${service2}/_allauth/browser/v1/auth/provider/redirect`, {
      method: "POST",
      redirect: "manual",
      headers: { "content-type": "application/x-www-form-urlencoded", cookie, origin: page },
      body: new URLSearchParams({ csrfmiddlewaretoken: csrf, provider: "google", process: "login", callback_url: `${page}/auth/provider/callback`, ...fields }),
    });
  assert.equal((await leave({ callback_url: "https://elsewhere.example/auth/provider/callback" })).status, 400);
  assert.equal((await leave({ csrfmiddlewaretoken: "forged" })).status, 403);

  const toProvider = await leave({});
  assert.equal(toProvider.status, 302);
  assert.ok(toProvider.headers.get("location").startsWith(`${oidcBase}/o/oauth2/v2/auth?`));
  const toService = await fetch(toProvider.headers.get("location"), { redirect: "manual" });
  assert.equal(toService.status, 302);
  const callbackUrl = toService.headers.get("location");
  const toPage = await fetch(callbackUrl, { redirect: "manual" });
  assert.equal(toPage.headers.get("location"), `${page}/auth/provider/callback`);
  const sid = /sessionid=([^;]+)/.exec(toPage.headers.get("set-cookie"))[1];
  // The same provider answer cannot be used twice.
  assert.equal((await fetch(callbackUrl, { redirect: "manual" })).status, 400);

  const cookie = `csrftoken=${csrf}; sessionid=${sid}`;
  const session = await (await fetch(`${service2}/_allauth/browser/v1/auth/session`, { headers: { cookie } })).json();
  assert.ok(session.data.flows.some((f) => f.id === "provider_signup" && f.is_pending));
  const proposal = await (await fetch(`${service2}/_allauth/browser/v1/auth/provider/signup`, { headers: { cookie } })).json();
  assert.equal(proposal.data.email[0].email, "redirect.user@example.org");
  const made = await fetch(`${service2}/_allauth/browser/v1/auth/provider/signup`, {
    method: "POST",
    headers: { "content-type": "application/json", cookie, "x-csrftoken": csrf },
    body: JSON.stringify({ email: "redirect.user@example.org" }),
  });
  assert.equal(made.status, 200);
});
