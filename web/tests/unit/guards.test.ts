import { isRedirect } from "@sveltejs/kit";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakes, json, type FakeEnvironment } from "./fake-shell";

vi.mock("$lib/navigation", () => ({
  navigate: vi.fn(async () => undefined),
  loadPage: vi.fn(),
  currentUrl: vi.fn(() => new URL(window.location.href)),
}));
vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));

const navigation = await import("$lib/navigation");
const context = await import("$lib/auth/context");
const tokens = await import("$lib/auth/session-token");
const pipeline = await import("$lib/auth/pipeline");
const { authStore } = await import("$lib/auth/store.svelte");
const { applicationGuard, internalGuard, readAfterApplicationGuard, resetApplicationGuardForTests, signInGuard, DEFAULT_NOTICES } =
  await import("$lib/auth/guards");
const { localeStore } = await import("$lib/i18n/locale.svelte");

interface Account {
  signedIn: boolean;
  kind?: string;
  language?: string;
  noticesFail?: boolean;
  operatorAccess?: string;
}

function service(env: FakeEnvironment, account: Account) {
  env.service = (request) => {
    const path = new URL(request.url, "http://x").pathname;
    if (path.endsWith("/auth/session")) {
      return account.signedIn
        ? json(200, { status: 200, data: { user: { id: 3 } }, meta: { is_authenticated: true } })
        : json(401, { status: 401, data: { flows: [{ id: "login" }] }, meta: { is_authenticated: false } });
    }
    if (path === "/api/accounts/access/") {
      return json(200, { account_kind: account.kind ?? "practitioner", language: account.language ?? "en", operator_access: account.operatorAccess ?? "none" });
    }
    if (path === "/api/accounts/me/") return json(200, { first_name: "Ana", language: account.language ?? "en" });
    if (path === "/api/notices/") return account.noticesFail ? Promise.reject(new TypeError("offline")) : json(200, { alerts: [1] });
    if (path === "/api/legal/status/") return json(200, { requires_review: false });
    return json(404, {});
  };
}

function desktop(): FakeEnvironment {
  const env = installFakes({ desktop: true });
  env.commands.set("plugin:session-store|session_credentials_load", () => "tok");
  return env;
}

async function outcome(run: () => Promise<unknown>): Promise<{ redirect?: string; value?: unknown }> {
  try {
    return { value: await run() };
  } catch (error) {
    if (isRedirect(error)) return { redirect: error.location };
    throw error;
  }
}

beforeEach(async () => {
  context.resetAuthContextForTests();
  resetApplicationGuardForTests();
  tokens.resetSessionTokenForTests();
  pipeline.resetAuthPipelineForTests();
  authStore.user = null;
  vi.mocked(navigation.loadPage).mockClear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  await localeStore.changeLocale("en");
});
afterEach(() => vi.unstubAllGlobals());

describe("application guard", () => {
  const cases: Array<{ name: string; desktop: boolean; account: Account; redirect?: string }> = [
    { name: "nobody signed in goes to sign-in", desktop: false, account: { signedIn: false }, redirect: "/auth/login" },
    { name: "an operator goes to the operator area (shell)", desktop: true, account: { signedIn: true, kind: "operator" }, redirect: "/auth/browser?returnTo=internal" },
    { name: "an operator goes to the operator area (browser)", desktop: false, account: { signedIn: true, kind: "operator" }, redirect: "/accounts/browser/internal/" },
    { name: "a practitioner gets the layout's data", desktop: true, account: { signedIn: true } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = c.desktop ? desktop() : installFakes({ desktop: false });
      service(env, c.account);
      const result = await outcome(() => applicationGuard(new URL("http://x/dashboard"), fetch));
      expect(result.redirect).toBe(c.redirect);
      if (!c.redirect) expect(result.value).toEqual({ me: { first_name: "Ana", language: "en" }, notices: { alerts: [1] }, legalStatus: { requires_review: false } });
    });
  }

  it("follows the account's language and keeps the notices' defaults when they fail", async () => {
    const env = installFakes({ desktop: false });
    service(env, { signedIn: true, language: "fr", noticesFail: true });
    const result = await outcome(() => applicationGuard(new URL("http://x/dashboard"), fetch));
    expect((result.value as { notices: unknown }).notices).toEqual(DEFAULT_NOTICES);
    expect(localeStore.locale).toBe("fr");
  });
});

