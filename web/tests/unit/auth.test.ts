import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakes, json, type FakeEnvironment } from "./fake-shell";

vi.mock("$lib/navigation", () => ({
  navigate: vi.fn(async () => undefined),
  loadPage: vi.fn(),
  currentUrl: vi.fn(() => new URL(window.location.href)),
}));

const context = await import("$lib/auth/context");
const tokens = await import("$lib/auth/session-token");
const pipeline = await import("$lib/auth/pipeline");
const { AuthStore } = await import("$lib/auth/store.svelte");
const { withReturnTo, adminBrowserUrl } = await import("$lib/auth/navigation");

function desktop(stored: string | null): FakeEnvironment & { stored(): string | null } {
  const env = installFakes({ desktop: true });
  let value = stored;
  env.commands.set("plugin:session-store|session_credentials_load", () => value);
  env.commands.set("plugin:session-store|session_credentials_store", (args) => {
    value = (args as { token: string | null }).token;
    return null;
  });
  env.commands.set("recording_native_sync_clear", () => ({ configured: false }));
  env.commands.set("audio_v3_delivery_clear", () => ({ configured: false }));
  return Object.assign(env, { stored: () => value });
}

const authed = (token?: string) => ({
  status: 200,
  data: { user: { id: 7, email: "p@s.test" } },
  meta: token ? { is_authenticated: true, session_token: token } : { is_authenticated: true },
});
const anonymous = (status: number, extra: Record<string, unknown> = {}) => ({
  status,
  data: { flows: [{ id: "login" }, { id: "provider_token" }] },
  meta: { is_authenticated: status === 410 ? null : false, ...extra },
});

beforeEach(() => {
  context.resetAuthContextForTests();
  tokens.resetSessionTokenForTests();
  pipeline.resetAuthPipelineForTests();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  window.history.replaceState(null, "", "/auth/login");
});
afterEach(() => vi.unstubAllGlobals());

describe("AuthApi headers by mode", () => {
  const cases = [
    { desktop: true, method: "GET", expect: { accept: "application/json", "content-type": "application/json", "x-desktop-version": __SARVO_VERSION__, "accept-language": "en", "x-session-token": "tok" }, absent: ["x-csrftoken"], credentials: "omit", url: "http://127.0.0.1:9000/_allauth/app/v1/auth/session" },
    { desktop: true, method: "POST", expect: { "content-type": "application/json", "x-session-token": "tok", "accept-language": "en" }, absent: ["x-csrftoken"], credentials: "omit", url: "http://127.0.0.1:9000/_allauth/app/v1/auth/login" },
    { desktop: false, method: "GET", expect: { accept: "application/json", "accept-language": "en" }, absent: ["x-csrftoken", "content-type", "x-desktop-version"], credentials: "same-origin", url: "/_allauth/browser/v1/auth/session" },
    { desktop: false, method: "POST", expect: { accept: "application/json", "content-type": "application/json", "x-csrftoken": "csrf1" }, absent: ["x-desktop-version", "x-session-token"], credentials: "same-origin", url: "/_allauth/browser/v1/auth/login" },
    { desktop: false, method: "DELETE", expect: { "x-csrftoken": "csrf1" }, absent: ["content-type"], credentials: "same-origin", url: "/_allauth/browser/v1/auth/session" },
  ] as const;
  for (const c of cases) {
    it(`${c.desktop ? "shell" : "browser"} ${c.method}`, async () => {
      const env = c.desktop ? desktop("tok") : installFakes({ desktop: false });
      document.cookie = "csrftoken=csrf1; path=/";
      env.service = () => json(401, anonymous(401));
      if (c.method === "GET") await pipeline.authGet("/auth/session");
      else if (c.method === "POST") await pipeline.authPost("/auth/login", { email: "a", password: "b" });
      else await pipeline.authDelete("/auth/session").catch(() => undefined);
      const sent = env.requests[0];
      expect(sent.url).toBe(c.url);
      for (const [name, value] of Object.entries(c.expect)) expect(sent.headers[name], name).toBe(value);
      for (const name of c.absent) expect(sent.headers[name], name).toBeUndefined();
      expect(sent.credentials).toBe(c.credentials);
      expect(sent.cache).toBe("no-store");
      if (c.desktop) expect(sent.redirect).toBe("manual");
      if (c.method === "DELETE") expect(sent.body).toBeNull();
    });
  }
});

