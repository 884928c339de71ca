// What the interface itself calls: the authentication API (app and browser transports), the
// account endpoints, session activity, notices, legal status and the desktop version policy.
//
// Control hooks (tests):
//   POST   /__control/web/users      {email, password, first_name?, last_name?, language?, account_kind?, mfa_code?}
//   POST   /__control/web/policy     {min_supported_version, download_page_url} or null (no policy)
//   DELETE /__control/web/sessions   ends every session (the next request answers 401 or 410)
//   GET    /__control/web/state      users (without passwords), session count, activity reports, last
//                                     headers, crash reports received on /api/<project>/envelope/
//   POST   /__control/web/reset      back to the seeded state
import crypto from "node:crypto";

const DEV_EMAIL = process.env.SARVO_DEV_EMAIL || "practitioner@sarvo.test";
const DEV_PASSWORD = process.env.SARVO_DEV_PASSWORD || "sarvo-dev-password";
const SERVICE_DOMAIN = process.env.SARVO_SERVICE_DOMAIN || "sarvo.example";
const GOOGLE_CLIENT_ID = process.env.SARVO_DEV_GOOGLE_CLIENT_ID || "sarvo-dev-google-client";

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

function versionBelow(a, b) {
  const x = VERSION.exec(a);
  const y = VERSION.exec(b);
  if (!x || !y) return false;
  for (let i = 1; i <= 3; i++) if (Number(x[i]) !== Number(y[i])) return Number(x[i]) < Number(y[i]);
  return false;
}

function randomToken() {
  return crypto.randomBytes(24).toString("base64url");
}

function freshState() {
  const state = {
    nextUserId: 1,
    users: new Map(),
    sessions: new Map(), // token -> {userId, authenticated, pendingMfa}
    activity: [],
    policy: null,
    lastHeaders: {},
    crashReports: [],
  };
  addUser(state, { email: DEV_EMAIL, password: DEV_PASSWORD, first_name: "Camille", last_name: "Martin" });
  return state;
}

function addUser(state, input) {
  const email = String(input.email || "").toLowerCase();
  const existing = state.users.get(email);
  const user = {
    id: existing?.id ?? state.nextUserId++,
    email,
    password: String(input.password ?? ""),
    first_name: input.first_name ?? "",
    last_name: input.last_name ?? "",
    language: input.language ?? "en",
    account_kind: input.account_kind ?? "practitioner",
    profession: input.profession ?? "psychologist",
    dictation_mode: input.dictation_mode ?? "deferred_formatted",
    mfa_code: input.mfa_code ?? null,
  };
  state.users.set(email, user);
  return user;
}

function userById(state, id) {
  for (const user of state.users.values()) if (user.id === id) return user;
  return null;
}

function publicUser(user) {
  return { id: user.id, email: user.email, display: `${user.first_name} ${user.last_name}`.trim() || user.email, has_usable_password: true };
}

function parseCookies(header) {
  const out = {};
  for (const part of String(header || "").split(";")) {
    const i = part.indexOf("=");
    if (i > 0) out[part.slice(0, i).trim()] = decodeURIComponent(part.slice(i + 1).trim());
  }
  return out;
}

