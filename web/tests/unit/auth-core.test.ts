// The token-change order, the pipeline's reply rules, the sign-out confirmation, the native
// Google sign-in and the serial credential queue, as tables of cases.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError, flush, installFakes, json, type FakeEnvironment } from "./fake-shell";

vi.mock("$lib/navigation", () => ({
  navigate: vi.fn(async () => undefined),
  loadPage: vi.fn(),
  currentUrl: vi.fn(() => new URL(window.location.href)),
}));

const navigation = await import("$lib/navigation");
const context = await import("$lib/auth/context");
const tokens = await import("$lib/auth/session-token");
const pipeline = await import("$lib/auth/pipeline");
const google = await import("$lib/auth/google");
const { authStore } = await import("$lib/auth/store.svelte");
const { localeStore } = await import("$lib/i18n/locale.svelte");

const STORE = "plugin:session-store|session_credentials_store";
const LOAD = "plugin:session-store|session_credentials_load";
const START = "plugin:google-oauth|google_oauth_start";
const WAIT = "plugin:google-oauth|google_oauth_wait";
const CANCEL = "plugin:google-oauth|google_oauth_cancel";

/** A fake shell whose native calls and bootstraps land in one ordered log. */
function desktop(stored: string | null): FakeEnvironment & { stored(): string | null; log: string[] } {
  const env = installFakes({ desktop: true });
  let value = stored;
  const log: string[] = [];
  env.commands.set(LOAD, () => {
    log.push("load");
    return value;
  });
  env.commands.set(STORE, (args) => {
    value = (args as { token: string | null }).token;
    log.push(`store:${value}`);
    return null;
  });
  env.commands.set("recording_native_sync_clear", () => {
    log.push("sync_clear");
    return { configured: false };
  });
  env.commands.set("audio_v3_delivery_clear", () => {
    log.push("delivery_clear");
    return { configured: false };
  });
  return Object.assign(env, { stored: () => value, log });
}

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const authed = (token?: string) => ({
  status: 200,
  data: { user: { id: 7, email: "p@s.test" } },
  meta: token ? { is_authenticated: true, session_token: token } : { is_authenticated: true },
});
const anonymousData = { flows: [{ id: "login" }, { id: "provider_token" }] };

beforeEach(() => {
  context.resetAuthContextForTests();
  tokens.resetSessionTokenForTests();
  pipeline.resetAuthPipelineForTests();
  vi.mocked(navigation.navigate).mockClear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  window.history.replaceState(null, "", "/auth/login");
  void localeStore.changeLocale("en");
});
afterEach(() => vi.unstubAllGlobals());

describe("token change order: both revocations, then the store, then the bootstraps", () => {
  const cases = [
    {
      name: "install with bootstrap",
      run: () => tokens.installSessionToken("tok-new", context.authSnapshot(), true),
      log: ["store:tok-new", "bootstrap:a:tok-new", "bootstrap:b:tok-new"],
      token: "tok-new",
      generationStep: 0,
    },
    {
      name: "install without bootstrap",
      run: () => tokens.installSessionToken("tok-new", context.authSnapshot(), false),
      log: ["store:tok-new"],
      token: "tok-new",
      generationStep: 0,
    },
    {
      name: "clear (new generation, no bootstrap)",
      run: () => tokens.clearSessionToken(context.authSnapshot()),
      log: ["store:null"],
      token: null,
      generationStep: 1,
    },
    {
      name: "a blank token counts as none",
      run: () => tokens.installSessionToken("   ", context.authSnapshot(), true),
      log: ["store:null"],
      token: null,
      generationStep: 0,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = desktop("tok-old");
      await tokens.ensureSessionTokenLoaded();
      env.log.length = 0;
      // Both revocations must be under way before either answers.
      const sync = deferred();
      const delivery = deferred();
      env.commands.set("recording_native_sync_clear", async () => {
        env.log.push("sync_clear");
        await sync.promise;
        env.log.push("sync_cleared");
        return { configured: false };
      });
      env.commands.set("audio_v3_delivery_clear", async () => {
        env.log.push("delivery_clear");
        await delivery.promise;
        env.log.push("delivery_cleared");
        return { configured: false };
      });
      for (const name of ["a", "b"]) {
        await tokens.registerNativeBootstrap(async (token) => void env.log.push(`bootstrap:${name}:${token}`)).ready;
      }
      const generation = context.authSnapshot().generation;
      const change = c.run();
      for (let i = 0; i < 5; i++) await flush();
      expect([...env.log].sort()).toEqual(["delivery_clear", "sync_clear"]);
      delivery.resolve();
      for (let i = 0; i < 3; i++) await flush();
      expect(env.log).not.toContain(`store:${c.token}`);
      sync.resolve();
      const after = await change;
      expect(env.log.slice(0, 2).sort()).toEqual(["delivery_clear", "sync_clear"]);
      expect(env.log.slice(2, 4)).toEqual(["delivery_cleared", "sync_cleared"]);
      expect(env.log.slice(4)).toEqual(c.log);
      expect(tokens.currentSessionToken()).toBe(c.token);
      expect(after.generation).toBe(generation + c.generationStep);
      expect(context.isAuthCurrent(after)).toBe(true);
    });
  }

  const failures = [
    { name: "one revocation fails: its own error", fail: ["audio_v3_delivery_clear"], store: "ok", error: "delivery lock poisoned", stored: "tok-old" },
    {
      name: "both revocations fail: one aggregate error",
      fail: ["audio_v3_delivery_clear", "recording_native_sync_clear"],
      store: "ok",
      error: "Native credential revocation failed.",
      stored: "tok-old",
    },
    { name: "the store fails: the old token stays in memory", fail: [], store: "fail", error: "Protected session storage is unavailable.", stored: "tok-old" },
    { name: "a bootstrap fails after the store", fail: [], store: "ok", error: "bootstrap refused", stored: "tok-new", bootstrapFails: true },
  ];
  for (const c of failures) {
    it(c.name, async () => {
      const env = desktop("tok-old");
      await tokens.ensureSessionTokenLoaded();
      for (const name of c.fail) {
        env.commands.set(name, () => {
          throw new CommandError(name === "audio_v3_delivery_clear" ? "delivery lock poisoned" : "sync lock poisoned");
        });
      }
      if (c.store === "fail") {
        env.commands.set(STORE, () => {
          throw new CommandError("Credential store unavailable.");
        });
      }
      const bootstraps: string[] = [];
      tokens.registerNativeBootstrap(async (token) => {
        bootstraps.push(token);
        if (c.bootstrapFails) throw new Error("bootstrap refused");
      });
      const error = await tokens.installSessionToken("tok-new", context.authSnapshot(), true).catch((e: unknown) => e);
      const message = error instanceof AggregateError ? error.message : error instanceof Error ? error.message : String(error);
      expect(message).toBe(c.error);
      if (c.fail.length === 2) expect((error as AggregateError).errors).toEqual(["sync lock poisoned", "delivery lock poisoned"]);
      if (c.store === "fail") expect(error).toBeInstanceOf(tokens.SessionCredentialStorageError);
      expect(env.stored()).toBe(c.stored);
      expect(tokens.currentSessionToken()).toBe(c.bootstrapFails ? "tok-new" : "tok-old");
      expect(bootstraps).toEqual(c.bootstrapFails ? ["tok-new"] : []);
    });
  }

  it("in a browser nothing native runs and the token is kept in memory only", async () => {
    const env = installFakes({ desktop: false });
    const bootstraps: string[] = [];
    tokens.registerNativeBootstrap(async (token) => void bootstraps.push(token));
    await tokens.installSessionToken("tok", context.authSnapshot(), true);
    expect(env.calls).toEqual([]);
    expect(bootstraps).toEqual([]);
  });
});