// A page's read under the application layout, with its parents held until the test lets them go:
// the order of "parents done" and "read started" says whether the read waited for the guard.
describe("a page's read after the application guard", () => {
  function page() {
    const order: string[] = [];
    let release!: () => void;
    let refuse!: (error: unknown) => void;
    const parents = new Promise<void>((resolve, reject) => {
      release = () => {
        order.push("parents done");
        resolve();
      };
      refuse = reject;
    });
    let reads = 0;
    const read = async () => {
      reads += 1;
      order.push(`read ${reads}`);
      return `page ${reads}`;
    };
    const settle = async (run: Promise<unknown>) => {
      await new Promise((r) => setTimeout(r, 0));
      release();
      return run;
    };
    return { order, parents: () => parents, read, settle, refuse, reads: () => reads };
  }
  async function guardPasses() {
    const env = desktop();
    service(env, { signedIn: true });
    await applicationGuard(new URL("http://x/dashboard"), fetch);
  }

  const cases: Array<{ name: string; before: () => Promise<void> | void; early: boolean }> = [
    { name: "before any guard passed, the page reads after its parents", before: () => undefined, early: false },
    { name: "once the guard passed, the page reads beside its parents", before: guardPasses, early: true },
    { name: "after a failed guard, the page reads after its parents again", before: async () => {
      await guardPasses();
      const env = desktop();
      service(env, { signedIn: false });
      await outcome(() => applicationGuard(new URL("http://x/dashboard"), fetch));
    }, early: false },
    { name: "after the sign-in state changed, the page reads after its parents", before: async () => {
      await guardPasses();
      context.advanceRevision();
    }, early: false },
    { name: "while a sign-in change runs, the page reads after its parents", before: async () => {
      await guardPasses();
      context.countPendingMutation(1);
    }, early: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await c.before();
      const p = page();
      expect(await p.settle(readAfterApplicationGuard(p.parents, p.read))).toBe("page 1");
      expect(p.order).toEqual(c.early ? ["read 1", "parents done"] : ["parents done", "read 1"]);
    });
  }

  it("while the guard runs again, the page waits for it", async () => {
    await guardPasses();
    const env = desktop();
    let answer!: () => void;
    const held = new Promise<void>((resolve) => (answer = resolve));
    service(env, { signedIn: true });
    const plain = env.service;
    env.service = async (request) => {
      if (new URL(request.url, "http://x").pathname.endsWith("/auth/session")) await held;
      return plain(request);
    };
    const guard = applicationGuard(new URL("http://x/dashboard"), fetch);
    const p = page();
    const run = readAfterApplicationGuard(p.parents, p.read);
    answer();
    await guard;
    expect(await p.settle(run)).toBe("page 1");
    expect(p.order).toEqual(["parents done", "read 1"]);
  });

  it("a guard that refuses the page wins over the early read", async () => {
    await guardPasses();
    const p = page();
    const run = readAfterApplicationGuard(p.parents, p.read);
    p.refuse(new Error("redirected"));
    await expect(run).rejects.toThrow("redirected");
    expect(p.reads()).toBe(1);
  });

  it("when the sign-in state changes during the parents, the page reads again after them", async () => {
    await guardPasses();
    const p = page();
    const run = readAfterApplicationGuard(p.parents, p.read);
    context.advanceRevision();
    expect(await p.settle(run)).toBe("page 2");
    expect(p.order).toEqual(["read 1", "parents done", "read 2"]);
  });
});

