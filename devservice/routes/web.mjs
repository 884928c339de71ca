// What the interface itself calls: the authentication API (app and browser transports), the
// account endpoints, session activity and the desktop version policy (notices, legal documents and
// the practice profile are routes/account.mjs).
// Accounts and sessions are the service's one user model (../users.mjs).
//
// Authentication API, under /_allauth/app/v1 (X-Session-Token) and /_allauth/browser/v1 (the
// "sessionid" cookie, and X-CSRFToken = the "csrftoken" cookie on unsafe methods):
//   GET    /config
//   GET    /auth/session                  DELETE /auth/session (sign out)
//   POST   /auth/login {email, password}  POST /auth/signup {email, password}
//   POST   /auth/email/verify {key}       POST /auth/email/verify/resend
//   POST   /auth/password/request {email} GET /auth/password/reset (X-Password-Reset-Key)
//   POST   /auth/password/reset {key, password}
//   POST   /auth/2fa/authenticate {code}  POST /auth/2fa/reauthenticate {code}
//   POST   /auth/reauthenticate {password}
//   POST   /auth/provider/token {provider, process, token: {client_id, id_token}}
//   GET    /auth/provider/signup          POST /auth/provider/signup {email}
//   GET    /account/authenticators/totp   POST {code} (activate)   DELETE (deactivate)
//   GET    /account/authenticators/recovery-codes                  POST (regenerate)
//   POST   /account/password/change {current_password, new_password}
//   GET    /account/providers             DELETE /account/providers {provider, account}
//
// Control hooks (tests):
//   POST   /__control/web/users      {email, password, first_name?, last_name?, language?, totp_secret?,
//                                     email_verified?, account_kind?, profile_setup_required?}
//                                     creates or replaces a user (set up unless profile_setup_required)
//   POST   /__control/web/sessions   {email, token?} mints a signed-in session: {token}
//   DELETE /__control/web/sessions   ends every session (the next request answers 401 or 410)
//   POST   /__control/web/sessions/age  {email?} makes the sign-ins old: sensitive changes ask
//                                     for a confirmation again
//   GET    /__control/web/mail       every e-mail sent, oldest first: [{to, kind, code, at}]
//   POST   /__control/web/policy     {min_supported_version, download_page_url} or null (no policy)
//   GET    /__control/web/state      users (without passwords), session count, activity reports, last
//                                     headers, crash reports received on /api/<project>/envelope/
//   POST   /__control/web/reset      back to the seeded state
import crypto from "node:crypto";
import { execFile } from "node:child_process";
import { totp, totpMatches } from "../totp.mjs";
import { csrfRefused, isEmail, newRecoveryCodes, parseCookies, randomToken, REAUTHENTICATION_WINDOW_MS } from "../users.mjs";
import { googleSettings, IdTokenError, IdTokenVerifier } from "../id_token.mjs";

const SERVICE_DOMAIN = process.env.SARVO_SERVICE_DOMAIN || "sarvo.example";
const MIN_PASSWORD_LENGTH = 8;
// Failed codes or passwords a session may send within the window before it is refused for a while.
const MAX_FAILURES = 5;
const FAILURE_WINDOW_MS = 5 * 60_000;

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

function versionBelow(a, b) {
  const x = VERSION.exec(a);
  const y = VERSION.exec(b);
  if (!x || !y) return false;
  for (let i = 1; i <= 3; i++) if (Number(x[i]) !== Number(y[i])) return Number(x[i]) < Number(y[i]);
  return false;
}

function freshState() {
  return { activity: [], policy: null, lastHeaders: {}, crashReports: [] };
}

function publicUser(user) {
  return {
    id: user.id,
    email: user.email,
    username: user.email,
    display: `${user.first_name} ${user.last_name}`.trim() || user.email,
    has_usable_password: user.passwordHash !== null,
  };
}

// The profession's name in the account's language, as the service names it.
const PROFESSIONS = {
  psychologist: { name: { en: "Psychologist", fr: "Psychologue" }, vocabulary: { subject: "patient" } },
  psychotherapist: { name: { en: "Psychotherapist", fr: "Psychothérapeute" }, vocabulary: { subject: "patient" } },
  coach: { name: { en: "Coach", fr: "Coach" }, vocabulary: { subject: "client" } },
};

function professionOf(user) {
  const { name, vocabulary } = PROFESSIONS[user.profession] ?? PROFESSIONS.psychologist;
  return { name: user.language === "fr" ? name.fr : name.en, vocabulary };
}
const DEFAULT_FORMATTING_INSTRUCTIONS = "Correct punctuation and split the text into paragraphs.";