describe("serial credential queue with staleness", () => {
  it("runs jobs one at a time in order; a failed job does not stop the next; the count follows", async () => {
    installFakes({ desktop: true });
    const order: string[] = [];
    const gate = deferred();
    const first = tokens.enqueueCredentialJob(async () => {
      order.push("first:start");
      await gate.promise;
      order.push("first:end");
      throw new Error("first failed");
    });
    const second = tokens.enqueueCredentialJob(async () => void order.push("second"));
    await flush();
    expect(tokens.credentialQueueLength()).toBe(2);
    expect(order).toEqual(["first:start"]);
    gate.resolve();
    await expect(first).rejects.toThrow("first failed");
    await second;
    await tokens.credentialQueueIdle();
    expect(order).toEqual(["first:start", "first:end", "second"]);
    expect(tokens.credentialQueueLength()).toBe(0);
  });

  it("a token change overtaken by a later one fails as stale and never stores", async () => {
    const env = desktop(null);
    await tokens.ensureSessionTokenLoaded();
    env.log.length = 0;
    const first = tokens.installSessionToken("tok-a", context.authSnapshot(), true);
    const second = tokens.installSessionToken("tok-b", context.authSnapshot(), true);
    const firstError = await first.catch((e: unknown) => e);
    await second;
    expect(firstError).toBeInstanceOf(context.StaleAuthOperationError);
    expect(context.isStaleAuthError(firstError)).toBe(true);
    expect(env.log.filter((entry) => entry.startsWith("store:"))).toEqual(["store:tok-b"]);
    expect(tokens.currentSessionToken()).toBe("tok-b");
  });

  it("a change with a context that is no longer current is refused before anything runs", async () => {
    const env = desktop(null);
    const old = context.authSnapshot();
    await tokens.installSessionToken("tok-a", old);
    env.calls.length = 0;
    await expect(tokens.installSessionToken("tok-b", old)).rejects.toBeInstanceOf(context.StaleAuthOperationError);
    await expect(tokens.clearSessionToken(old)).rejects.toBeInstanceOf(context.StaleAuthOperationError);
    expect(env.calls).toEqual([]);
  });

  it("concurrent loads share one native read; a load overtaken by a token change fails as stale", async () => {
    const env = desktop("tok-saved");
    await Promise.all([tokens.ensureSessionTokenLoaded(), tokens.ensureSessionTokenLoaded(), tokens.ensureSessionTokenLoaded()]);
    expect(env.log.filter((entry) => entry === "load")).toHaveLength(1);

    tokens.resetSessionTokenForTests();
    const gate = deferred<string>();
    env.commands.set(LOAD, () => gate.promise);
    const load = tokens.ensureSessionTokenLoaded();
    await flush();
    const change = tokens.clearSessionToken();
    gate.resolve("tok-late");
    const error = await load.catch((e: unknown) => e);
    expect(context.isStaleAuthError(error)).toBe(true);
    await change;
    expect(tokens.currentSessionToken()).toBeNull();
  });

  it("the start-up load is the one the first request waits for, or whose failure it takes; a later request asks again", async () => {
    const env = desktop("tok-saved");
    tokens.startSessionTokenLoad();
    await flush();
    expect(env.log).toEqual(["load"]);
    await tokens.ensureSessionTokenLoaded();
    expect(env.log).toEqual(["load"]);
    expect(tokens.currentSessionToken()).toBe("tok-saved");
    tokens.startSessionTokenLoad();
    expect(env.log).toEqual(["load"]);

    tokens.resetSessionTokenForTests();
    let failures = 1;
    env.commands.set(LOAD, () => {
      env.log.push("load");
      if (failures-- > 0) throw new CommandError("store locked");
      return "tok-saved";
    });
    tokens.startSessionTokenLoad();
    await flush();
    const first = await tokens.ensureSessionTokenLoaded().catch((e: unknown) => e);
    expect(first).toBeInstanceOf(tokens.SessionCredentialStorageError);
    expect(env.log).toEqual(["load", "load"]);
    await tokens.ensureSessionTokenLoaded();
    expect(env.log).toEqual(["load", "load", "load"]);
    expect(tokens.currentSessionToken()).toBe("tok-saved");

    // A request that shares the start-up load while it runs takes its failure, and the next asks again.
    tokens.resetSessionTokenForTests();
    env.log.length = 0;
    failures = 1;
    tokens.startSessionTokenLoad();
    const sharing = await tokens.ensureSessionTokenLoaded().catch((e: unknown) => e);
    expect(sharing).toBeInstanceOf(tokens.SessionCredentialStorageError);
    await tokens.ensureSessionTokenLoaded();
    expect(env.log).toEqual(["load", "load"]);
    expect(tokens.currentSessionToken()).toBe("tok-saved");

    // A failure kept from before a change of the sign-in state is not handed to a request after it.
    tokens.resetSessionTokenForTests();
    env.log.length = 0;
    failures = 1;
    tokens.startSessionTokenLoad();
    await flush();
    context.advanceRevision({ clearSession: false });
    await tokens.ensureSessionTokenLoaded();
    expect(env.log).toEqual(["load", "load"]);
    expect(tokens.currentSessionToken()).toBe("tok-saved");
  });

  it("a registration made while a token is installed receives it once, in queue order; dispose removes it", async () => {
    const env = desktop(null);
    env.service = () => json(200, authed("tok-1"));
    await pipeline.authPost("/auth/login", { email: "a", password: "b" });
    const received: string[] = [];
    const registration = tokens.registerNativeBootstrap(async (token) => void received.push(token));
    await registration.ready;
    expect(received).toEqual(["tok-1"]);
    env.service = () => json(200, authed());
    await pipeline.authGet("/auth/session");
    expect(received).toEqual(["tok-1"]);
    registration.dispose();
    env.service = () => json(200, authed("tok-2"));
    await pipeline.authPost("/auth/login", { email: "a", password: "b" });
    expect(received).toEqual(["tok-1"]);
  });
});