export function register(app) {
  for (const origin of (process.env.SARVO_DEVSERVICE_ORIGINS || "").split(",")) {
    if (origin.trim()) app.allowOrigin(origin.trim());
  }
  app.state.web = freshState();
  const st = () => app.state.web;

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

  // The session of a request: the app transport names it in X-Session-Token, the browser one in
  // its session cookie (with the CSRF header on unsafe methods).
  function sessionOf(req, transport) {
    if (transport === "app") {
      const token = req.headers["x-session-token"];
      if (!token) return { token: null, session: null, known: true };
      const session = st().sessions.get(token) || null;
      return { token, session, known: session !== null };
    }
    const cookies = parseCookies(req.headers.cookie);
    const token = cookies.sessionid || null;
    const session = token ? st().sessions.get(token) || null : null;
    return { token, session, known: true };
  }

  function csrfRefused(req) {
    if (req.method === "GET" || req.method === "HEAD") return false;
    const cookies = parseCookies(req.headers.cookie);
    return !cookies.csrftoken || req.headers["x-csrftoken"] !== cookies.csrftoken;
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

  const anonymousFlows = [{ id: "login" }, { id: "signup" }, { id: "provider_token", providers: ["google"] }];

  function authenticatedBody(user, token, includeToken) {
    const meta = { is_authenticated: true };
    if (includeToken) meta.session_token = token;
    return { status: 200, data: { user: publicUser(user), methods: [{ method: "password", at: Date.now() / 1000 }] }, meta };
  }

  for (const transport of ["app", "browser"]) {
    const prefix = `/_allauth/${transport}/v1`;
    const browserHeaders = () => {
      if (transport !== "browser") return {};
      return { "set-cookie": `csrftoken=${randomToken()}; Path=/; SameSite=Lax` };
    };
    const guard = (req) => {
      remember(req);
      if (transport === "app") return upgradeRequired(req);
      if (csrfRefused(req)) return reply(403, { status: 403, errors: [{ code: "csrf", message: "CSRF check failed." }] });
      return null;
    };

    app.route("GET", `${prefix}/config`, (req) => {
      const refused = guard(req);
      if (refused) return refused;
      return reply(
        200,
        {
          status: 200,
          data: {
            account: { authentication_method: "email", is_open_for_signup: true, login_by_code_enabled: false },
            socialaccount: { providers: [{ id: "google", name: "Google", client_id: GOOGLE_CLIENT_ID, flows: ["provider_redirect", "provider_token"] }] },
            mfa: { supported_types: ["totp", "recovery_codes"] },
          },
        },
        browserHeaders(),
      );
    });

    app.route("GET", `${prefix}/auth/session`, (req) => {
      const refused = guard(req);
      if (refused) return refused;
      const { session, known } = sessionOf(req, transport);
      if (transport === "app" && !known) {
        return reply(410, { status: 410, data: { flows: anonymousFlows }, meta: { is_authenticated: null } });
      }
      if (session?.authenticated) {
        const user = userById(st(), session.userId);
        if (user) return reply(200, authenticatedBody(user, null, false), browserHeaders());
      }
      const flows = session?.pendingMfa ? [...anonymousFlows, { id: "mfa_authenticate", is_pending: true }] : anonymousFlows;
      return reply(401, { status: 401, data: { flows }, meta: { is_authenticated: false } }, browserHeaders());
    });

    app.route("POST", `${prefix}/auth/login`, (req) => {
      const refused = guard(req);
      if (refused) return refused;
      const email = String(req.json?.email || "").toLowerCase();
      const user = st().users.get(email);
      if (!user || user.password !== String(req.json?.password ?? "")) {
        return reply(400, {
          status: 400,
          errors: [{ code: "email_password_mismatch", param: "password", message: "The email address and/or password you specified are not correct." }],
        });
      }
      const token = randomToken();
      const cookie = transport === "browser" ? { "set-cookie": `sessionid=${token}; Path=/; HttpOnly; SameSite=Lax` } : {};
      if (user.mfa_code) {
        st().sessions.set(token, { userId: user.id, authenticated: false, pendingMfa: true });
        const meta = { is_authenticated: false };
        if (transport === "app") meta.session_token = token;
        return reply(401, { status: 401, data: { flows: [...anonymousFlows, { id: "mfa_authenticate", is_pending: true }] }, meta }, cookie);
      }
      st().sessions.set(token, { userId: user.id, authenticated: true, pendingMfa: false });
      return reply(200, authenticatedBody(user, token, transport === "app"), cookie);
    });

    app.route("POST", `${prefix}/auth/2fa/authenticate`, (req) => {
      const refused = guard(req);
      if (refused) return refused;
      const { token, session } = sessionOf(req, transport);
      const user = session ? userById(st(), session.userId) : null;
      if (!session?.pendingMfa || !user) {
        return reply(409, { status: 409, errors: [{ code: "no_pending_flow", message: "No second factor is pending." }] });
      }
      if (String(req.json?.code ?? "") !== user.mfa_code) {
        return reply(400, { status: 400, errors: [{ code: "incorrect_code", param: "code", message: "Incorrect code." }] });
      }
      session.pendingMfa = false;
      session.authenticated = true;
      return reply(200, authenticatedBody(user, token, transport === "app"));
    });

    app.route("DELETE", `${prefix}/auth/session`, (req) => {
      const refused = guard(req);
      if (refused) return refused;
      const { token } = sessionOf(req, transport);
      if (token) st().sessions.delete(token);
      const cookie = transport === "browser" ? { "set-cookie": "sessionid=; Path=/; Max-Age=0" } : {};
      return reply(401, { status: 401, data: { flows: anonymousFlows }, meta: { is_authenticated: false } }, cookie);
    });
  }

  // --- application API ---

  // The signed-in user of an application request, or the refusal to send.
  function apiUser(req) {
    remember(req);
    const upgrade = upgradeRequired(req);
    if (upgrade) return { refusal: upgrade };
    const transport = req.headers["x-session-token"] !== undefined || req.headers["x-desktop-version"] !== undefined ? "app" : "browser";
    if (transport === "browser" && csrfRefused(req)) {
      return { refusal: reply(403, { code: "csrf_failed", message: "CSRF verification failed." }) };
    }
    const { session } = sessionOf(req, transport);
    const user = session?.authenticated ? userById(st(), session.userId) : null;
    if (!user) return { refusal: reply(401, { code: "not_authenticated", message: "Authentication credentials were not provided." }) };
    return { user };
  }

  function profileOf(user) {
    return {
      first_name: user.first_name,
      last_name: user.last_name,
      email: user.email,
      language: user.language,
      profession: user.profession,
      dictation_mode: user.dictation_mode,
    };
  }

  app.route("GET", "/api/accounts/access/", (req) => {
    const { user, refusal } = apiUser(req);
    if (refusal) return refusal;
    return reply(200, { account_kind: user.account_kind, operator_access: user.account_kind === "operator", language: user.language });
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
    if (errors.length) return reply(400, { code: "validation_error", message: "Invalid input.", errors });
    for (const key of ["language", "first_name", "last_name", "dictation_mode"]) if (key in body) user[key] = body[key];
    return reply(200, profileOf(user));
  });

  app.route("POST", "/api/accounts/session-activity/", (req) => {
    const { user, refusal } = apiUser(req);
    if (refusal) return refusal;
    st().activity.push({ user_id: user.id, at: Date.now() });
    return { status: 204, headers: { "x-request-id": crypto.randomUUID() } };
  });

  app.route("GET", "/api/notices/", (req) => {
    const { refusal } = apiUser(req);
    if (refusal) return refusal;
    return reply(200, { alerts: [], notifications: [] });
  });

  app.route("GET", "/api/legal/status/", (req) => {
    const { refusal } = apiUser(req);
    if (refusal) return refusal;
    return reply(200, { requires_review: false, documents: [] });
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
    const user = addUser(st(), req.json || {});
    return { status: 200, json: publicUser(user) };
  });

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

  app.route("DELETE", "/__control/web/sessions", () => {
    st().sessions.clear();
    return { status: 200, json: null };
  });

  app.route("GET", "/__control/web/state", () => ({
    status: 200,
    json: {
      users: [...st().users.values()].map(({ password, ...rest }) => rest),
      session_count: st().sessions.size,
      activity: st().activity,
      policy: st().policy,
      last_headers: st().lastHeaders,
      crash_reports: st().crashReports,
    },
  }));

  app.route("POST", "/__control/web/reset", () => {
    app.state.web = freshState();
    return { status: 200, json: null };
  });
}
