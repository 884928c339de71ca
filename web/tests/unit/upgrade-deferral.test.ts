import { beforeEach, describe, expect, it, vi } from "vitest";
import { setSessionCaptureSource, type SessionCapturePhase } from "$lib/capture/activity";
import { setDictationGuardSource } from "$lib/dictation/activity";
import { installFakes, json } from "./fake-shell";

vi.mock("$lib/navigation", () => ({ navigate: vi.fn(async () => undefined), loadPage: vi.fn(), currentUrl: () => new URL(window.location.href) }));
vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));

const { load } = await import("../../src/routes/+layout");
const { desktopUpgrade } = await import("$lib/updates/upgrade.svelte");
const { upgradeDeferred } = await import("$lib/updates/deferral");
const { resetVersionFloorForTests } = await import("$lib/updates/policy");
const navigation = await import("$lib/navigation");

const SESSION = "8f0c1a2e-1111-4222-8333-444455556666";

async function navigateTo(path: string): Promise<{ redirect: string | null; status?: number }> {
  try {
    await (load as unknown as (event: { url: URL; fetch: typeof fetch }) => Promise<unknown>)({ url: new URL(`sarvo://localhost${path}`), fetch });
    return { redirect: null };
  } catch (thrown) {
    const r = thrown as { status: number; location: string };
    return { redirect: r.location, status: r.status };
  }
}

describe("the version floor during a capture or a dictation", () => {
  beforeEach(() => {
    resetVersionFloorForTests();
    desktopUpgrade.pendingRedirect = false;
    vi.mocked(navigation.navigate).mockClear();
  });

  const rows: Array<{ name: string; phase: SessionCapturePhase; dictating: boolean; path: string; redirect: string | null; pending: boolean }> = [
    { name: "nothing runs: the upgrade page", phase: "idle", dictating: false, path: "/patients", redirect: "/desktop-upgrade", pending: false },
    { name: "recording, elsewhere: back to the capture's page", phase: "recording", dictating: false, path: "/patients", redirect: `/sessions-v3/${SESSION}`, pending: true },
    { name: "stopping, on the capture's page: stays", phase: "stopping", dictating: false, path: `/sessions-v3/${SESSION}/`, redirect: null, pending: true },
    { name: "starting: back to the capture's page", phase: "starting", dictating: false, path: "/dashboard", redirect: `/sessions-v3/${SESSION}`, pending: true },
    { name: "a dictation: the page goes on", phase: "idle", dictating: true, path: "/sessions-v3/other", redirect: null, pending: true },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const env = installFakes({ desktop: true });
      env.service = () => json(200, { min_supported_version: "0.5.3", download_page_url: "https://sarvo.example/desktop/download/" });
      const undo = [
        setSessionCaptureSource(() => ({ phase: row.phase, sessionUuid: SESSION })),
        setDictationGuardSource({ active: row.dictating, cancel: () => undefined, flushNotes: async () => undefined }),
        desktopUpgrade.setDeferralGuard(upgradeDeferred),
      ];
      try {
        const result = await navigateTo(row.path);
        expect(result.redirect).toBe(row.redirect);
        if (row.redirect) expect(result.status).toBe(307);
        expect(desktopUpgrade.pendingRedirect).toBe(row.pending);
        // Nothing moves the page to the upgrade page while the work runs.
        expect(navigation.navigate).not.toHaveBeenCalled();
      } finally {
        for (const u of undo) u();
      }
    });
  }
});