describe("reply rules of the authentication pipeline (shell)", () => {
  type Case = {
    name: string;
    held: string | null;
    method: "GET" | "POST" | "DELETE";
    path: string;
    status: number;
    body: Record<string, unknown>;
    /** Native calls after the load, in order (the two revocations sorted). */
    natives: string[];
    bootstraps: string[];
    token: string | null;
    generationStep?: number;
  };
  const cases: Case[] = [
    {
      name: "a new token with an authenticated 200: revoke, store, bootstrap",
      held: null,
      method: "POST",
      path: "/auth/login",
      status: 200,
      body: authed("tok-new"),
      natives: ["delivery_clear", "sync_clear", "store:tok-new"],
      bootstraps: ["tok-new"],
      token: "tok-new",
    },
    {
      name: "a new token while a second factor is pending: stored, workers left alone",
      held: null,
      method: "POST",
      path: "/auth/login",
      status: 401,
      body: { status: 401, data: { flows: [{ id: "mfa_authenticate", is_pending: true }] }, meta: { is_authenticated: false, session_token: "tok-mfa" } },
      natives: ["delivery_clear", "sync_clear", "store:tok-mfa"],
      bootstraps: [],
      token: "tok-mfa",
    },
    {
      name: "the held token with an authenticated 200: bootstraps only, no store",
      held: "tok",
      method: "POST",
      path: "/auth/2fa/authenticate",
      status: 200,
      body: authed("tok"),
      natives: [],
      bootstraps: ["tok"],
      token: "tok",
    },
    {
      name: "an authenticated 200 without a token: the held token is bootstrapped",
      held: "tok",
      method: "GET",
      path: "/auth/session",
      status: 200,
      body: authed(),
      natives: [],
      bootstraps: ["tok"],
      token: "tok",
    },
    {
      name: "an empty token text is not a token",
      held: "tok",
      method: "GET",
      path: "/auth/session",
      status: 200,
      body: { ...authed(), meta: { is_authenticated: true, session_token: "" } },
      natives: [],
      bootstraps: ["tok"],
      token: "tok",
    },
    {
      name: "not authenticated: the same token is stored again after revoking",
      held: "tok",
      method: "GET",
      path: "/auth/session",
      status: 401,
      body: { status: 401, data: anonymousData, meta: { is_authenticated: false } },
      natives: ["delivery_clear", "sync_clear", "store:tok"],
      bootstraps: [],
      token: "tok",
    },
    {
      name: "a new token with a 200 that is not authenticated: stored without bootstrap",
      held: null,
      method: "POST",
      path: "/auth/login",
      status: 200,
      body: { status: 200, data: {}, meta: { is_authenticated: false, session_token: "tok-x" } },
      natives: ["delivery_clear", "sync_clear", "store:tok-x"],
      bootstraps: [],
      token: "tok-x",
    },
    {
      name: "not authenticated while signed out: nothing is revoked or stored again",
      held: null,
      method: "GET",
      path: "/auth/session",
      status: 401,
      body: { status: 401, data: anonymousData, meta: { is_authenticated: false } },
      natives: [],
      bootstraps: [],
      token: null,
    },
    {
      name: "410 to the session check with an anonymous body: cleared, new generation",
      held: "tok",
      method: "GET",
      path: "/auth/session",
      status: 410,
      body: { status: 410, data: anonymousData, meta: { is_authenticated: null } },
      natives: ["delivery_clear", "sync_clear", "store:null"],
      bootstraps: [],
      token: null,
      generationStep: 1,
    },
    {
      name: "410 to the session check that carries a token: nothing",
      held: "tok",
      method: "GET",
      path: "/auth/session",
      status: 410,
      body: { status: 410, data: anonymousData, meta: { is_authenticated: null, session_token: "tok-2" } },
      natives: [],
      bootstraps: [],
      token: "tok",
    },
    {
      name: "410 to the session check with a pending flow: nothing",
      held: "tok",
      method: "GET",
      path: "/auth/session",
      status: 410,
      body: { status: 410, data: { flows: [{ id: "mfa_authenticate", is_pending: true }] }, meta: { is_authenticated: null } },
      natives: [],
      bootstraps: [],
      token: "tok",
    },
    {
      name: "a reply without meta: nothing",
      held: "tok",
      method: "POST",
      path: "/auth/password/request",
      status: 200,
      body: { status: 200 },
      natives: [],
      bootstraps: [],
      token: "tok",
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = desktop(c.held);
      const bootstraps: string[] = [];
      tokens.registerNativeBootstrap(async (token) => void bootstraps.push(token));
      await tokens.ensureSessionTokenLoaded();
      env.log.length = 0;
      env.service = () => json(c.status, c.body);
      const generation = context.authSnapshot().generation;
      const result =
        c.method === "GET" ? await pipeline.authGet(c.path) : c.method === "POST" ? await pipeline.authPost(c.path, {}) : await pipeline.authDelete(c.path);
      const natives = [...env.log];
      const revocations = natives.filter((n) => n.endsWith("_clear")).sort();
      expect([...revocations, ...natives.filter((n) => !n.endsWith("_clear"))]).toEqual(c.natives);
      if (c.natives.length) expect(natives.slice(0, 2).sort()).toEqual(["delivery_clear", "sync_clear"]);
      expect(bootstraps).toEqual(c.bootstraps);
      expect(tokens.currentSessionToken()).toBe(c.token);
      expect(context.authSnapshot().generation).toBe(generation + (c.generationStep ?? 0));
      expect(result.isCurrent()).toBe(true);
      expect(await result.json()).toEqual(c.body);
    });
  }

  it("a 204 reply reads as an empty object", async () => {
    const env = desktop("tok");
    env.service = () => new Response(null, { status: 204 });
    const result = await pipeline.authPost("/auth/email/verify/resend", {});
    expect(await result.json()).toEqual({});
  });

  it("a result read after the state changed refuses its body", async () => {
    const env = desktop("tok");
    env.service = () => json(200, authed());
    const result = await pipeline.authGet("/auth/session");
    await tokens.installSessionToken("tok-other", context.authSnapshot());
    expect(result.isCurrent()).toBe(false);
    await expect(result.json()).rejects.toBeInstanceOf(context.StaleAuthOperationError);
  });

  it("a request queued before the session was cleared fails as stale when its turn comes", async () => {
    const env = desktop("tok");
    const gate = deferred();
    env.service = async (r) => {
      if (r.url.endsWith("/auth/login")) {
        await gate.promise;
        return json(200, { status: 200, data: anonymousData, meta: { is_authenticated: false } });
      }
      return json(200, authed());
    };
    const first = pipeline.authPost("/auth/login", {});
    const second = pipeline.authGet("/auth/session");
    for (let i = 0; i < 5; i++) await flush();
    await tokens.clearSessionToken();
    gate.resolve();
    await first.catch(() => undefined);
    const error = await second.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(context.StaleAuthOperationError);
    expect(env.requests.map((r) => r.url.split("/v1")[1])).toEqual(["/auth/login"]);
  });

  it("a state-changing request is marked while it runs and the mark ends whatever the outcome", async () => {
    const env = desktop("tok");
    const gate = deferred<Response>();
    env.service = () => gate.promise;
    const request = pipeline.authPost("/auth/login", {});
    expect(context.authMutationPending()).toBe(true);
    for (let i = 0; i < 5; i++) await flush();
    expect(context.authSnapshot().mutationInProgress).toBe(true);
    gate.reject(new TypeError("Failed to fetch"));
    await expect(request).rejects.toThrow("Failed to fetch");
    expect(context.authMutationPending()).toBe(false);
    expect(context.authSnapshot().mutationInProgress).toBe(false);
  });
});

