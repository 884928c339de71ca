import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AuthSnapshot } from "$lib/auth/context";
import { ACTIVITY_INTERVAL_MS, SessionActivityReporter, type ActivityDependencies } from "$lib/session/activity";
import { compareDesktopVersions, isDesktopVersionBelow, parseDesktopVersion } from "$lib/updates/version";
import { installFakes, json } from "./fake-shell";

vi.mock("$lib/navigation", () => ({
  navigate: vi.fn(async () => undefined),
  loadPage: vi.fn(),
  currentUrl: vi.fn(() => new URL(window.location.href)),
}));
vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));

afterEach(() => vi.unstubAllGlobals());

function reporterWith(patch: Partial<ActivityDependencies> = {}) {
  let now = 1_000_000;
  let snapshot: AuthSnapshot = { revision: 1, mutationInProgress: false, generation: 0 };
  let user: string | null = "u1";
  const send = vi.fn(async () => ({ ok: true, status: 204 }));
  const deps: ActivityDependencies = {
    now: () => now,
    signedInUser: () => user,
    snapshot: () => snapshot,
    isSettled: (s) => !s.mutationInProgress,
    isCurrent: (s) => s.revision === snapshot.revision,
    online: () => true,
    captureRecording: () => false,
    visible: () => true,
    send,
    ...patch,
  };
  return {
    reporter: new SessionActivityReporter(deps),
    send,
    advance: (ms: number) => (now += ms),
    setUser: (u: string | null) => (user = u),
    setSnapshot: (s: AuthSnapshot) => (snapshot = s),
  };
}

