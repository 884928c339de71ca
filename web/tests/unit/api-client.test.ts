import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakes, json, type FakeEnvironment } from "./fake-shell";

vi.mock("$lib/navigation", () => ({
  navigate: vi.fn(async () => undefined),
  loadPage: vi.fn(),
  currentUrl: vi.fn(() => new URL(window.location.href)),
}));
vi.mock("$lib/crash/report", () => ({
  reportMessage: vi.fn(),
  reportError: vi.fn(),
}));

const navigation = await import("$lib/navigation");
const report = await import("$lib/crash/report");
const { createApiClient, emptyErrorReply, REDIRECT_REFUSED } = await import("$lib/api/client");
const context = await import("$lib/auth/context");
const tokens = await import("$lib/auth/session-token");
const pipeline = await import("$lib/auth/pipeline");
const activity = await import("$lib/capture/activity");
const expiry = await import("$lib/auth/expiry.svelte");

function desktopFakes(storedToken: string | null): FakeEnvironment {
  const env = installFakes({ desktop: true });
  let stored = storedToken;
  env.commands.set("plugin:session-store|session_credentials_load", () => stored);
  env.commands.set("plugin:session-store|session_credentials_store", (args) => {
    stored = (args as { token: string | null }).token;
    return null;
  });
  env.commands.set("recording_native_sync_clear", () => ({ configured: false }));
  env.commands.set("audio_v3_delivery_clear", () => ({ configured: false }));
  return env;
}

beforeEach(() => {
  context.resetAuthContextForTests();
  tokens.resetSessionTokenForTests();
  pipeline.resetAuthPipelineForTests();
  vi.mocked(navigation.navigate).mockClear();
  vi.mocked(navigation.loadPage).mockClear();
  vi.mocked(report.reportMessage).mockClear();
  vi.mocked(report.reportError).mockClear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  window.history.replaceState(null, "", "/dashboard");
  expiry.sessionExpiry.pendingReload = false;
  expiry.sessionExpiry.signingOut = false;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("request headers and credentials by mode", () => {
  const cases = [
    {
      name: "shell GET before any sign-in",
      desktop: true,
      token: null,
      method: "GET" as const,
      cookie: "",
      expect: { accept: "application/json", "x-desktop-version": __SARVO_VERSION__ },
      absent: ["x-session-token", "x-csrftoken", "content-type"],
      credentials: "omit",
      redirect: "manual",
      url: "http://127.0.0.1:9000/api/accounts/me/",
    },
    {
      name: "shell PATCH with a held token and a JSON body",
      desktop: true,
      token: "tok-1",
      method: "PATCH" as const,
      cookie: "csrftoken=never-sent",
      expect: { accept: "application/json", "x-desktop-version": __SARVO_VERSION__, "x-session-token": "tok-1", "content-type": "application/json" },
      absent: ["x-csrftoken", "accept-language"],
      credentials: "omit",
      redirect: "manual",
      url: "http://127.0.0.1:9000/api/accounts/me/",
    },
    {
      name: "browser GET",
      desktop: false,
      token: null,
      method: "GET" as const,
      cookie: "csrftoken=abc",
      expect: { accept: "application/json" },
      absent: ["x-csrftoken", "x-desktop-version", "x-session-token"],
      credentials: "same-origin",
      redirect: "follow",
      url: `${window.location.origin}/api/accounts/me/`,
    },
    {
      name: "browser PATCH carries the CSRF cookie's value",
      desktop: false,
      token: null,
      method: "PATCH" as const,
      cookie: "csrftoken=abc",
      expect: { accept: "application/json", "x-csrftoken": "abc", "content-type": "application/json" },
      absent: ["x-desktop-version", "x-session-token"],
      credentials: "same-origin",
      redirect: "follow",
      url: `${window.location.origin}/api/accounts/me/`,
    },
    {
      name: "browser PATCH without the cookie sends an empty CSRF header",
      desktop: false,
      token: null,
      method: "PATCH" as const,
      cookie: "",
      expect: { "x-csrftoken": "" },
      absent: ["x-session-token"],
      credentials: "same-origin",
      redirect: "follow",
      url: `${window.location.origin}/api/accounts/me/`,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const env = c.desktop ? desktopFakes(c.token) : installFakes({ desktop: false });
      if (c.cookie) document.cookie = `${c.cookie}; path=/`;
      env.service = () => json(200, { ok: true });
      const client = createApiClient();
      const result =
        c.method === "GET"
          ? await client.GET("/api/accounts/me/")
          : await client.PATCH("/api/accounts/me/", { body: { language: "fr" } });
      expect(result.data).toEqual({ ok: true });
      const sent = env.requests.at(-1)!;
      expect(sent.url).toBe(c.url);
      for (const [name, value] of Object.entries(c.expect)) expect(sent.headers[name], name).toBe(value);
      for (const name of c.absent) expect(sent.headers[name], name).toBeUndefined();
      expect(sent.credentials).toBe(c.credentials);
      expect(sent.redirect).toBe(c.redirect);
      // The HTTP cache keys replies by URL alone: a reply to another session must never come back.
      expect(sent.cache).toBe("no-store");
    });
  }

  it("fills path templates and serialises queries", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => json(200, []);
    const client = createApiClient();
    await client.GET("/api/patients/{uuid}/", {
      params: { path: { uuid: "a b/c" }, query: { page: 2, search: "Dupont & fils", empty: null, tags: ["x", "y"], none: [] } },
    });
    expect(env.requests[0].url).toBe(
      `${window.location.origin}/api/patients/a%20b%2Fc/?page=2&search=Dupont%20%26%20fils&tags=x&tags=y`,
    );
  });

  it("a request whose sign-in state changed while it waited fails as stale", async () => {
    const env = desktopFakes(null);
    let release!: () => void;
    env.commands.set("plugin:session-store|session_credentials_load", () => new Promise((r) => (release = () => r(null))));
    const client = createApiClient();
    const pending = client.GET("/api/accounts/me/");
    await flush();
    void tokens.clearSessionToken();
    release();
    await expect(pending).rejects.toBeInstanceOf(context.StaleAuthOperationError);
    expect(env.requests).toHaveLength(0);
  });
});