describe("sign-out confirmation", () => {
  const anonymous = { user: undefined, flows: [{ id: "login" }, { id: "signup", is_pending: false }] };
  const cases = [
    { name: "401, body 401, not authenticated, anonymous", desktop: true, status: 401, body: { status: 401, data: anonymous, meta: { is_authenticated: false } }, confirmed: true },
    { name: "shell: 410, body 410, authentication null", desktop: true, status: 410, body: { status: 410, data: anonymous, meta: { is_authenticated: null } }, confirmed: true },
    { name: "browser: 410 is not a confirmation", desktop: false, status: 410, body: { status: 410, data: anonymous, meta: { is_authenticated: null } }, confirmed: false },
    { name: "200 (still signed in)", desktop: true, status: 200, body: authed(), confirmed: false },
    { name: "401 whose body says 200", desktop: true, status: 401, body: { status: 200, data: anonymous, meta: { is_authenticated: false } }, confirmed: false },
    { name: "401 with is_authenticated true", desktop: true, status: 401, body: { status: 401, data: anonymous, meta: { is_authenticated: true } }, confirmed: false },
    { name: "401 with a user still in data", desktop: true, status: 401, body: { status: 401, data: { ...anonymous, user: { id: 7 } }, meta: { is_authenticated: false } }, confirmed: false },
    { name: "401 with a pending flow", desktop: true, status: 401, body: { status: 401, data: { flows: [{ id: "mfa_authenticate", is_pending: true }] }, meta: { is_authenticated: false } }, confirmed: false },
    { name: "401 with a flow without a text id", desktop: true, status: 401, body: { status: 401, data: { flows: [{ id: 3 }] }, meta: { is_authenticated: false } }, confirmed: false },
    { name: "401 without flows", desktop: true, status: 401, body: { status: 401, data: {}, meta: { is_authenticated: false } }, confirmed: false },
    { name: "410 with is_authenticated false", desktop: true, status: 410, body: { status: 410, data: anonymous, meta: { is_authenticated: false } }, confirmed: false },
    { name: "500", desktop: true, status: 500, body: {}, confirmed: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = c.desktop ? desktop("tok") : installFakes({ desktop: false });
      env.service = () => json(c.status, c.body);
      authStore.user = { id: 7 };
      const outcome = await authStore.logout().then(
        () => "confirmed",
        (e: Error) => e.message,
      );
      if (c.confirmed) {
        expect(outcome).toBe("confirmed");
        expect(authStore.user).toBeNull();
        if (c.desktop) expect((env as ReturnType<typeof desktop>).stored()).toBeNull();
      } else {
        expect(outcome).toBe(`Logout was not confirmed by allauth (HTTP ${c.status}).`);
        expect(authStore.user).toEqual({ id: 7 });
        if (c.desktop) {
          expect((env as ReturnType<typeof desktop>).stored()).toBe("tok");
          expect(env.calls.some((call) => call.command === STORE)).toBe(false);
        }
      }
    });
  }

  it("logoutAndRedirect goes to the sign-in page only after a confirmed sign-out", async () => {
    const env = desktop("tok");
    env.service = () => json(200, authed());
    await expect(authStore.logoutAndRedirect()).rejects.toThrow();
    expect(navigation.navigate).not.toHaveBeenCalled();
    env.service = () => json(401, { status: 401, data: anonymous, meta: { is_authenticated: false } });
    await authStore.logoutAndRedirect();
    expect(navigation.navigate).toHaveBeenCalledWith("/auth/login");
  });
});