describe("session tokens in authentication replies (shell)", () => {
  it("a second-factor step stores the token without configuring the workers; success runs the bootstraps", async () => {
    const env = desktop(null);
    const bootstraps: string[] = [];
    tokens.registerNativeBootstrap(async (token) => void bootstraps.push(token));
    env.service = (r) =>
      r.url.endsWith("/auth/login")
        ? json(401, { status: 401, data: { flows: [{ id: "mfa_authenticate", is_pending: true }] }, meta: { is_authenticated: false, session_token: "tok-mfa" } })
        : json(200, authed("tok-mfa"));
    const store = new AuthStore();
    const login = await store.login("p@s.test", "pw");
    expect(login.ok).toBe(false);
    expect(store.needsMfa).toBe(true);
    expect(env.stored()).toBe("tok-mfa");
    expect(bootstraps).toEqual([]);
    const storesBefore = env.calls.filter((c) => c.command.endsWith("session_credentials_store")).length;
    const result = await store.mfaAuthenticate("123456");
    expect(result).toEqual({ ok: true, status: 200 });
    expect(store.isAuthenticated).toBe(true);
    expect(bootstraps).toEqual(["tok-mfa"]);
    expect(env.calls.filter((c) => c.command.endsWith("session_credentials_store")).length).toBe(storesBefore);
  });

  it("a reply carrying the held token again causes no store", async () => {
    const env = desktop("tok");
    env.service = () => json(200, authed("tok"));
    await pipeline.authGet("/auth/session");
    expect(env.calls.some((c) => c.command.endsWith("session_credentials_store"))).toBe(false);
  });

  it("after a restart the loaded token reaches the workers only once the session is confirmed", async () => {
    const env = desktop("tok-saved");
    const bootstraps: string[] = [];
    const registration = tokens.registerNativeBootstrap(async (token) => void bootstraps.push(token));
    await registration.ready;
    expect(bootstraps).toEqual([]);
    env.service = () => json(200, authed());
    const store = new AuthStore();
    await store.checkSession();
    expect(store.user?.id).toBe(7);
    expect(bootstraps).toEqual(["tok-saved"]);
    await store.checkSession();
    expect(bootstraps).toEqual(["tok-saved"]);
  });

  it("revokes both native copies before storing, and the store before the bootstrap", async () => {
    const env = desktop(null);
    const order: string[] = [];
    for (const name of ["recording_native_sync_clear", "audio_v3_delivery_clear", "plugin:session-store|session_credentials_store"]) {
      const previous = env.commands.get(name)!;
      env.commands.set(name, (args, request) => {
        order.push(name);
        return previous(args, request);
      });
    }
    tokens.registerNativeBootstrap(async () => void order.push("bootstrap"));
    env.service = () => json(200, authed("tok-new"));
    await pipeline.authPost("/auth/login", { email: "a", password: "b" });
    expect(order.slice(0, 2).sort()).toEqual(["audio_v3_delivery_clear", "recording_native_sync_clear"]);
    expect(order.slice(2)).toEqual(["plugin:session-store|session_credentials_store", "bootstrap"]);
  });

  it("a failed revocation fails the change and keeps the previous token in memory", async () => {
    const env = desktop("tok-old");
    env.commands.set("audio_v3_delivery_clear", () => {
      throw new Error("Native delivery config lock is poisoned.");
    });
    env.service = () => json(200, authed("tok-new"));
    await expect(pipeline.authPost("/auth/login", { email: "a", password: "b" })).rejects.toBeTruthy();
    expect(tokens.currentSessionToken()).toBe("tok-old");
    expect(env.stored()).toBe("tok-old");
  });

  it("a 410 to the session check clears the stored token (shell), nothing in a browser", async () => {
    const env = desktop("tok-gone");
    env.service = () => json(410, anonymous(410));
    const generation = context.authSnapshot().generation;
    await pipeline.authGet("/auth/session");
    expect(env.stored()).toBeNull();
    expect(context.authSnapshot().generation).toBe(generation + 1);

    vi.unstubAllGlobals();
    delete window.__SARVO_SHELL__;
    tokens.resetSessionTokenForTests();
    const browser = installFakes({ desktop: false });
    browser.service = () => json(410, anonymous(410));
    await pipeline.authGet("/auth/session");
    expect(context.authSnapshot().generation).toBe(generation + 1);
  });

  it("the legacy key is removed at the first load even when the store is empty", async () => {
    const env = desktop(null);
    localStorage.setItem("sarvo-session-token", "old");
    env.service = () => json(401, anonymous(401));
    await pipeline.authGet("/auth/session");
    expect(localStorage.getItem("sarvo-session-token")).toBeNull();
  });

  it("a failing native store makes the load fail with SessionCredentialStorageError, retried by the next request", async () => {
    const env = desktop(null);
    let fail = true;
    env.commands.set("plugin:session-store|session_credentials_load", () => {
      if (fail) throw new Error("locked");
      return "tok";
    });
    env.service = () => json(200, authed());
    await expect(pipeline.authGet("/auth/session")).rejects.toBeInstanceOf(tokens.SessionCredentialStorageError);
    fail = false;
    await pipeline.authGet("/auth/session");
    expect(tokens.currentSessionToken()).toBe("tok");
  });

  it("sign-out clears only what the service confirmed", async () => {
    const env = desktop("tok");
    env.service = () => json(200, authed());
    await expect(pipeline.authDelete("/auth/session")).rejects.toThrow("Logout was not confirmed by allauth (HTTP 200).");
    expect(env.stored()).toBe("tok");
    env.service = () => json(401, anonymous(401));
    await pipeline.authDelete("/auth/session");
    expect(env.stored()).toBeNull();
  });
});