describe("hooks", () => {
  it("run requests in registration order and replies and failures in reverse order", async () => {
    const env = installFakes({ desktop: false });
    const order: string[] = [];
    const hook = (name: string) => ({
      onRequest: () => void order.push(`${name}:request`),
      onResponse: () => void order.push(`${name}:response`),
      onError: () => void order.push(`${name}:error`),
    });
    const client = createApiClient({ bare: true });
    client.use(hook("request"), hook("reporting"), hook("navigation"));
    env.service = () => json(200, {});
    await client.GET("/api/notices/");
    expect(order).toEqual([
      "request:request",
      "reporting:request",
      "navigation:request",
      "navigation:response",
      "reporting:response",
      "request:response",
    ]);
    order.length = 0;
    env.service = () => Promise.reject(new TypeError("Failed to fetch"));
    await expect(client.GET("/api/notices/")).rejects.toThrow("Failed to fetch");
    expect(order).toEqual([
      "request:request",
      "reporting:request",
      "navigation:request",
      "navigation:error",
      "reporting:error",
      "request:error",
    ]);
  });
});

describe("reply decoding", () => {
  const cases: Array<{ name: string; response: () => Response; method?: "GET" | "HEAD" | "DELETE"; parseAs?: "text" | "blob"; data: unknown; error: unknown }> = [
    { name: "204 to a DELETE", method: "DELETE", response: () => new Response(null, { status: 204 }), data: undefined, error: undefined },
    { name: "Content-Length 0", response: () => new Response("", { status: 200, headers: { "Content-Length": "0" } }), data: undefined, error: undefined },
    { name: "empty body without length", response: () => new Response("", { status: 200 }), data: undefined, error: undefined },
    { name: "JSON body", response: () => json(200, { a: 1 }), data: { a: 1 }, error: undefined },
    { name: "text on request", parseAs: "text", response: () => new Response("plain", { status: 200 }), data: "plain", error: undefined },
    { name: "JSON error body", response: () => json(404, { code: "not_found" }), data: undefined, error: { code: "not_found" } },
    { name: "text error body", response: () => new Response("Bad gateway", { status: 502 }), data: undefined, error: "Bad gateway" },
    // A refusal without a body is still a refusal: a failed save never reads as success.
    { name: "error with Content-Length 0", response: () => new Response("", { status: 500, headers: { "Content-Length": "0" } }), data: undefined, error: emptyErrorReply(500) },
    { name: "error with an empty body", response: () => new Response("", { status: 400 }), data: undefined, error: emptyErrorReply(400) },
    { name: "error with white space only", response: () => new Response(" \n", { status: 409 }), data: undefined, error: emptyErrorReply(409) },
    { name: "error body null", response: () => new Response("null", { status: 503 }), data: undefined, error: emptyErrorReply(503) },
    { name: "DELETE refused without a body", method: "DELETE", response: () => new Response(null, { status: 404 }), data: undefined, error: emptyErrorReply(404) },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = installFakes({ desktop: false });
      env.service = c.response;
      const client = createApiClient({ bare: true });
      const options = c.parseAs ? { parseAs: c.parseAs } : undefined;
      const result =
        c.method === "DELETE"
          ? await client.DELETE("/api/patients/{uuid}/", { params: { path: { uuid: "p1" } } })
          : await client.GET("/api/notices/", options);
      expect(result.data).toEqual(c.data);
      expect(result.error).toEqual(c.error);
      expect(result.response).toBeInstanceOf(Response);
    });
  }

  it("blob replies stay binary", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => new Response(new Uint8Array([1, 2, 3]), { status: 200, headers: { "Content-Type": "application/pdf" } });
    const result = await createApiClient({ bare: true }).GET("/api/record-exports/{uuid}/download/", {
      params: { path: { uuid: "e1" } },
      parseAs: "blob",
    });
    expect(result.data).toBeInstanceOf(Blob);
    expect((result.data as Blob).size).toBe(3);
  });

  it("the shell never follows a redirect with the token", async () => {
    const env = desktopFakes("tok-1");
    env.service = () => {
      const response = new Response(null, { status: 200 });
      Object.defineProperty(response, "type", { value: "opaqueredirect" });
      Object.defineProperty(response, "status", { value: 0 });
      Object.defineProperty(response, "ok", { value: false });
      return response;
    };
    const result = await createApiClient().GET("/api/accounts/me/");
    expect(env.requests[0].redirect).toBe("manual");
    expect(result.data).toBeUndefined();
    expect(result.error).toEqual(REDIRECT_REFUSED);
  });
});