describe("nativeGoogleSignIn", () => {
  const CLIENT = "client-123.apps.example";
  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  function shell(wait: (args: unknown) => unknown, start: (args: unknown) => unknown = () => null) {
    const env = desktop(null);
    env.commands.set(START, start);
    env.commands.set(WAIT, wait);
    env.commands.set(CANCEL, () => null);
    return env;
  }
  const googleCalls = (env: FakeEnvironment) => env.calls.filter((c) => c.command.startsWith("plugin:google-oauth|"));

  it("starts with a fresh attempt id, the origin and the page texts, waits, then cancels once", async () => {
    const env = shell(() => ({ clientId: CLIENT, idToken: "header.payload.signature" }));
    const result = await google.nativeGoogleSignIn({ clientId: CLIENT });
    expect(result).toEqual({ clientId: CLIENT, idToken: "header.payload.signature" });
    const calls = googleCalls(env);
    expect(calls.map((c) => c.command)).toEqual([START, WAIT, CANCEL]);
    const start = calls[0].args as Record<string, unknown>;
    expect(start.attemptId).toMatch(UUID);
    expect(start).toEqual({
      attemptId: start.attemptId,
      clientId: CLIENT,
      apiOrigin: "http://127.0.0.1:9000",
      callbackPage: {
        locale: "en",
        title: "Return to Sarvo",
        message: "You can close this tab and return to the Sarvo app to continue signing in.",
      },
    });
    expect(calls[1].args).toEqual({ attemptId: start.attemptId });
    expect(calls[2].args).toEqual({ attemptId: start.attemptId });
    await google.nativeGoogleSignIn({ clientId: CLIENT });
    expect((googleCalls(env)[3].args as { attemptId: string }).attemptId).not.toBe(start.attemptId);
  });

  it("speaks the interface locale on the callback page", async () => {
    await localeStore.changeLocale("fr");
    const env = shell(() => ({ clientId: CLIENT, idToken: "t" }));
    await google.nativeGoogleSignIn({ clientId: CLIENT });
    expect((googleCalls(env)[0].args as { callbackPage: unknown }).callbackPage).toEqual({
      locale: "fr",
      title: "Revenez dans Sarvo",
      message: "Vous pouvez fermer cet onglet et revenir dans l’application Sarvo pour poursuivre votre connexion.",
    });
  });

  it("a cancel while the browser step runs sends exactly one google_oauth_cancel and fails as cancelled", async () => {
    let finish!: (value: unknown) => void;
    const env = shell(() => new Promise((_, reject) => (finish = reject)));
    env.commands.set(CANCEL, () => {
      // The plugin ends the waiting attempt with "cancelled".
      finish(new CommandError("cancelled"));
      return null;
    });
    const controller = new AbortController();
    const attempt = google.nativeGoogleSignIn({ clientId: CLIENT, signal: controller.signal });
    for (let i = 0; i < 10 && !googleCalls(env).some((c) => c.command === WAIT); i++) await flush();
    controller.abort();
    controller.abort();
    const error = await attempt.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(google.GoogleOAuthError);
    expect((error as InstanceType<typeof google.GoogleOAuthError>).code).toBe("cancelled");
    expect(googleCalls(env).filter((c) => c.command === CANCEL)).toHaveLength(1);
    expect(google.googleSignInErrorMessage(error)).toBe("Google sign-in was cancelled. You can try again.");
  });

  it("an abort during the start cancels once the start succeeded, and never waits", async () => {
    const gate = deferred<null>();
    const env = shell(() => ({ clientId: CLIENT, idToken: "t" }), () => gate.promise);
    const controller = new AbortController();
    const attempt = google.nativeGoogleSignIn({ clientId: CLIENT, signal: controller.signal });
    await flush();
    controller.abort();
    await flush();
    expect(googleCalls(env).map((c) => c.command)).toEqual([START]);
    gate.resolve(null);
    const error = await attempt.catch((e: unknown) => e);
    expect((error as { code: string }).code).toBe("cancelled");
    // The wait may be asked once; the attempt is cancelled exactly once.
    expect(googleCalls(env).filter((c) => c.command === CANCEL)).toHaveLength(1);
  });

  it("a start that fails sends no cancel", async () => {
    const env = shell(() => null, () => {
      throw new CommandError("busy");
    });
    const error = await google.nativeGoogleSignIn({ clientId: CLIENT }).catch((e: unknown) => e);
    expect((error as { code: string }).code).toBe("busy");
    expect(googleCalls(env).map((c) => c.command)).toEqual([START]);
  });

  it("outside the shell: native_unavailable; an aborted signal: cancelled, nothing sent", async () => {
    const browser = installFakes({ desktop: false });
    await expect(google.nativeGoogleSignIn({ clientId: CLIENT })).rejects.toMatchObject({ code: "native_unavailable" });
    expect(browser.calls).toEqual([]);
    vi.unstubAllGlobals();
    const env = shell(() => null);
    const controller = new AbortController();
    controller.abort();
    await expect(google.nativeGoogleSignIn({ clientId: CLIENT, signal: controller.signal })).rejects.toMatchObject({ code: "cancelled" });
    expect(googleCalls(env)).toEqual([]);
  });

  it("a cancel that cannot be delivered only logs a warning", async () => {
    const env = shell(() => ({ clientId: CLIENT, idToken: "t" }));
    env.commands.set(CANCEL, () => {
      throw new CommandError("native_unavailable");
    });
    await expect(google.nativeGoogleSignIn({ clientId: CLIENT })).resolves.toEqual({ clientId: CLIENT, idToken: "t" });
    expect(console.warn).toHaveBeenCalledWith("Native Google authentication cancellation could not be delivered.");
  });

  const codes = [...google.GOOGLE_OAUTH_CODES.map((code) => ({ reply: code as unknown, code })), { reply: "token_exchange_failed", code: "native_unavailable" }, { reply: { code: "busy" }, code: "native_unavailable" }, { reply: "", code: "native_unavailable" }];
  for (const c of codes) {
    it(`a wait that fails with ${JSON.stringify(c.reply)} becomes "${c.code}"`, async () => {
      const env = shell(() => {
        throw new CommandError(c.reply);
      });
      const error = await google.nativeGoogleSignIn({ clientId: CLIENT }).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(google.GoogleOAuthError);
      expect((error as { code: string }).code).toBe(c.code);
      expect((error as Error).message).toBe("Google authentication could not be completed.");
      expect(googleCalls(env).filter((x) => x.command === CANCEL)).toHaveLength(1);
    });
  }

  const limits = [
    { name: "16,384 characters", result: { clientId: CLIENT, idToken: "a".repeat(16_384) }, ok: true },
    { name: "16,385 characters", result: { clientId: CLIENT, idToken: "a".repeat(16_385) }, ok: false },
    { name: "a space inside", result: { clientId: CLIENT, idToken: "abc def" }, ok: false },
    { name: "a line break at the end", result: { clientId: CLIENT, idToken: "abc\n" }, ok: false },
    { name: "a tab", result: { clientId: CLIENT, idToken: "a\tb" }, ok: false },
    { name: "empty", result: { clientId: CLIENT, idToken: "" }, ok: false },
    { name: "not a text", result: { clientId: CLIENT, idToken: 42 }, ok: false },
    { name: "another client", result: { clientId: "other", idToken: "t" }, ok: false },
    { name: "no object", result: "t", ok: false },
    { name: "null", result: null, ok: false },
  ];
  for (const c of limits) {
    it(`an ID token result with ${c.name} is ${c.ok ? "accepted" : "refused as provider_invalid"}`, async () => {
      const env = shell(() => c.result);
      const outcome = await google.nativeGoogleSignIn({ clientId: CLIENT }).catch((e: unknown) => e);
      if (c.ok) expect(outcome).toEqual(c.result);
      else {
        expect((outcome as { code: string }).code).toBe("provider_invalid");
        expect(google.googleSignInErrorMessage(outcome)).toBe("Google sign-in could not be completed. Please try again.");
      }
      expect(googleCalls(env).filter((x) => x.command === CANCEL)).toHaveLength(1);
    });
  }
});