describe("authentication pipeline ordering", () => {
  it("runs requests one after the other in call order; a guarded request fails once the state changed", async () => {
    const env = installFakes({ desktop: false });
    const order: string[] = [];
    env.service = async (r) => {
      order.push(r.url.split("/v1")[1]);
      await flush();
      return json(200, authed());
    };
    const guard = context.authSnapshot();
    const first = pipeline.authPost("/auth/login", { email: "a", password: "b" });
    const second = pipeline.authGet("/auth/session");
    const third = pipeline.authPost("/auth/reauthenticate", { password: "x" }, { guard });
    await first;
    await second;
    await expect(third).rejects.toBeInstanceOf(context.StaleAuthOperationError);
    expect(order).toEqual(["/auth/login", "/auth/session"]);
    expect(context.isStaleAuthError(await third.catch((e) => e))).toBe(true);
  });

  it("concurrent session checks of one state share one request", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => json(200, authed());
    const store = new AuthStore();
    await Promise.all([store.checkSession(), store.checkSession(), store.checkSession()]);
    expect(env.requests).toHaveLength(1);
  });
});

describe("navigation helpers", () => {
  const cases = [
    { path: "/auth/login?reason=session-expired", url: "https://a.test/dashboard", expect: "/auth/login?reason=session-expired" },
    { path: "/auth/login?reason=session-expired", url: "https://a.test/x?returnTo=usage", expect: "/auth/login?reason=session-expired&returnTo=usage" },
    { path: "/auth/mfa-setup", url: "https://a.test/internal/security/", expect: "/auth/mfa-setup?returnTo=security" },
    { path: "/auth/mfa-setup", url: "https://a.test/x?returnTo=nowhere", expect: "/auth/mfa-setup" },
  ];
  for (const c of cases) {
    it(`withReturnTo(${c.path}, ${c.url})`, () => expect(withReturnTo(c.path, new URL(c.url))).toBe(c.expect));
  }

  it("the administration address stays on the service's domain", () => {
    installFakes({ desktop: true });
    expect(() => adminBrowserUrl("internal")).toThrow("The administration browser origin is not allowed.");
  });
});