describe("SessionActivityReporter", () => {
  it("reports at most once a minute however much the user types", async () => {
    const r = reporterWith();
    for (let i = 0; i < 30; i++) {
      await r.reporter.request();
      r.advance(3_000);
    }
    expect(r.send).toHaveBeenCalledTimes(2);
  });

  it("another signed-in user or a new session generation allows the next report at once", async () => {
    const r = reporterWith();
    await r.reporter.request();
    r.setUser("u2");
    await r.reporter.request();
    r.setSnapshot({ revision: 2, mutationInProgress: false, generation: 1 });
    await r.reporter.request();
    expect(r.send).toHaveBeenCalledTimes(3);
  });

  const skipped: Array<[string, Partial<ActivityDependencies>]> = [
    ["nobody signed in", { signedInUser: () => null }],
    ["a token change in progress", { isSettled: () => false }],
    ["offline", { online: () => false }],
  ];
  for (const [name, patch] of skipped) {
    it(`skips when ${name}`, async () => {
      const r = reporterWith(patch);
      await r.reporter.request();
      expect(r.send).not.toHaveBeenCalled();
    });
  }

  it("keeps one report in flight and stays silent for a superseded session", async () => {
    let resolve!: (v: { ok: boolean; status: number }) => void;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const r = reporterWith({ send: vi.fn(() => new Promise<{ ok: boolean; status: number }>((res) => (resolve = res))) });
    const first = r.reporter.request();
    r.advance(ACTIVITY_INTERVAL_MS * 2);
    await r.reporter.request();
    r.setSnapshot({ revision: 9, mutationInProgress: false, generation: 1 });
    resolve({ ok: false, status: 500 });
    await first;
    expect(warn).not.toHaveBeenCalled();
  });

  it("logs other failures once, without retrying", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const send = vi.fn(async () => ({ ok: false, status: 503 }));
    const r = reporterWith({ send });
    await r.reporter.request();
    expect(warn).toHaveBeenCalledWith("Session activity was not confirmed; no retry was queued.", { status: 503 });
    expect(send).toHaveBeenCalledTimes(1);
  });

  it("listens to trusted input in the capture phase, reports while recording and stops when disposed", async () => {
    vi.useFakeTimers();
    try {
      let recording = true;
      const r = reporterWith({ captureRecording: () => recording });
      const target = new EventTarget();
      r.reporter.start(target);
      target.dispatchEvent(new Event("keydown"));
      expect(r.send).not.toHaveBeenCalled();
      r.advance(ACTIVITY_INTERVAL_MS);
      await vi.advanceTimersByTimeAsync(ACTIVITY_INTERVAL_MS);
      expect(r.send).toHaveBeenCalledTimes(1);
      recording = false;
      r.advance(ACTIVITY_INTERVAL_MS);
      await vi.advanceTimersByTimeAsync(ACTIVITY_INTERVAL_MS);
      expect(r.send).toHaveBeenCalledTimes(1);
      r.reporter.dispose();
      recording = true;
      r.advance(ACTIVITY_INTERVAL_MS);
      await vi.advanceTimersByTimeAsync(ACTIVITY_INTERVAL_MS * 2);
      expect(r.send).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("desktop versions", () => {
  it("parse three plain integers only", () => {
    expect(parseDesktopVersion("0.10.0")).toEqual([0, 10, 0]);
    for (const bad of ["0.5", "v0.5.2", "0.05.2", "0.5.2-beta", " 0.5.2", ""]) {
      expect(() => parseDesktopVersion(bad)).toThrow(`Version desktop invalide (format attendu MAJOR.MINOR.PATCH) : ${bad}`);
    }
  });
  it("compare numerically per component", () => {
    expect(isDesktopVersionBelow("0.9.9", "0.10.0")).toBe(true);
    expect(isDesktopVersionBelow("0.5.2", "0.5.2")).toBe(false);
    expect(compareDesktopVersions("1.0.0", "0.99.99")).toBe(1);
  });
});

describe("version floor and upgrade redirects", () => {
  beforeEach(async () => {
    const { resetVersionFloorForTests } = await import("$lib/updates/policy");
    resetVersionFloorForTests();
  });

  const floors = [
    { min: "0.5.3", redirect: true, fetchedAgain: true },
    { min: "0.5.2", redirect: false, fetchedAgain: false },
    { min: "0.5", redirect: false, fetchedAgain: true },
    { min: "v0.6.0", redirect: false, fetchedAgain: true },
    { min: "0.06.0", redirect: false, fetchedAgain: true },
  ];
  for (const f of floors) {
    it(`a policy minimum of ${f.min}: redirect ${f.redirect}`, async () => {
      const env = installFakes({ desktop: true });
      env.service = () => json(200, { min_supported_version: f.min, download_page_url: "https://sarvo.example/desktop/download/" });
      const { versionFloorRequiresUpgrade } = await import("$lib/updates/policy");
      expect(await versionFloorRequiresUpgrade("/dashboard")).toBe(f.redirect);
      await versionFloorRequiresUpgrade("/patients");
      expect(env.requests).toHaveLength(f.fetchedAgain ? 2 : 1);
      expect(env.requests[0].url).toBe("http://127.0.0.1:9000/api/desktop/version-policy/");
      expect(env.requests[0].headers.accept).toBe("application/json");
    });
  }

  it("passes without fetching in a browser and on the upgrade page; fails open without a policy", async () => {
    const { versionFloorRequiresUpgrade } = await import("$lib/updates/policy");
    const browser = installFakes({ desktop: false });
    expect(await versionFloorRequiresUpgrade("/dashboard")).toBe(false);
    expect(browser.requests).toHaveLength(0);
    const env = installFakes({ desktop: true });
    expect(await versionFloorRequiresUpgrade("/desktop-upgrade")).toBe(false);
    expect(env.requests).toHaveLength(0);
    env.service = () => json(404, {});
    expect(await versionFloorRequiresUpgrade("/dashboard")).toBe(false);
    env.service = () => Promise.reject(new TypeError("offline"));
    expect(await versionFloorRequiresUpgrade("/dashboard")).toBe(false);
  });

  const pages = [
    { url: "https://sarvo.example/desktop/download/", expect: "https://sarvo.example/desktop/download/" },
    { url: "https://get.sarvo.example/mac", expect: "https://get.sarvo.example/mac" },
    { url: "/desktop/download/latest", expect: "https://sarvo.example/desktop/download/latest" },
    { url: "http://sarvo.example/desktop/download/", expect: "https://sarvo.example/desktop/download/" },
    { url: "https://evil.test/sarvo.example", expect: "https://sarvo.example/desktop/download/" },
    { url: "", expect: "https://sarvo.example/desktop/download/" },
  ];
  for (const p of pages) {
    it(`download page ${JSON.stringify(p.url)}`, async () => {
      const { normalizeDownloadPageUrl } = await import("$lib/updates/policy");
      expect(normalizeDownloadPageUrl(p.url)).toBe(p.expect);
    });
  }

  it("a redirect waits while a session capture runs, then is promoted", async () => {
    const navigation = await import("$lib/navigation");
    const { desktopUpgrade } = await import("$lib/updates/upgrade.svelte");
    vi.mocked(navigation.navigate).mockClear();
    let capturing = true;
    const undo = desktopUpgrade.setDeferralGuard(() => capturing);
    await desktopUpgrade.requestUpgradeRedirect({ minSupportedVersion: "0.6.0" });
    expect(desktopUpgrade.pendingRedirect).toBe(true);
    expect(navigation.navigate).not.toHaveBeenCalled();
    capturing = false;
    await desktopUpgrade.promotePendingRedirect();
    expect(desktopUpgrade.pendingRedirect).toBe(false);
    expect(navigation.navigate).toHaveBeenCalledWith("/desktop-upgrade");
    undo();
    expect(desktopUpgrade.shouldDeferRedirect()).toBe(false);
  });
});