describe("Google sign-in messages", () => {
  const cases: Array<[unknown, string, string]> = [
    ["cancelled", "Google sign-in was cancelled. You can try again.", "La connexion Google a été annulée. Vous pouvez réessayer."],
    [new DOMException("aborted", "AbortError"), "Google sign-in was cancelled. You can try again.", "La connexion Google a été annulée. Vous pouvez réessayer."],
    ["timeout", "Google sign-in timed out. Please try again.", "La connexion Google a expiré. Veuillez réessayer."],
    ["email_taken_by_other_account", "If you already have a Sarvo account with this address, sign in with your usual method, then connect Google in security settings.", "Si vous avez déjà un compte Sarvo avec cette adresse, connectez-vous avec votre méthode habituelle, puis associez Google dans les paramètres de sécurité."],
    ["recent_authentication_required", "To protect your account, sign out and sign in again before retrying this action.", "Pour protéger votre compte, déconnectez-vous puis reconnectez-vous avant de réessayer cette action."],
    ["disconnect_last", "Google is your only sign-in method. Set a Sarvo password before disconnecting this account.", "Google est votre seule méthode de connexion. Définissez un mot de passe Sarvo avant de supprimer cette association."],
    [new google.GoogleAuthenticationError("unavailable"), "Google sign-in is unavailable. Use your other sign-in method.", "La connexion Google est indisponible. Utilisez votre autre méthode de connexion."],
    [new google.GoogleAuthenticationError(), "Google sign-in could not be completed. Please try again.", "Impossible de terminer la connexion Google. Veuillez réessayer."],
    [new google.GoogleOAuthError("browser_unavailable"), "Google sign-in could not be completed. Please try again.", "Impossible de terminer la connexion Google. Veuillez réessayer."],
  ];
  for (const [error, en, fr] of cases) {
    it(`${String((error as { code?: string })?.code ?? error)}`, async () => {
      expect(google.googleSignInErrorMessage(error)).toBe(en);
      await localeStore.changeLocale("fr");
      expect(google.googleSignInErrorMessage(error)).toBe(fr);
    });
  }
});