export function register(app) {
  for (const origin of (process.env.SARVO_DEVSERVICE_ORIGINS || "").split(",")) {
    if (origin.trim()) app.allowOrigin(origin.trim());
  }
  app.state.web = freshState();
  const st = () => app.state.web;
  const users = app.users;
  const google = googleSettings();
  const verifier = new IdTokenVerifier(google);
  const redirects = new Map(); // state of a browser's redirect sign-in -> what it returns to

  function reply(status, json, extraHeaders = {}) {
    return {
      status,
      json,
      headers: {
        "x-request-id": crypto.randomUUID(),
        "access-control-expose-headers": "X-Request-Id",
        ...extraHeaders,
      },
    };
  }

  function upgradeRequired(req) {
    const policy = st().policy;
    const version = req.headers["x-desktop-version"];
    if (!policy || typeof version !== "string" || !versionBelow(version, policy.min_supported_version)) return null;
    return reply(426, {
      current_version: version,
      min_supported_version: policy.min_supported_version,
      download_page_url: policy.download_page_url,
      message: "This desktop version is no longer supported.",
      request_id: crypto.randomUUID(),
    });
  }

  function remember(req) {
    st().lastHeaders[`${req.method} ${req.path}`] = {
      "x-session-token": req.headers["x-session-token"] ? "present" : "absent",
      "x-desktop-version": req.headers["x-desktop-version"] ?? null,
      "x-csrftoken": req.headers["x-csrftoken"] ?? null,
      "accept-language": req.headers["accept-language"] ?? null,
      cookie: req.headers.cookie ? "present" : "absent",
    };
  }

  const anonymousFlows = () => [
    { id: "login" },
    { id: "signup" },
    { id: "provider_redirect", providers: ["google"] },
    { id: "provider_token", providers: ["google"] },
  ];

  const errorBody = (status, code, message, param) => ({
    status,
    errors: [param ? { code, param, message } : { code, message }],
  });

  // --- the two transports ---

  for (const transport of ["app", "browser"]) {
    const prefix = `/_allauth/${transport}/v1`;

    // Every reply of the browser transport makes sure that the CSRF cookie exists.
    function send(req, status, json, headers = {}) {
      const out = reply(status, json, headers);
      if (transport === "browser" && !parseCookies(req.headers.cookie).csrftoken) {
        const cookies = [].concat(out.headers["set-cookie"] || []);
        cookies.push(`csrftoken=${randomToken()}; Path=/; SameSite=Lax`);
        out.headers["set-cookie"] = cookies;
      }
      return out;
    }

    // The token a request names: X-Session-Token (app) or the session cookie (browser).
    function tokenOf(req) {
      if (transport === "app") {
        const token = req.headers["x-session-token"];
        return typeof token === "string" && token !== "" ? token : null;
      }
      return parseCookies(req.headers.cookie).sessionid || null;
    }

    const sessionCookie = (session) =>
      transport === "browser" ? { "set-cookie": `sessionid=${session.token}; Path=/; HttpOnly; SameSite=Lax` } : {};
    const clearCookie = () => (transport === "browser" ? { "set-cookie": "sessionid=; Path=/; Max-Age=0" } : {});

    function meta(session, isAuthenticated, withToken) {
      const out = { is_authenticated: isAuthenticated };
      if (withToken && transport === "app" && session) out.session_token = session.token;
      return out;
    }

    // A signed-in session's body.
    function authenticatedReply(req, session, { withToken = false, status = 200 } = {}) {
      const user = users.byId(session.userId);
      return send(
        req,
        status,
        { status, data: { user: publicUser(user), methods: session.methods }, meta: meta(session, true, withToken) },
        withToken ? sessionCookie(session) : {},
      );
    }

    // An anonymous body: the flows on offer, the pending one marked.
    function anonymousReply(req, session, { withToken = false, status = 401 } = {}) {
      const flows = anonymousFlows();
      if (session?.pending) {
        const known = flows.find((f) => f.id === session.pending.id);
        if (known) known.is_pending = true;
        else flows.push({ id: session.pending.id, is_pending: true });
      }
      return send(req, status, { status, data: { flows }, meta: meta(session, false, withToken) }, withToken && session ? sessionCookie(session) : {});
    }

    // The session gone (app transport: a token the service does not know).
    const goneReply = (req) =>
      send(req, 410, { status: 410, data: { flows: anonymousFlows() }, meta: { is_authenticated: null } }, clearCookie());

    // The next stage of a sign-in whose account is known: e-mail verification, then the second
    // factor, then signed in.
    function continueSignIn(req, session, user, method) {
      if (!user.email_verified) {
        session.pending = { id: "verify_email" };
        users.send(user, "email_verification");
        return anonymousReply(req, session, { withToken: true });
      }
      if (user.totp) {
        session.pending = { id: "mfa_authenticate", method };
        return anonymousReply(req, session, { withToken: true });
      }
      users.authenticated(session, method);
      return authenticatedReply(req, session, { withToken: true });
    }

    // Repeated failures of one session are refused for a while.
    function tooManyFailures(session) {
      const now = Date.now();
      session.failures = session.failures.filter((at) => now - at < FAILURE_WINDOW_MS);
      return session.failures.length >= MAX_FAILURES;
    }
    const throttled = (req) =>
      send(req, 429, errorBody(429, "too_many_attempts", "Too many failed attempts. Please wait before trying again."));

    function route(method, path, handler) {
      app.route(method, `${prefix}${path}`, (req) => {
        remember(req);
        if (transport === "app") {
          const upgrade = upgradeRequired(req);
          if (upgrade) return upgrade;
        } else if (csrfRefused(req)) {
          return send(req, 403, errorBody(403, "csrf", "CSRF check failed."));
        }
        return handler(req);
      });
    }

    // Handlers that need a session: `anonymous` ones accept a pending sign-in.
    function withSession(handler, { anonymous = false } = {}) {
      return (req) => {
        const token = tokenOf(req);
        const session = users.session(token);
        if (token && !session && transport === "app") return goneReply(req);
        if (!session || (!anonymous && !session.authenticated)) {
          if (anonymous) return send(req, 409, errorBody(409, "no_pending_flow", "No sign-in is pending."));
          return anonymousReply(req, null);
        }
        const user = users.byId(session.userId);
        if (session.authenticated && !user) {
          users.end(session.token);
          return transport === "app" ? goneReply(req) : anonymousReply(req, null);
        }
        return handler(req, session, user);
      };
    }

    // Sensitive changes need a sign-in or a confirmation of the last few minutes.
    function reauthenticationNeeded(req, session, user) {
      if (users.recentlyAuthenticated(session)) return null;
      const flows = [];
      if (user.passwordHash) flows.push({ id: "reauthenticate" });
      if (user.totp) flows.push({ id: "mfa_reauthenticate" });
      return send(req, 401, {
        status: 401,
        data: { user: publicUser(user), methods: session.methods, flows },
        meta: { is_authenticated: true },
      });
    }

    // A TOTP code (current step, one step of drift, never a step already used) or an unused
    // recovery code of the user.
    function secondFactorMatches(user, code) {
      const text = String(code ?? "").replace(/\s+/g, "");
      if (!user.totp) return null;
      if (/^\d{6}$/.test(text)) {
        const now = Date.now();
        for (const offset of [0, -1, 1]) {
          const step = Math.floor(now / 30000) + offset;
          if (totp(user.totp.secret, step * 30000) !== text) continue;
          if (user.totp.lastStep !== null && step <= user.totp.lastStep) return null;
          user.totp.lastStep = step;
          user.totp.last_used_at = now / 1000;
          return { method: "mfa", type: "totp" };
        }
        return null;
      }
      const recovery = user.recovery?.codes.find((c) => !c.used && c.code === text);
      if (!recovery) return null;
      recovery.used = true;
      user.recovery.last_used_at = Date.now() / 1000;
      return { method: "mfa", type: "recovery_codes" };
    }

    route("GET", "/config", (req) =>
      send(req, 200, {
        status: 200,
        data: {
          account: { authentication_method: "email", is_open_for_signup: true, login_by_code_enabled: false, email_verification_by_code_enabled: true, password_reset_by_code_enabled: true },
          socialaccount: {
            providers: [{ id: "google", name: "Google", client_id: google.clientId, flows: ["provider_redirect", "provider_token"] }],
          },
          mfa: { supported_types: ["totp", "recovery_codes"] },
        },
      }),
    );

    route("GET", "/auth/session", (req) => {
      const token = tokenOf(req);
      const session = users.session(token);
      if (token && !session && transport === "app") return goneReply(req);
      if (session?.authenticated && users.byId(session.userId)) return authenticatedReply(req, session);
      return anonymousReply(req, session);
    });

    route("DELETE", "/auth/session", (req) => {
      const token = tokenOf(req);
      if (token && !users.session(token) && transport === "app") return goneReply(req);
      if (token) users.end(token);
      return send(req, 401, { status: 401, data: { flows: anonymousFlows() }, meta: { is_authenticated: false } }, clearCookie());
    });

    route("POST", "/auth/login", (req) => {
      const email = String(req.json?.email ?? "");
      const user = users.byEmail(email);
      if (!user || !users.checkPassword(user, req.json?.password)) {
        return send(
          req,
          400,
          errorBody(400, "email_password_mismatch", "The email address and/or password you specified are not correct.", "password"),
        );
      }
      const session = users.open(user);
      return continueSignIn(req, session, user, { method: "password", email: user.email });
    });

    route("POST", "/auth/signup", (req) => {
      const email = String(req.json?.email ?? "").trim().toLowerCase();
      const password = req.json?.password;
      if (!isEmail(email)) return send(req, 400, errorBody(400, "invalid", "Enter a valid email address.", "email"));
      if (users.byEmail(email)) {
        return send(req, 400, errorBody(400, "email_taken", "A user is already registered with this email address.", "email"));
      }
      if (typeof password !== "string" || password.length < MIN_PASSWORD_LENGTH) {
        return send(
          req,
          400,
          errorBody(400, "password_too_short", `This password is too short. It must contain at least ${MIN_PASSWORD_LENGTH} characters.`, "password"),
        );
      }
      const user = users.put({
        email,
        password,
        email_verified: false,
        language: req.json?.language === "fr" ? "fr" : "en",
        profile_setup_required: true,
      });
      const session = users.open(user);
      return continueSignIn(req, session, user, { method: "password", email });
    });

    route(
      "POST",
      "/auth/email/verify",
      withSession(
        (req, session, user) => {
          if (session.pending?.id !== "verify_email") {
            return send(req, 409, errorBody(409, "no_pending_flow", "No email verification is pending."));
          }
          if (tooManyFailures(session)) return throttled(req);
          if (!users.emailCodeMatches(user, req.json?.key)) {
            session.failures.push(Date.now());
            return send(req, 400, errorBody(400, "invalid_or_expired_key", "Invalid or expired code.", "key"));
          }
          user.email_verified = true;
          user.emailCode = null;
          return continueSignIn(req, session, user, { method: "password", email: user.email });
        },
        { anonymous: true },
      ),
    );

    route(
      "POST",
      "/auth/email/verify/resend",
      withSession(
        (req, session, user) => {
          if (session.pending?.id !== "verify_email") {
            return send(req, 409, errorBody(409, "no_pending_flow", "No email verification is pending."));
          }
          users.send(user, "email_verification");
          return send(req, 200, { status: 200 });
        },
        { anonymous: true },
      ),
    );

    // A reset code is sent to known addresses only; the answer is the same for every address.
    route("POST", "/auth/password/request", (req) => {
      const email = String(req.json?.email ?? "").trim();
      if (!isEmail(email)) return send(req, 400, errorBody(400, "invalid", "Enter a valid email address.", "email"));
      const user = users.byEmail(email);
      if (user) users.send(user, "password_reset");
      return send(req, 401, {
        status: 401,
        data: { flows: [...anonymousFlows(), { id: "password_reset_by_code", is_pending: true }] },
        meta: { is_authenticated: false },
      });
    });

    const invalidResetKey = (req) =>
      send(req, 400, errorBody(400, "invalid_password_reset", "The password reset code is invalid or has expired.", "key"));

    route("GET", "/auth/password/reset", (req) => {
      const user = users.userOfResetCode(req.headers["x-password-reset-key"]);
      if (!user) return invalidResetKey(req);
      return send(req, 200, { status: 200, data: { user: publicUser(user) } });
    });

    route("POST", "/auth/password/reset", (req) => {
      const user = users.userOfResetCode(req.json?.key);
      if (!user) return invalidResetKey(req);
      const password = req.json?.password;
      if (typeof password !== "string" || password.length < MIN_PASSWORD_LENGTH) {
        return send(
          req,
          400,
          errorBody(400, "password_too_short", `This password is too short. It must contain at least ${MIN_PASSWORD_LENGTH} characters.`, "password"),
        );
      }
      users.setPassword(user, password);
      user.resetCode = null;
      user.email_verified = true; // the code came through that mailbox
      users.endSessionsOf(user.id);
      return send(req, 401, { status: 401, data: { flows: anonymousFlows() }, meta: { is_authenticated: false } });
    });

    route(
      "POST",
      "/auth/2fa/authenticate",
      withSession(
        (req, session, user) => {
          if (session.pending?.id !== "mfa_authenticate" || !user) {
            return send(req, 409, errorBody(409, "no_pending_flow", "No second factor is pending."));
          }
          if (tooManyFailures(session)) return throttled(req);
          const method = secondFactorMatches(user, req.json?.code);
          if (!method) {
            session.failures.push(Date.now());
            return send(req, 400, errorBody(400, "incorrect_code", "Incorrect code.", "code"));
          }
          users.authenticated(session, session.pending.method);
          session.methods.push({ ...method, at: Date.now() / 1000 });
          return authenticatedReply(req, session, { withToken: true });
        },
        { anonymous: true },
      ),
    );

    route(
      "POST",
      "/auth/2fa/reauthenticate",
      withSession((req, session, user) => {
        if (!user.totp) return send(req, 409, errorBody(409, "no_authenticator", "No authenticator is active."));
        if (tooManyFailures(session)) return throttled(req);
        const method = secondFactorMatches(user, req.json?.code);
        if (!method) {
          session.failures.push(Date.now());
          return send(req, 400, errorBody(400, "incorrect_code", "Incorrect code.", "code"));
        }
        users.authenticated(session, { ...method, reauthenticated: true });
        return authenticatedReply(req, session);
      }),
    );

    route(
      "POST",
      "/auth/reauthenticate",
      withSession((req, session, user) => {
        if (!user.passwordHash) return send(req, 409, errorBody(409, "no_password", "The account has no password."));
        if (tooManyFailures(session)) return throttled(req);
        if (!users.checkPassword(user, req.json?.password)) {
          session.failures.push(Date.now());
          return send(req, 400, errorBody(400, "incorrect_password", "Incorrect password.", "password"));
        }
        users.authenticated(session, { method: "password", email: user.email, reauthenticated: true });
        return authenticatedReply(req, session);
      }),
    );

    // --- provider (Google) ---

    route("POST", "/auth/provider/token", async (req) => {
      const body = req.json || {};
      if (body.provider !== "google") return send(req, 400, errorBody(400, "invalid", "Unknown provider.", "provider"));
      const flow = body.process ?? "login";
      if (flow !== "login" && flow !== "connect") {
        return send(req, 400, errorBody(400, "invalid", "Unknown process.", "process"));
      }
      if (body.token?.client_id !== google.clientId) {
        return send(req, 400, errorBody(400, "client_id_invalid", "The token's client id is not this service's.", "token"));
      }
      let claims;
      try {
        claims = await verifier.verify(body.token?.id_token);
      } catch (e) {
        if (!(e instanceof IdTokenError)) throw e;
        console.log(`devservice provider token refused: ${e.message}`);
        return send(req, 400, errorBody(400, "invalid_token", e.message, "token"));
      }
      const outcome = googleSignIn(req, claims, flow, users.session(tokenOf(req)));
      if (outcome.error) return send(req, outcome.status ?? 400, errorBody(outcome.status ?? 400, outcome.error, outcome.message));
      return outcome.reply;
    });

    // Signs in (or connects) the Google account of verified claims: {reply, session} or
    // {error, message, status?}.
    function googleSignIn(req, claims, flow, current) {
      const account = { sub: claims.sub, email: String(claims.email).toLowerCase(), email_verified: claims.email_verified === true };
      const linked = users.byGoogleSub(account.sub);
      if (flow === "connect") {
        const user = current?.authenticated ? users.byId(current.userId) : null;
        if (!user) return { error: "not_authenticated", message: "Sign in before connecting an account.", status: 401 };
        if (linked && linked.id !== user.id) {
          return { error: "account_already_exists", message: "This Google account is connected to another account." };
        }
        if (user.google && user.google.sub !== account.sub) {
          return { error: "google_account_already_connected", message: "A Google account is already connected." };
        }
        user.google = { sub: account.sub, email: account.email };
        return { reply: authenticatedReply(req, current), session: current };
      }
      if (linked) {
        const session = users.open(linked);
        const reply = continueSignIn(req, session, linked, { method: "socialaccount", provider: "google", uid: account.sub });
        return { reply, session };
      }
      const session = users.open(null, { pending: { id: "provider_signup", account } });
      return { reply: anonymousReply(req, session, { withToken: true }), session };
    }

    // The browser's redirect sign-in: a form POST here leaves for the provider, whose answer comes
    // back to /accounts/google/login/callback/ and from there to the page's `callback_url`.
    if (transport === "browser") {
      app.route("POST", `${prefix}/auth/provider/redirect`, (req) => {
        remember(req);
        const form = new URLSearchParams(req.body.toString("utf8"));
        const csrf = parseCookies(req.headers.cookie).csrftoken;
        if (!csrf || form.get("csrfmiddlewaretoken") !== csrf) {
          return send(req, 403, errorBody(403, "csrf", "CSRF check failed."));
        }
        const origin = `http://${req.headers.host}`;
        let callback;
        try {
          callback = new URL(form.get("callback_url") ?? "", req.headers.origin || origin);
        } catch {
          callback = null;
        }
        // Back only to the page that asked (no open redirect).
        const pageOrigin = req.headers.origin || origin;
        if (!callback || callback.origin !== pageOrigin || (callback.protocol !== "http:" && callback.protocol !== "https:")) {
          return send(req, 400, errorBody(400, "invalid", "The callback address is not allowed.", "callback_url"));
        }
        const back = (error) => {
          const url = new URL(callback);
          url.searchParams.set("error", error);
          return { status: 302, headers: { location: url.href } };
        };
        const flow = form.get("process") === "connect" ? "connect" : "login";
        if (form.get("provider") !== "google" || !google.clientSecret) return back("google_not_available");
        const state = randomToken();
        const verifierText = randomToken() + randomToken();
        const pending = {
          callback: callback.href,
          flow,
          nonce: randomToken(),
          verifier: verifierText,
          redirectUri: `${origin}/accounts/google/login/callback/`,
          sessionToken: parseCookies(req.headers.cookie).sessionid || null,
          expiresAt: Date.now() + 10 * 60_000,
        };
        redirects.set(state, pending);
        const authorize = new URL(google.authorizationEndpoint);
        authorize.search = new URLSearchParams({
          response_type: "code",
          client_id: google.clientId,
          redirect_uri: pending.redirectUri,
          scope: "openid email profile",
          state,
          nonce: pending.nonce,
          code_challenge: crypto.createHash("sha256").update(verifierText).digest("base64url"),
          code_challenge_method: "S256",
        }).toString();
        return { status: 302, headers: { location: authorize.href } };
      });

      app.route("GET", "/accounts/google/login/callback/", async (req) => {
        const pending = redirects.get(req.query.get("state") ?? "");
        if (!pending || pending.expiresAt < Date.now()) {
          return { status: 400, headers: { "content-type": "text/plain" }, body: "Unknown or expired sign-in." };
        }
        redirects.delete(req.query.get("state"));
        const back = (error, cookie) => {
          const url = new URL(pending.callback);
          if (error) url.searchParams.set("error", error);
          return { status: 302, headers: { location: url.href, ...(cookie ? { "set-cookie": cookie } : {}) } };
        };
        if (req.query.get("error")) return back(req.query.get("error") === "access_denied" ? "access_denied" : "failed");
        let claims;
        try {
          const exchange = await fetch(google.tokenEndpoint, {
            method: "POST",
            headers: { "content-type": "application/x-www-form-urlencoded" },
            body: new URLSearchParams({
              grant_type: "authorization_code",
              code: req.query.get("code") ?? "",
              client_id: google.clientId,
              client_secret: google.clientSecret,
              redirect_uri: pending.redirectUri,
              code_verifier: pending.verifier,
            }),
            signal: AbortSignal.timeout(15_000),
          });
          const tokens = await exchange.json().catch(() => null);
          if (!exchange.ok || typeof tokens?.id_token !== "string") throw new IdTokenError(`The token endpoint answered ${exchange.status}.`);
          claims = await verifier.verify(tokens.id_token, { nonce: pending.nonce });
        } catch (e) {
          console.log(`devservice provider sign-in refused: ${e.message}`);
          return back("failed");
        }
        const outcome = googleSignIn(req, claims, pending.flow, users.session(pending.sessionToken));
        if (outcome.error) return back(outcome.error);
        return back(null, `sessionid=${outcome.session.token}; Path=/; HttpOnly; SameSite=Lax`);
      });
    }

    function pendingProviderSignup(req) {
      const token = tokenOf(req);
      const session = users.session(token);
      if (token && !session && transport === "app") return { refusal: goneReply(req) };
      if (session?.pending?.id !== "provider_signup") {
        return { refusal: send(req, 409, errorBody(409, "no_pending_flow", "No provider sign-up is pending.")) };
      }
      return { session, account: session.pending.account };
    }

    route("GET", "/auth/provider/signup", (req) => {
      const { session, account, refusal } = pendingProviderSignup(req);
      if (refusal) return refusal;
      return send(req, 200, {
        status: 200,
        data: {
          email: [{ email: account.email, primary: true, verified: account.email_verified }],
          account: {
            uid: account.sub,
            display: account.email,
            provider: { id: "google", name: "Google", client_id: google.clientId, flows: ["provider_redirect", "provider_token"] },
          },
          user: { id: null, email: account.email, display: account.email, has_usable_password: false },
        },
        meta: meta(session, false, false),
      });
    });

    route("POST", "/auth/provider/signup", (req) => {
      const { session, account, refusal } = pendingProviderSignup(req);
      if (refusal) return refusal;
      const email = String(req.json?.email ?? "").trim().toLowerCase();
      if (!isEmail(email)) return send(req, 400, errorBody(400, "invalid", "Enter a valid email address.", "email"));
      if (users.byEmail(email)) {
        return send(req, 400, errorBody(400, "email_taken", "A user is already registered with this email address.", "email"));
      }
      const user = users.put({
        email,
        password: null,
        email_verified: email === account.email && account.email_verified,
        google: { sub: account.sub, email: account.email },
        profile_setup_required: true,
      });
      session.userId = user.id;
      session.pending = null;
      return continueSignIn(req, session, user, { method: "socialaccount", provider: "google", uid: account.sub });
    });

    // --- account: second factor, password, providers ---

    route(
      "GET",
      "/account/authenticators/totp",
      withSession((req, session, user) => {
        if (user.totp) {
          return send(req, 200, {
            status: 200,
            data: { type: "totp", created_at: user.totp.created_at, last_used_at: user.totp.last_used_at },
          });
        }
        session.pendingTotpSecret ||= users.newTotpSecret();
        const label = encodeURIComponent(`Sarvo:${user.email}`);
        const totpUrl = `otpauth://totp/${label}?secret=${session.pendingTotpSecret}&issuer=Sarvo&algorithm=SHA1&digits=6&period=30`;
        return send(req, 404, { status: 404, meta: { secret: session.pendingTotpSecret, totp_url: totpUrl } });
      }),
    );

    route(
      "POST",
      "/account/authenticators/totp",
      withSession((req, session, user) => {
        const refusal = reauthenticationNeeded(req, session, user);
        if (refusal) return refusal;
        if (user.totp) return send(req, 409, errorBody(409, "conflict", "An authenticator is already active."));
        const secret = session.pendingTotpSecret;
        if (!secret) return send(req, 409, errorBody(409, "conflict", "No authenticator set-up is pending."));
        if (tooManyFailures(session)) return throttled(req);
        const code = String(req.json?.code ?? "").trim();
        if (!totpMatches(secret, code)) {
          session.failures.push(Date.now());
          return send(req, 400, errorBody(400, "incorrect_code", "Incorrect code.", "code"));
        }
        // The code that activated the authenticator cannot sign in again.
        const now = Date.now();
        const step = [0, -1, 1].map((o) => Math.floor(now / 30000) + o).find((s) => totp(secret, s * 30000) === code);
        users.enableTotp(user, secret, step);
        session.pendingTotpSecret = null;
        return send(req, 200, { status: 200, data: { type: "totp", created_at: user.totp.created_at, last_used_at: null } });
      }),
    );

    route(
      "DELETE",
      "/account/authenticators/totp",
      withSession((req, session, user) => {
        const refusal = reauthenticationNeeded(req, session, user);
        if (refusal) return refusal;
        if (!user.totp) return send(req, 404, errorBody(404, "not_found", "No authenticator is active."));
        users.disableTotp(user);
        return send(req, 200, { status: 200 });
      }),
    );

    function recoveryCodesReply(req, user) {
      const unused = user.recovery.codes.filter((c) => !c.used).map((c) => c.code);
      return send(req, 200, {
        status: 200,
        data: {
          type: "recovery_codes",
          created_at: user.recovery.created_at,
          last_used_at: user.recovery.last_used_at,
          total_code_count: user.recovery.codes.length,
          unused_code_count: unused.length,
          unused_codes: unused,
        },
      });
    }

    route(
      "GET",
      "/account/authenticators/recovery-codes",
      withSession((req, session, user) => {
        if (!user.recovery) return send(req, 404, errorBody(404, "not_found", "No recovery codes."));
        const refusal = reauthenticationNeeded(req, session, user);
        if (refusal) return refusal;
        return recoveryCodesReply(req, user);
      }),
    );

    route(
      "POST",
      "/account/authenticators/recovery-codes",
      withSession((req, session, user) => {
        if (!user.totp) return send(req, 404, errorBody(404, "not_found", "No authenticator is active."));
        const refusal = reauthenticationNeeded(req, session, user);
        if (refusal) return refusal;
        user.recovery = { codes: newRecoveryCodes(), created_at: Date.now() / 1000, last_used_at: null };
        return recoveryCodesReply(req, user);
      }),
    );

    route(
      "POST",
      "/account/password/change",
      withSession((req, session, user) => {
        const refusal = reauthenticationNeeded(req, session, user);
        if (refusal) return refusal;
        const body = req.json || {};
        if (user.passwordHash && !users.checkPassword(user, body.current_password)) {
          return send(req, 400, errorBody(400, "incorrect_password", "Incorrect password.", "current_password"));
        }
        if (typeof body.new_password !== "string" || body.new_password.length < MIN_PASSWORD_LENGTH) {
          return send(
            req,
            400,
            errorBody(400, "password_too_short", `This password is too short. It must contain at least ${MIN_PASSWORD_LENGTH} characters.`, "new_password"),
          );
        }
        users.setPassword(user, body.new_password);
        // Every other session of the account ends; this one stays signed in.
        for (const [token, other] of users.sessions) if (other.userId === user.id && token !== session.token) users.end(token);
        return authenticatedReply(req, session);
      }),
    );

    const providerAccounts = (user) =>
      user.google ? [{ uid: user.google.sub, display: user.google.email, provider: { id: "google", name: "Google" } }] : [];

    route(
      "GET",
      "/account/providers",
      withSession((req, session, user) => {
        if (req.query.get("reauthenticate") === "true") {
          const refusal = reauthenticationNeeded(req, session, user);
          if (refusal) return refusal;
        }
        return send(req, 200, { status: 200, data: providerAccounts(user) });
      }),
    );

    route(
      "DELETE",
      "/account/providers",
      withSession((req, session, user) => {
        const refusal = reauthenticationNeeded(req, session, user);
        if (refusal) return refusal;
        const body = req.json || {};
        if (body.provider !== "google" || !user.google || body.account !== user.google.sub) {
          return send(req, 400, errorBody(400, "account_not_found", "No such connected account.", "account"));
        }
        if (!user.passwordHash) {
          return send(req, 400, errorBody(400, "disconnect_last", "Your account has no password set up.", "account"));
        }
        user.google = null;
        return send(req, 200, { status: 200, data: [] });
      }),
    );
  }

  // --- application API ---

  // The signed-in user of an application request, or the refusal to send.
  function apiUser(req) {
    remember(req);
    const upgrade = upgradeRequired(req);
    if (upgrade) return { refusal: upgrade };
    const app = req.headers["x-session-token"] !== undefined || req.headers["x-desktop-version"] !== undefined;
    if (!app && csrfRefused(req)) {
      return { refusal: reply(403, { code: "csrf_failed", message: "CSRF verification failed." }) };
    }
    const user = users.userOfRequest(req);
    if (!user) return { refusal: reply(401, { code: "not_authenticated", message: "Authentication credentials were not provided." }) };
    return { user };
  }

  function profileOf(user) {
    return {
      first_name: user.first_name,
      last_name: user.last_name,
      email: user.email,
      language: user.language,
      profession: professionOf(user),
      dictation_mode: user.dictation_mode,
      dictation_formatting_instructions: user.dictation_formatting_instructions,
      dictation_default_formatting_instructions: DEFAULT_FORMATTING_INSTRUCTIONS,
    };
  }

  app.route("GET", "/api/accounts/access/", (req) => {
    const { user, refusal } = apiUser(req);
    if (refusal) return refusal;
    const operator = user.account_kind === "operator";
    return reply(200, {
      account_kind: user.account_kind,
      language: user.language,
      // An operator reaches the internal workspace once a second factor protects the account.
      operator_access: operator ? (user.totp ? "ready" : "enroll_mfa") : "none",
      can_access_editorial: operator && !!user.totp,
      can_view_internal_usage_dashboard: operator && !!user.totp,
      can_access_admin: operator && !!user.totp,
    });
  });

  app.route("GET", "/api/accounts/me/", (req) => {
    const { user, refusal } = apiUser(req);
    if (refusal) return refusal;
    return reply(200, profileOf(user));
  });

  app.route("PATCH", "/api/accounts/me/", (req) => {
    const { user, refusal } = apiUser(req);
    if (refusal) return refusal;
    const body = req.json && typeof req.json === "object" ? req.json : {};
    const errors = [];
    if ("language" in body && body.language !== "en" && body.language !== "fr") {
      errors.push({ field: "language", message: "Unsupported language." });
    }
    for (const key of ["first_name", "last_name", "dictation_mode", "dictation_formatting_instructions"]) {
      if (key in body && typeof body[key] !== "string") errors.push({ field: key, message: "Expected a text." });
    }
    if (errors.length) return reply(400, { code: "validation_error", message: "Invalid input.", errors });
    for (const key of ["language", "first_name", "last_name", "dictation_mode", "dictation_formatting_instructions"]) {
      if (key in body) user[key] = body[key];
    }
    return reply(200, profileOf(user));
  });

  // The image of an authenticator set-up address (qrencode draws it).
  app.route("POST", "/api/accounts/mfa/totp-qrcode/", async (req) => {
    const { refusal } = apiUser(req);
    if (refusal) return refusal;
    const url = req.json?.totp_url;
    if (typeof url !== "string" || !url.startsWith("otpauth://totp/") || url.length > 2048) {
      return reply(400, { code: "validation_error", message: "Invalid input.", errors: [{ field: "totp_url", message: "Expected an otpauth address." }] });
    }
    const svg = await new Promise((resolve) =>
      execFile("qrencode", ["-t", "SVG", "-m", "2", "-o", "-", "--", url], { timeout: 10_000 }, (error, stdout) =>
        resolve(error ? null : stdout),
      ),
    );
    if (!svg) return reply(503, { code: "server_error", message: "The QR code could not be drawn." });
    return reply(200, { qr_data_uri: `data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}` });
  });

  app.route("POST", "/api/accounts/session-activity/", (req) => {
    const { user, refusal } = apiUser(req);
    if (refusal) return refusal;
    st().activity.push({ user_id: user.id, at: Date.now() });
    return { status: 204, headers: { "x-request-id": crypto.randomUUID() } };
  });

  app.route("GET", "/api/desktop/version-policy/", () => {
    const policy = st().policy;
    if (!policy) return reply(404, { code: "not_found", message: "No version policy." });
    return reply(200, policy);
  });

  // A stand-in crash-report ingest: envelopes (one JSON header line, then item header and payload
  // lines) are kept as they arrive.
  app.route("POST", "/api/:project/envelope/", (req) => {
    const lines = req.body.toString("utf8").split("\n").filter((l) => l.trim() !== "");
    const items = [];
    for (let i = 1; i + 1 < lines.length; i += 2) {
      try {
        items.push({ header: JSON.parse(lines[i]), payload: JSON.parse(lines[i + 1]) });
      } catch {
        items.push({ header: lines[i], payload: lines[i + 1] });
      }
    }
    st().crashReports.push(...items.filter((item) => item.header?.type === "event" || item.header?.type === "transaction"));
    return reply(200, { id: crypto.randomUUID() });
  });

  // --- control ---

  app.route("POST", "/__control/web/users", (req) => {
    const body = req.json || {};
    if (!isEmail(String(body.email ?? "").trim())) return { status: 400, json: { code: "invalid", message: "A valid email is required." } };
    return { status: 200, json: users.view(users.put(body)) };
  });

  app.route("POST", "/__control/web/sessions", (req) => {
    const user = users.byEmail(req.json?.email ?? "");
    if (!user) return { status: 404, json: { code: "not_found", message: "No such user." } };
    const token = req.json?.token;
    if (token !== undefined && (typeof token !== "string" || token === "")) {
      return { status: 400, json: { code: "invalid", message: "token must be a non-empty text." } };
    }
    const session = users.open(user, { authenticated: true, token });
    return { status: 200, json: { token: session.token } };
  });

  app.route("DELETE", "/__control/web/sessions", () => {
    users.endAll();
    return { status: 200, json: null };
  });

  app.route("POST", "/__control/web/sessions/age", (req) => {
    const user = req.json?.email ? users.byEmail(req.json.email) : null;
    let aged = 0;
    for (const session of users.sessions.values()) {
      if (user && session.userId !== user.id) continue;
      session.lastAuthAt = Math.min(session.lastAuthAt, Date.now() - REAUTHENTICATION_WINDOW_MS - 1000);
      aged += 1;
    }
    return { status: 200, json: { aged } };
  });

  app.route("GET", "/__control/web/mail", () => ({
    status: 200,
    json: users.mail.map(({ to, kind, code, at }) => ({ to, kind, code, at })),
  }));

  app.route("POST", "/__control/web/policy", (req) => {
    const body = req.json;
    st().policy = body
      ? {
          min_supported_version: String(body.min_supported_version),
          download_page_url: String(body.download_page_url || `https://${SERVICE_DOMAIN}/desktop/download/`),
        }
      : null;
    return { status: 200, json: st().policy };
  });

  app.route("GET", "/__control/web/state", () => ({
    status: 200,
    json: {
      users: [...users.users.values()].map((u) => users.view(u)),
      session_count: users.sessions.size,
      activity: st().activity,
      policy: st().policy,
      last_headers: st().lastHeaders,
      crash_reports: st().crashReports,
    },
  }));

  app.route("POST", "/__control/web/reset", () => {
    app.state.web = freshState();
    users.reset();
    return { status: 200, json: null };
  });
}