describe("sign-in guard", () => {
  const cases: Array<{ name: string; desktop: boolean; url: string; account: Account; redirect?: string; loaded?: string }> = [
    { name: "a signed-in practitioner is sent to the dashboard", desktop: true, url: "/auth/login", account: { signedIn: true }, redirect: "/dashboard" },
    { name: "a signed-in operator opens the internal area", desktop: true, url: "/auth/login", account: { signedIn: true, kind: "operator" }, redirect: "/auth/browser?returnTo=internal" },
    { name: "an area in the address is opened", desktop: true, url: "/auth/login?returnTo=usage", account: { signedIn: true }, redirect: "/auth/browser?returnTo=usage" },
    { name: "the authenticator set-up stays for a signed-in user", desktop: true, url: "/auth/mfa-setup", account: { signedIn: true } },
    { name: "the provider pages stay", desktop: true, url: "/auth/provider/callback", account: { signedIn: true } },
    { name: "nobody signed in stays on sign-in", desktop: false, url: "/auth/login", account: { signedIn: false } },
    { name: "the browser hand-off loads the web site's area", desktop: false, url: "/auth/browser?returnTo=security", account: { signedIn: true }, loaded: "/accounts/browser/security/" },
    { name: "the browser hand-off without an area opens the internal one", desktop: false, url: "/auth/browser", account: { signedIn: true }, loaded: "/accounts/browser/internal/" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = c.desktop ? desktop() : installFakes({ desktop: false });
      service(env, c.account);
      const result = await outcome(() => signInGuard(new URL(`http://x${c.url}`), fetch));
      expect(result.redirect).toBe(c.redirect);
      if (c.loaded) expect(navigation.loadPage).toHaveBeenCalledWith(c.loaded);
      else expect(navigation.loadPage).not.toHaveBeenCalled();
    });
  }

  it("the registration page takes its language from the address", async () => {
    const env = installFakes({ desktop: false });
    service(env, { signedIn: false });
    await signInGuard(new URL("http://x/auth/register?language=fr"), fetch);
    expect(localeStore.locale).toBe("fr");
  });

  it("a storage failure of the session store fails the load (error page)", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:session-store|session_credentials_load", () => {
      throw new Error("locked");
    });
    service(env, { signedIn: true });
    await expect(signInGuard(new URL("http://x/auth/login"), fetch)).rejects.toBeInstanceOf(tokens.SessionCredentialStorageError);
  });
});

describe("operator pages' guard", () => {
  const operator = (operatorAccess: string): Account => ({ signedIn: true, kind: "operator", operatorAccess });
  const cases: Array<{ name: string; desktop: boolean; path: string; account: Account; redirect?: string; loaded?: string; area?: string }> = [
    { name: "nobody signed in signs in for the usage area", desktop: false, path: "/internal/usage", account: { signedIn: false }, redirect: "/auth/login?returnTo=usage" },
    { name: "nobody signed in signs in for the security area", desktop: false, path: "/internal/security", account: { signedIn: false }, redirect: "/auth/login?returnTo=security" },
    { name: "a practitioner leaves for the area's entry", desktop: false, path: "/internal/security", account: { signedIn: true }, loaded: "/accounts/browser/security/" },
    { name: "an operator in the shell goes to the entry route", desktop: true, path: "/internal/security", account: operator("ready"), redirect: "/auth/browser?returnTo=security" },
    { name: "an operator without a second factor sets one up", desktop: false, path: "/internal/security", account: operator("enroll_mfa"), redirect: "/auth/mfa-setup?returnTo=security" },
    { name: "an operator whose access is not ready leaves for the entry", desktop: false, path: "/internal/usage", account: operator("pending"), loaded: "/accounts/browser/usage/" },
    { name: "a ready operator sees the security page", desktop: false, path: "/internal/security/", account: operator("ready"), area: "security" },
    { name: "any other page of the workspace is the usage area", desktop: false, path: "/internal", account: operator("ready"), area: "usage" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const env = c.desktop ? desktop() : installFakes({ desktop: false });
      service(env, c.account);
      // A page that leaves for the service's site never finishes loading.
      const left = new Promise((resolve) => vi.mocked(navigation.loadPage).mockImplementation(() => resolve({ left: true })));
      const result = await Promise.race([outcome(() => internalGuard(new URL(`http://x${c.path}`), fetch)), left.then(() => ({ left: true }))]);
      if (c.loaded) expect(navigation.loadPage).toHaveBeenCalledWith(c.loaded);
      else expect(navigation.loadPage).not.toHaveBeenCalled();
      expect((result as { redirect?: string }).redirect).toBe(c.redirect);
      if (c.area) expect(((result as { value: { area: string } }).value).area).toBe(c.area);
    });
  }
});
