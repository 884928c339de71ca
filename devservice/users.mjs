// The development service's one user model: accounts, their sessions and the e-mails the service
// "sent". Every API (the authentication API, the application API, the recording APIs) asks this
// directory who a session token belongs to, so a token is only ever good for one user, and only
// while its session is alive.
//
// A session is addressed by its token: the app transport names it in X-Session-Token, the browser
// transport carries it in the "sessionid" cookie (with the CSRF header on unsafe methods).
import crypto from "node:crypto";
import { newTotpSecret } from "./totp.mjs";

export const DEV_EMAIL = process.env.SARVO_DEV_EMAIL || "practitioner@sarvo.test";
export const DEV_PASSWORD = process.env.SARVO_DEV_PASSWORD || "sarvo-dev-password";

// How long a sign-in or a confirmation counts as recent for sensitive changes.
export const REAUTHENTICATION_WINDOW_MS = 300_000;
const CODE_LIFETIME_MS = 15 * 60_000;
const RECOVERY_CODE_COUNT = 10;
const MAX_RESET_GUESSES = 20;

export function randomToken() {
  return crypto.randomBytes(24).toString("base64url");
}

function sixDigits() {
  return String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");
}

export function newRecoveryCodes() {
  return Array.from({ length: RECOVERY_CODE_COUNT }, () => ({
    code: String(crypto.randomInt(0, 100_000_000)).padStart(8, "0"),
    used: false,
  }));
}

// Passwords are kept as salted scrypt digests (small cost: this is a development service).
function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const digest = crypto.scryptSync(String(password), salt, 32, { N: 1024 });
  return `${salt.toString("base64")}$${digest.toString("base64")}`;
}

function passwordMatches(stored, password) {
  if (!stored) return false;
  const [salt, digest] = stored.split("$");
  const candidate = crypto.scryptSync(String(password), Buffer.from(salt, "base64"), 32, { N: 1024 });
  return crypto.timingSafeEqual(candidate, Buffer.from(digest, "base64"));
}

export function parseCookies(header) {
  const out = {};
  for (const part of String(header || "").split(";")) {
    const i = part.indexOf("=");
    if (i > 0) out[part.slice(0, i).trim()] = decodeURIComponent(part.slice(i + 1).trim());
  }
  return out;
}

/** A browser request's CSRF check: unsafe methods repeat the csrftoken cookie in X-CSRFToken. */
export function csrfRefused(req) {
  if (req.method === "GET" || req.method === "HEAD") return false;
  const cookies = parseCookies(req.headers.cookie);
  return !cookies.csrftoken || req.headers["x-csrftoken"] !== cookies.csrftoken;
}

/** The practice profile of an account that is set up without a profile of its own. */
export function defaultPracticeProfile() {
  return { profession_types: ["psychologue"], primary_profession_type: "", facet_selections: [{ type: "courant", slug: "tcc", custom_text: "" }] };
}

export function isEmail(text) {
  return typeof text === "string" && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text) && text.length <= 254;
}

export class Directory {
  constructor() {
    // Account gates other APIs consult (a function of the user and the API's area answering a
    // 403 code or null) and what else must start over with the accounts: set by the APIs that own them.
    this.gateChecks = [];
    this.resetListeners = [];
    this.reset();
  }

  /** The 403 code that holds `user` back from an API of `area` ("workspace", "account"), or null. */
  gateOf(user, area) {
    for (const check of this.gateChecks) {
      const code = check(user, area);
      if (code) return code;
    }
    return null;
  }

  reset() {
    this.nextUserId = 1;
    this.users = new Map(); // e-mail (lower case) -> user
    this.sessions = new Map(); // token -> session
    this.mail = [];
    this.wrongResetGuesses = 0;
    this.put({ email: DEV_EMAIL, password: DEV_PASSWORD, first_name: "Camille", last_name: "Martin" });
    for (const listener of this.resetListeners ?? []) listener();
  }

  /** Creates or replaces the account of `input.email`; a replaced account keeps its id. */
  put(input) {
    const email = String(input.email || "").trim().toLowerCase();
    if (!isEmail(email)) throw new Error("A valid email is required.");
    const existing = this.users.get(email);
    const user = {
      id: existing?.id ?? this.nextUserId++,
      email,
      passwordHash: input.password === undefined || input.password === null ? null : hashPassword(input.password),
      email_verified: input.email_verified ?? true,
      first_name: input.first_name ?? "",
      last_name: input.last_name ?? "",
      language: input.language ?? "en",
      account_kind: input.account_kind ?? "practitioner",
      profession: input.profession ?? "psychologist",
      dictation_mode: input.dictation_mode ?? "deferred_formatted",
      dictation_formatting_instructions: input.dictation_formatting_instructions ?? "",
      totp: null, // {secret, created_at, last_used_at, lastStep}
      recovery: null, // {codes: [{code, used}], created_at, last_used_at}
      google: input.google ?? null, // {sub, email}
      emailCode: null, // {code, expiresAt}
      resetCode: null, // {code, expiresAt}
      // The account's set-up: an account made by a sign-up starts without it and is held back
      // ("profile_setup_required") until the profile set-up is submitted; others start set up with
      // a default profile and practice context, having accepted the first versions of the legal
      // documents (legal_acceptances null). legal_acceptances: document code -> {version, locale}.
      profile_setup_done: !input.profile_setup_required,
      practice_profile: input.profile_setup_required ? null : (input.practice_profile ?? defaultPracticeProfile()),
      practice_context: input.profile_setup_required
        ? null
        : (input.practice_context ?? { practice_language: input.language ?? "en", practice_jurisdictions: [{ country_code: "FR", subdivision_codes: [] }] }),
      legal_acceptances: input.profile_setup_required ? {} : null,
      legal_locales: {}, // legal block id -> locale of the last acceptance
      notice_snoozes: {}, // alert id -> snoozed until (ms)
      notifications: [], // [{title, message}]
      created_at: Date.now(),
    };
    if (input.totp_secret) this.enableTotp(user, String(input.totp_secret).toUpperCase());
    this.users.set(email, user);
    return user;
  }