describe("Google sign-in start and completion", () => {
  const provider = { id: "google" as const, client_id: "client-123", flows: ["provider_token", "provider_redirect"] };

  it("the shell posts the ID token with the provider's client and installs the session token of the reply", async () => {
    const env = desktop(null);
    env.commands.set(START, () => null);
    env.commands.set(WAIT, () => ({ clientId: "client-123", idToken: "id-tok" }));
    env.commands.set(CANCEL, () => null);
    env.service = () => json(200, authed("tok-google"));
    let sent = false;
    const reply = await google.startGoogleSignIn(provider, "login", undefined, () => (sent = true));
    expect(sent).toBe(true);
    expect(reply?.status).toBe(200);
    const request = env.requests.at(-1)!;
    expect(request.url).toBe("http://127.0.0.1:9000/_allauth/app/v1/auth/provider/token");
    expect(JSON.parse(request.body!)).toEqual({ provider: "google", process: "login", token: { client_id: "client-123", id_token: "id-tok" } });
    expect(env.stored()).toBe("tok-google");
  });

  // Signed out in the shell: a session check (a route guard run by a link's preload) while the
  // browser step runs changes nothing, so the sign-in goes through; a sign-in really overtaken by
  // a change of the sign-in state says so.
  const overtaking = [
    {
      name: "a session check while signed out",
      during: () => authStore.checkSession(),
      signedIn: true,
    },
    {
      name: "a password sign-in that changed the sign-in state",
      during: () => authStore.login("p@s.test", "wrong"),
      signedIn: false,
    },
  ];
  for (const c of overtaking) {
    it(`the browser step spanning ${c.name}: ${c.signedIn ? "signed in" : "a message"}`, async () => {
      const env = desktop(null);
      await tokens.ensureSessionTokenLoaded();
      env.log.length = 0;
      const wait = deferred<unknown>();
      env.commands.set(START, () => null);
      env.commands.set(WAIT, () => wait.promise);
      env.commands.set(CANCEL, () => null);
      env.service = (request) => {
        const path = new URL(request.url).pathname;
        if (path.endsWith("/auth/provider/token")) return json(200, authed("tok-google"));
        if (path.endsWith("/auth/login")) return json(400, { status: 400, errors: [{ code: "email_password_mismatch" }] });
        return json(401, { status: 401, data: anonymousData, meta: { is_authenticated: false } });
      };
      const revision = context.authSnapshot().revision;
      const signIn = google.startGoogleSignIn(provider, "login");
      const outcome = signIn.then(
        (reply) => ({ reply, failure: null as unknown }),
        (failure: unknown) => ({ reply: null, failure }),
      );
      await vi.waitFor(() => expect(env.calls.some((call) => call.command === WAIT)).toBe(true));
      await c.during();
      if (c.signedIn) {
        // Nothing was revoked, stored or made stale by the check.
        expect(env.log).toEqual([]);
        expect(context.authSnapshot().revision).toBe(revision);
      }
      wait.resolve({ clientId: "client-123", idToken: "id-tok" });
      const { reply, failure } = await outcome;
      if (c.signedIn) {
        expect(failure).toBeNull();
        expect(reply?.status).toBe(200);
        expect(env.stored()).toBe("tok-google");
        return;
      }
      expect(failure).toBeInstanceOf(google.GoogleAuthenticationError);
      expect(context.isStaleAuthError(failure)).toBe(false);
      expect(google.googleSignInErrorMessage(failure)).toBe("Google sign-in could not be completed. Please try again.");
      expect(env.requests.some((r) => r.url.endsWith("/auth/provider/token"))).toBe(false);
    });
  }

  const refusals = [
    { name: "another provider", provider: { ...provider, id: "apple" }, code: "unavailable" },
    { name: "no provider", provider: null, code: "unavailable" },
    { name: "no client id in the shell", provider: { ...provider, client_id: "" }, code: "unavailable" },
  ];
  for (const c of refusals) {
    it(`refuses ${c.name}`, async () => {
      desktop(null);
      await expect(google.startGoogleSignIn(c.provider as never, "login")).rejects.toMatchObject({ code: c.code });
    });
  }

  it("loadGoogleProvider takes the first google entry with the mode's flow (and a client id in the shell)", async () => {
    const env = desktop(null);
    const providers = [
      { id: "google", client_id: "", flows: ["provider_token"] },
      { id: "google", client_id: "redirect-only", flows: ["provider_redirect"] },
      { id: "google", client_id: "c-ok", flows: ["provider_token"] },
    ];
    env.service = () => json(200, { status: 200, data: { socialaccount: { providers } } });
    expect((await google.loadGoogleProvider())?.client_id).toBe("c-ok");
    env.service = () => json(500, {});
    await expect(google.loadGoogleProvider()).rejects.toMatchObject({ code: "unavailable" });
    vi.unstubAllGlobals();
    delete window.__SARVO_SHELL__;
    const browser = installFakes({ desktop: false });
    browser.service = () => json(200, { status: 200, data: { socialaccount: { providers } } });
    expect((await google.loadGoogleProvider())?.client_id).toBe("redirect-only");
  });

  const completions = [
    { name: "a pending second factor", status: 401, body: { status: 401, data: { flows: [{ id: "mfa_authenticate", is_pending: true }] }, meta: { is_authenticated: false } }, to: "/auth/mfa" },
    { name: "a pending e-mail verification", status: 401, body: { status: 401, data: { flows: [{ id: "verify_email", is_pending: true }] }, meta: { is_authenticated: false } }, to: "/auth/verify-email" },
    { name: "a pending provider sign-up", status: 401, body: { status: 401, data: { flows: [{ id: "provider_signup", is_pending: true }] }, meta: { is_authenticated: false } }, to: "/auth/provider/signup" },
  ];
  for (const c of completions) {
    it(`completion with ${c.name} leads to ${c.to}`, async () => {
      installFakes({ desktop: false });
      await google.completeProviderAuthentication({ status: c.status, json: async <T>() => c.body as T }, new URL("https://a.test/auth/login"));
      expect(navigation.navigate).toHaveBeenCalledWith(c.to);
    });
  }

  it("completion refuses an administration return, raises the service's error code, and a reply leading nowhere", async () => {
    installFakes({ desktop: false });
    const reply = (body: unknown, status = 400) => ({ status, json: async <T>() => body as T });
    await expect(google.completeProviderAuthentication(reply(authed(), 200), new URL("https://a.test/auth/login?returnTo=usage"))).rejects.toMatchObject({
      code: "unavailable",
    });
    await expect(google.completeProviderAuthentication(reply({ status: 400, errors: [{ code: "email_taken" }] }), new URL("https://a.test/auth/login"))).rejects.toMatchObject({
      code: "email_taken",
    });
    await expect(google.completeProviderAuthentication(reply({ status: 401, data: anonymousData }, 401), new URL("https://a.test/auth/login"))).rejects.toMatchObject({
      code: "failed",
    });
  });
});
