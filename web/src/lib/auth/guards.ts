// Route guards of the sign-in pages and of the signed-in application.

import { redirect } from "@sveltejs/kit";
import { createApiClient } from "$lib/api/client";
import type { AccountMe } from "$lib/api/paths";
import { dictationPreferences } from "$lib/dictation/preferences.svelte";
import { localeStore } from "$lib/i18n/locale.svelte";
import { isDesktopShell } from "$lib/native/bridge";
import { loadPage } from "$lib/navigation";
import { authMutationPending, authSnapshot, isStaleAuthError } from "./context";
import { adminArea, adminEntryRoute, type AccountAccess, type AdminArea } from "./navigation";
import { authStore, type AuthUser } from "./store.svelte";

type Fetch = typeof fetch;

/** The session check of a route load; a sign-in state that changed meanwhile loads the route again. */
async function checkSessionForLoad(url: URL): Promise<AuthUser | null> {
  try {
    return await authStore.checkSession();
  } catch (error) {
    if (isStaleAuthError(error)) redirect(307, url.pathname + url.search);
    throw error;
  }
}

/** Leaves for an administration area: a route of the page in the shell, the web site otherwise. */
function leaveForArea(area: AdminArea): never | void {
  if (isDesktopShell()) redirect(307, adminEntryRoute(area));
  loadPage(`/accounts/browser/${area}/`);
}

const NO_SIGNED_IN_REDIRECT = ["/auth/mfa-setup", "/auth/verify-email", "/auth/provider/", "/auth/forgot-password"];

export async function signInGuard(url: URL, fetch: Fetch): Promise<void> {
  const path = url.pathname.replace(/\/$/, "");
  if (path === "/auth/browser" && !isDesktopShell()) {
    loadPage(`/accounts/browser/${adminArea(url) ?? "internal"}/`);
    return;
  }
  const user = await checkSessionForLoad(url);
  const exempt = path === "/auth/browser" || NO_SIGNED_IN_REDIRECT.some((prefix) => path.startsWith(prefix));
  if (!exempt && user) {
    const area = adminArea(url);
    if (area) return leaveForArea(area);
    const access = await createApiClient({ fetch }).GET("/api/accounts/access/");
    if (access.data?.account_kind === "operator") return leaveForArea("internal");
    redirect(307, "/dashboard");
  }
  if (path === "/auth/register") {
    const language = url.searchParams.get("language");
    if (language === "fr" || language === "en") await localeStore.changeLocale(language);
  }
}

export interface ApplicationData {
  me: AccountMe | null;
  notices: unknown;
  legalStatus: unknown;
}

export const DEFAULT_NOTICES = { alerts: [], notifications: [] };

// The application guard's runs: the last one that passed (for which sign-in state) and how many
// are running now. A page under the application layout reads what it shows only once the guard
// has passed; when it has already passed for the sign-in state of now and is not running again,
// the page reads while its other parents load (the root layout's version floor asks the service
// at every navigation), instead of one reply after the other.
let guardRunning = 0;
let guardPassed: { revision: number } | null = null;

export async function applicationGuard(url: URL, fetch: Fetch): Promise<ApplicationData> {
  guardRunning += 1;
  try {
    const data = await runApplicationGuard(url, fetch);
    guardPassed = { revision: authSnapshot().revision };
    return data;
  } catch (error) {
    guardPassed = null;
    throw error;
  } finally {
    guardRunning -= 1;
  }
}

function guardStands(passed: { revision: number } | null): boolean {
  return passed !== null && guardRunning === 0 && passed.revision === authSnapshot().revision && !authMutationPending();
}

/**
 * A page's read under the application layout: after the guard (`parent`), or, when the guard has
 * already passed for this sign-in state and is not running again, beside the other parents.
 * When the guard ran again meanwhile for another sign-in state, the page reads once more after it.
 */
export async function readAfterApplicationGuard<T>(parent: () => Promise<unknown>, read: () => Promise<T>): Promise<T> {
  const passed = guardPassed;
  if (!guardStands(passed)) {
    await parent();
    return read();
  }
  const early = read();
  // Settled below; a guard that refuses the page throws from `parent` first.
  early.catch(() => undefined);
  await parent();
  if (guardPassed?.revision !== passed?.revision || passed?.revision !== authSnapshot().revision) return read();
  return early;
}

export function resetApplicationGuardForTests(): void {
  guardRunning = 0;
  guardPassed = null;
}

async function runApplicationGuard(url: URL, fetch: Fetch): Promise<ApplicationData> {
  const user = await checkSessionForLoad(url);
  if (!user) redirect(307, "/auth/login");
  const client = createApiClient({ fetch });
  const access = await client.GET("/api/accounts/access/");
  if (access.data?.account_kind === "operator") redirect(307, adminEntryRoute("internal"));
  const asked = localeStore.choices;
  const me = await client.GET("/api/accounts/me/");
  if (me.data && typeof me.data.language === "string") localeStore.syncFromServer(me.data.language, asked);
  dictationPreferences.hydrate(me.data);
  const [notices, legal] = await Promise.all([
    client.GET("/api/notices/").catch(() => null),
    client.GET("/api/legal/status/").catch(() => null),
  ]);
  return {
    me: me.data ?? null,
    notices: notices?.data ?? DEFAULT_NOTICES,
    legalStatus: legal?.data ?? null,
  };
}

/** Pages outside the application layout that still need a signed-in practitioner. */
export async function signedInGuard(url: URL): Promise<void> {
  const user = await checkSessionForLoad(url);
  if (!user) redirect(307, "/auth/login");
}

export interface InternalData {
  area: "security" | "usage";
  access: AccountAccess;
}

/**
 * The guard of the operator pages: a signed-in operator whose access is ready, in a browser. The
 * area is "security" for its security page and "usage" for every other page of the workspace.
 */
export async function internalGuard(url: URL, fetch: Fetch): Promise<InternalData> {
  const path = url.pathname.replace(/\/+$/, "");
  const area = path === "/internal/security" ? "security" : "usage";
  const user = await checkSessionForLoad(url);
  if (!user) redirect(307, `/auth/login?returnTo=${area}`);
  const { data } = await createApiClient({ fetch }).GET("/api/accounts/access/");
  const access = (data ?? {}) as AccountAccess;
  const entry = () => {
    if (isDesktopShell()) redirect(307, adminEntryRoute(area));
    loadPage(adminEntryRoute(area));
    // The page is leaving for the service's own pages: nothing of this route renders meanwhile.
    return new Promise<never>(() => {});
  };
  if (access.account_kind !== "operator" || isDesktopShell()) return entry();
  if (access.operator_access === "enroll_mfa") redirect(307, `/auth/mfa-setup?returnTo=${area}`);
  if (access.operator_access !== "ready") return entry();
  return { area, access };
}