describe("error routing", () => {
  const gating = [
    { code: "profile_setup_required", route: "/profile-setup" },
    { code: "mfa_setup_required", route: "/auth/mfa-setup" },
    { code: "legal_acceptance_required", route: "/legal-review" },
    { code: "market_unavailable", route: "/settings/practice-context?reason=market-unavailable" },
  ];
  for (const mode of ["shell", "browser"] as const) {
    for (const g of gating) {
      it(`403 ${g.code} (${mode}) goes to ${g.route} and is not reported`, async () => {
        const env = mode === "shell" ? desktopFakes("tok") : installFakes({ desktop: false });
        env.service = () => json(403, { code: g.code, message: "Gate." });
        const result = await createApiClient().GET("/api/v3/sessions/");
        expect(result.error).toEqual({ code: g.code, message: "Gate." });
        expect(navigation.navigate).toHaveBeenCalledWith(g.route);
        expect(report.reportMessage).not.toHaveBeenCalled();
      });
    }
  }

  it("403 mfa_setup_required keeps the operator area to return to", async () => {
    const env = installFakes({ desktop: false });
    window.history.replaceState(null, "", "/auth/login?returnTo=usage");
    env.service = () => json(403, { code: "mfa_setup_required" });
    await createApiClient().GET("/api/v3/sessions/");
    expect(navigation.navigate).toHaveBeenCalledWith("/auth/mfa-setup?returnTo=usage");
  });

  it("403 with another code only returns the error, reported as a warning", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => json(403, { code: "forbidden" }, { "X-Request-Id": "req-7" });
    const result = await createApiClient().GET("/api/v3/sessions/");
    expect(result.error).toEqual({ code: "forbidden" });
    expect(navigation.navigate).not.toHaveBeenCalled();
    expect(report.reportMessage).toHaveBeenCalledWith("API 403 /api/v3/sessions/", {
      level: "warning",
      tags: { request_id: "req-7", code: "forbidden" },
      extra: { method: "GET", path: "/api/v3/sessions/", status: 403, code: "forbidden", request_id: "req-7" },
    });
  });

  const reporting = [
    { status: 503, level: "error" },
    { status: 500, level: "error" },
    { status: 404, level: "warning" },
    { status: 400, level: "warning" },
  ];
  for (const r of reporting) {
    it(`${r.status} is reported at level ${r.level} with the path template`, async () => {
      const env = installFakes({ desktop: false });
      env.service = () => json(r.status, {});
      await createApiClient().GET("/api/patients/{uuid}/", { params: { path: { uuid: "secret-uuid" } } });
      expect(report.reportMessage).toHaveBeenCalledWith(
        `API ${r.status} /api/patients/{uuid}/`,
        expect.objectContaining({ level: r.level, tags: { request_id: "unknown", code: "unknown" } }),
      );
    });
  }

  it("a network failure is reported with a local request id and thrown", async () => {
    const env = installFakes({ desktop: false });
    const failure = new TypeError("Failed to fetch");
    env.service = () => Promise.reject(failure);
    await expect(createApiClient().GET("/api/notices/")).rejects.toBe(failure);
    expect(report.reportError).toHaveBeenCalledWith(failure, {
      tags: { request_id: expect.stringMatching(/^local-[0-9a-f-]{36}$/) },
      extra: { method: "GET", path: "/api/notices/" },
    });
  });

  const aborts = [
    { name: "by the caller's signal", abort: true, failure: () => new DOMException("The operation was aborted.", "AbortError") },
    { name: "by the caller's signal, with its own reason", abort: true, failure: () => new Error("superseded") },
    { name: "by the page (AbortError without a signal)", abort: false, failure: () => new DOMException("Aborted", "AbortError") },
  ];
  for (const a of aborts) {
    it(`an aborted request ${a.name} is thrown but not reported`, async () => {
      const env = installFakes({ desktop: false });
      const failure = a.failure();
      const controller = new AbortController();
      env.service = () => {
        if (a.abort) controller.abort(failure);
        return Promise.reject(failure);
      };
      await expect(createApiClient().GET("/api/notices/", { signal: controller.signal })).rejects.toBe(failure);
      expect(report.reportError).not.toHaveBeenCalled();
      expect(report.reportMessage).not.toHaveBeenCalled();
      expect(console.error).not.toHaveBeenCalled();
    });
  }

  it("an error reply without a body is reported like any other", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => new Response("", { status: 500, headers: { "Content-Length": "0", "X-Request-Id": "req-9" } });
    const result = await createApiClient().PATCH("/api/v3/sessions/{uuid}/notes/", {
      params: { path: { uuid: "s1" } },
      body: { content: "notes" },
    });
    expect(result.error).toEqual(emptyErrorReply(500));
    expect(report.reportMessage).toHaveBeenCalledWith("API 500 /api/v3/sessions/{uuid}/notes/", expect.objectContaining({ level: "error" }));
  });

  it("426 with a body goes to the upgrade page and is not reported as an API error", async () => {
    const env = installFakes({ desktop: false });
    env.service = () =>
      json(426, {
        current_version: "0.5.2",
        min_supported_version: "0.6.0",
        download_page_url: "https://sarvo.example/desktop/download/",
        message: "Upgrade",
        request_id: "r-426",
      });
    const result = await createApiClient().GET("/api/notices/");
    expect(result.response.status).toBe(426);
    await flush();
    expect(navigation.navigate).toHaveBeenCalledWith("/desktop-upgrade");
    expect(report.reportMessage).toHaveBeenCalledTimes(1);
    expect(report.reportMessage).toHaveBeenCalledWith(
      "Desktop upgrade required",
      expect.objectContaining({ tags: { feature: "desktop_upgrade_required", mode: "blocking", request_id: "r-426" } }),
    );
  });

  it("426 with an unreadable body still goes to the upgrade page", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => new Response("<html>upgrade</html>", { status: 426 });
    await createApiClient().GET("/api/notices/");
    await flush();
    expect(navigation.navigate).toHaveBeenCalledWith("/desktop-upgrade");
  });

  it("401 in a browser reloads the sign-in page at once and clears nothing", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => json(401, { code: "not_authenticated" });
    await createApiClient().GET("/api/notices/");
    expect(navigation.loadPage).toHaveBeenCalledWith("/auth/login?reason=session-expired");
    expect(report.reportMessage).not.toHaveBeenCalled();
  });

  it("401 in the shell revokes, deletes the stored token and reloads the sign-in page", async () => {
    const env = desktopFakes("tok-old");
    env.service = () => json(401, { code: "not_authenticated" });
    const before = context.authSnapshot();
    await createApiClient().GET("/api/notices/");
    expect(env.calls.map((c) => c.command)).toEqual([
      "plugin:session-store|session_credentials_load",
      "recording_native_sync_clear",
      "audio_v3_delivery_clear",
      "plugin:session-store|session_credentials_store",
    ]);
    expect(env.calls.at(-1)!.args).toEqual({ apiOrigin: "http://127.0.0.1:9000", token: null });
    expect(tokens.currentSessionToken()).toBeNull();
    expect(context.authSnapshot().generation).toBe(before.generation + 1);
    expect(navigation.loadPage).toHaveBeenCalledWith("/auth/login?reason=session-expired");
  });

  it.each([false, true])("401 while the user signs out (desktop %s) is no expiry: nothing is cleared again, no sign-in page is reloaded", async (desktop) => {
    const env = desktop ? desktopFakes("tok-old") : installFakes({ desktop: false });
    env.service = () => json(401, { code: "not_authenticated" });
    await createApiClient().GET("/api/notices/");
    vi.mocked(navigation.loadPage).mockClear();
    const calls = env.calls.length;
    expiry.sessionExpiry.signingOut = true;
    await createApiClient().GET("/api/notices/");
    await flush();
    expect(navigation.loadPage).not.toHaveBeenCalled();
    expect(env.calls.slice(calls).map((c) => c.command)).not.toContain("audio_v3_delivery_clear");
  });

  describe("a 401 during a capture defers the sign-in page until the capture ended", () => {
    const cases = [
      { name: "shell, session recording", desktop: true, older: false, phase: "recording" as const },
      { name: "shell, session recording being stopped", desktop: true, older: false, phase: "stopping" as const },
      { name: "shell, older-path capture", desktop: true, older: true, phase: "idle" as const },
      { name: "browser, session recording", desktop: false, older: false, phase: "recording" as const },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const env = c.desktop ? desktopFakes("tok-old") : installFakes({ desktop: false });
        env.service = () => json(401, {});
        let phase: "idle" | "starting" | "recording" | "stopping" = c.phase;
        let older = c.older;
        const undoSession = activity.setSessionCaptureSource(() => ({ phase, sessionUuid: "s-1" }));
        const undoOlder = activity.setOlderLiveCaptureSource(() => older);
        const undoGuard = expiry.sessionExpiry.setDeferralGuard(activity.anyCaptureActive);
        try {
          const client = createApiClient();
          await client.GET("/api/notices/");
          expect(navigation.loadPage).not.toHaveBeenCalled();
          expect(expiry.sessionExpiry.pendingReload).toBe(true);
          if (c.desktop) expect(tokens.currentSessionToken()).toBeNull();
          const storesBefore = env.calls.filter((x) => x.command === "plugin:session-store|session_credentials_store").length;
          // Later 401s (the capture's own requests) neither clear again nor load the page.
          await client.GET("/api/legal/status/");
          expect(env.calls.filter((x) => x.command === "plugin:session-store|session_credentials_store")).toHaveLength(storesBefore);
          expect(navigation.loadPage).not.toHaveBeenCalled();
          // Still capturing: nothing happens.
          expiry.sessionExpiry.promotePendingReload();
          expect(navigation.loadPage).not.toHaveBeenCalled();
          phase = "idle";
          older = false;
          expiry.sessionExpiry.promotePendingReload();
          expect(navigation.loadPage).toHaveBeenCalledTimes(1);
          expect(navigation.loadPage).toHaveBeenCalledWith("/auth/login?reason=session-expired");
          expect(expiry.sessionExpiry.pendingReload).toBe(false);
        } finally {
          undoGuard();
          undoSession();
          undoOlder();
        }
      });
    }

    it("without a capture the sign-in page loads at once", async () => {
      const env = desktopFakes("tok-old");
      env.service = () => json(401, {});
      const undoGuard = expiry.sessionExpiry.setDeferralGuard(activity.anyCaptureActive);
      try {
        await createApiClient().GET("/api/notices/");
        expect(navigation.loadPage).toHaveBeenCalledTimes(1);
        expect(expiry.sessionExpiry.pendingReload).toBe(false);
      } finally {
        undoGuard();
      }
    });
  });

  it("two 401 replies together clear once and navigate once", async () => {
    const env = desktopFakes("tok-old");
    env.service = () => json(401, {});
    const client = createApiClient();
    await Promise.all([client.GET("/api/notices/"), client.GET("/api/legal/status/")]);
    expect(env.calls.filter((c) => c.command === "plugin:session-store|session_credentials_store")).toHaveLength(1);
    expect(navigation.loadPage).toHaveBeenCalledTimes(1);
  });

  it("a 401 while a sign-in is being submitted does not clear the new session", async () => {
    const env = desktopFakes(null);
    let answerLogin!: () => void;
    env.service = (request) => {
      if (request.url.endsWith("/auth/login")) {
        return new Promise((resolve) => {
          answerLogin = () =>
            resolve(json(200, { status: 200, data: { user: { id: 1 } }, meta: { is_authenticated: true, session_token: "tok-new" } }));
        });
      }
      return json(401, {});
    };
    const login = pipeline.authPost("/auth/login", { email: "a@b.c", password: "pw" });
    await flush();
    await flush();
    await createApiClient().GET("/api/notices/");
    answerLogin();
    await login;
    expect(navigation.loadPage).not.toHaveBeenCalled();
    expect(tokens.currentSessionToken()).toBe("tok-new");
    const stores = env.calls.filter((c) => c.command === "plugin:session-store|session_credentials_store");
    expect(stores.map((c) => (c.args as { token: string | null }).token)).toEqual(["tok-new"]);
  });
});

describe("origins", () => {
  it("the shell talks to the service origin, a browser to its own page", async () => {
    const { apiBaseOrigin, serviceOrigin, serviceSocketOrigin } = await import("$lib/api/origins");
    installFakes({ desktop: true });
    expect(serviceOrigin()).toBe("http://127.0.0.1:9000");
    expect(apiBaseOrigin()).toBe("http://127.0.0.1:9000");
    expect(serviceSocketOrigin()).toBe("ws://127.0.0.1:9000");
    delete window.__SARVO_SHELL__;
    expect(serviceOrigin()).toBe("");
    expect(apiBaseOrigin()).toBe(window.location.origin);
    expect(serviceSocketOrigin()).toBe(`ws://${window.location.host}`);
  });
});