  enableTotp(user, secret, usedStep = null) {
    const now = Date.now() / 1000;
    user.totp = { secret, created_at: now, last_used_at: null, lastStep: usedStep };
    user.recovery = { codes: newRecoveryCodes(), created_at: now, last_used_at: null };
  }

  disableTotp(user) {
    user.totp = null;
    user.recovery = null;
  }

  byEmail(email) {
    return this.users.get(String(email || "").trim().toLowerCase()) || null;
  }

  byId(id) {
    for (const user of this.users.values()) if (user.id === id) return user;
    return null;
  }

  byGoogleSub(sub) {
    for (const user of this.users.values()) if (user.google?.sub === sub) return user;
    return null;
  }

  setPassword(user, password) {
    user.passwordHash = hashPassword(password);
  }

  checkPassword(user, password) {
    return passwordMatches(user?.passwordHash, password ?? "");
  }

  /** A new session: anonymous with a pending stage, or signed in. `token` may be chosen by tests. */
  open(user, { authenticated = false, pending = null, method = null, token = null } = {}) {
    const session = {
      token: token || randomToken(),
      userId: user ? user.id : null,
      authenticated,
      pending, // {id: "mfa_authenticate" | "verify_email" | "provider_signup", ...}
      methods: [],
      lastAuthAt: 0,
      pendingTotpSecret: null,
      failures: [],
      created_at: Date.now(),
    };
    if (authenticated) this.authenticated(session, method ?? { method: "password" });
    this.sessions.set(session.token, session);
    return session;
  }

  /** Marks a session signed in (or confirmed again) by one more method. */
  authenticated(session, method) {
    const at = Date.now() / 1000;
    session.authenticated = true;
    session.pending = null;
    session.lastAuthAt = Date.now();
    session.methods.push({ ...method, at });
  }

  session(token) {
    return token ? this.sessions.get(token) || null : null;
  }

  /** The user of a live, signed-in session, or null. */
  liveUser(token) {
    const session = this.session(token);
    return session?.authenticated ? this.byId(session.userId) : null;
  }

  /** The signed-in user of an API request: X-Session-Token, else the session cookie (CSRF-checked). */
  userOfRequest(req) {
    const header = req.headers["x-session-token"];
    if (typeof header === "string" && header !== "") return this.liveUser(header);
    const cookie = parseCookies(req.headers.cookie).sessionid;
    if (!cookie || csrfRefused(req)) return null;
    return this.liveUser(cookie);
  }

  recentlyAuthenticated(session) {
    return Date.now() - session.lastAuthAt <= REAUTHENTICATION_WINDOW_MS;
  }

  end(token) {
    this.sessions.delete(token);
  }

  endAll() {
    this.sessions.clear();
  }

  endSessionsOf(userId) {
    for (const [token, session] of this.sessions) if (session.userId === userId) this.sessions.delete(token);
  }

  /** "Sends" an e-mail with a fresh 6-digit code: kept for /__control/web/mail and printed to the log. */
  send(user, kind) {
    const code = sixDigits();
    const entry = { code, expiresAt: Date.now() + CODE_LIFETIME_MS };
    if (kind === "email_verification") user.emailCode = entry;
    if (kind === "password_reset") {
      // Reset codes are looked up by their value: keep them unique among the live ones.
      for (const other of this.users.values()) if (other.resetCode?.code === code) return this.send(user, kind);
      user.resetCode = entry;
    }
    const mail = { to: user.email, kind, code, at: new Date().toISOString() };
    this.mail.push(mail);
    console.log(`devservice mail to ${mail.to}: ${kind} code ${code}`);
    return code;
  }

  emailCodeMatches(user, code) {
    const entry = user.emailCode;
    return !!entry && entry.expiresAt > Date.now() && typeof code === "string" && code.trim() === entry.code;
  }

  // A reset code names its account by itself, so wrong guesses cannot be counted per account:
  // after MAX_RESET_GUESSES wrong ones every outstanding code is void (the users ask again).
  userOfResetCode(code) {
    const text = typeof code === "string" ? code.trim() : "";
    for (const user of this.users.values()) {
      if (user.resetCode && user.resetCode.code === text && user.resetCode.expiresAt > Date.now()) return user;
    }
    if (++this.wrongResetGuesses >= MAX_RESET_GUESSES) {
      for (const user of this.users.values()) user.resetCode = null;
      this.wrongResetGuesses = 0;
    }
    return null;
  }

  /** A user as the service shows it in control answers (never the password). */
  view(user) {
    const { passwordHash, emailCode, resetCode, totp, recovery, ...rest } = user;
    return {
      ...rest,
      has_usable_password: passwordHash !== null,
      totp_enabled: totp !== null,
      ...(recovery ? { recovery_codes: recovery.codes.filter((c) => !c.used).map((c) => c.code) } : {}),
    };
  }

  newTotpSecret() {
    return newTotpSecret();
  }
}
