// Navigation around sign-in: the administration areas and the return after sign-in.

import { apiClient } from "$lib/api/client";
import { csrfToken, serviceOrigin } from "$lib/api/origins";
import { buildSettings } from "$lib/config/app-config";
import { isDesktopShell } from "$lib/native/bridge";
import { currentUrl, loadPage, navigate } from "$lib/navigation";
import { assertAuthSettled, authSnapshot } from "./context";

export const ADMIN_AREAS = ["internal", "commercial", "usage", "security", "admin", "editorial"] as const;
export type AdminArea = (typeof ADMIN_AREAS)[number];

function isAdminArea(value: unknown): value is AdminArea {
  return typeof value === "string" && (ADMIN_AREAS as readonly string[]).includes(value);
}

export function adminArea(url: URL): AdminArea | null {
  const value = url.searchParams.get("returnTo");
  return isAdminArea(value) ? value : null;
}

/** Appends the `returnTo` area of the address (or of the operator page being shown) to a path. */
export function withReturnTo(path: string, url: URL = currentUrl()): string {
  let area: AdminArea | null = adminArea(url);
  if (!area) {
    const current = url.pathname.replace(/\/$/, "");
    if (current === "/internal/usage") area = "usage";
    else if (current === "/internal/security") area = "security";
  }
  if (!area) return path;
  return `${path}${path.includes("?") ? "&" : "?"}returnTo=${area}`;
}

export function adminEntryRoute(area: AdminArea): string {
  return isDesktopShell() ? `/auth/browser?returnTo=${area}` : `/accounts/browser/${area}/`;
}

export async function openAdminArea(area: AdminArea): Promise<void> {
  if (isDesktopShell()) await navigate(adminEntryRoute(area));
  else loadPage(`/accounts/browser/${area}/`);
}

function onServiceDomain(host: string): boolean {
  const domain = buildSettings.serviceDomain.toLowerCase();
  const lower = host.toLowerCase();
  return lower === domain || lower.endsWith(`.${domain}`);
}

/** The administration page of an area on the service's web site. */
export function adminBrowserUrl(area: AdminArea): string {
  const origin = isDesktopShell() ? serviceOrigin() : window.location.origin;
  if (!origin || origin === "null") throw new Error("The administration browser origin is not configured.");
  const url = new URL(`/accounts/browser/${area}/`, origin);
  const allowed =
    url.username === "" &&
    url.password === "" &&
    ((url.protocol === "https:" && onServiceDomain(url.hostname)) ||
      (!isDesktopShell() &&
        url.protocol === "http:" &&
        (url.hostname === "localhost" || url.hostname === "127.0.0.1") &&
        url.port === "5173"));
  if (!allowed) throw new Error("The administration browser origin is not allowed.");
  return url.href;
}

export interface AccountAccess {
  account_kind?: string;
  language?: string;
  [key: string]: unknown;
}

function serverMessage(error: unknown): string | null {
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") return error.message;
  return null;
}

export async function navigateAfterSignIn(url: URL = currentUrl()): Promise<void> {
  assertAuthSettled(authSnapshot());
  const area = adminArea(url);
  if (area) return openAdminArea(area);
  const { localeStore } = await import("$lib/i18n/locale.svelte");
  const asked = localeStore.choices;
  const { data, error } = await apiClient.GET("/api/accounts/access/");
  if (!data) throw new Error(serverMessage(error) ?? "Account access unavailable");
  if (typeof data.language === "string") localeStore.syncFromServer(data.language, asked);
  if (data.account_kind === "operator") return openAdminArea("internal");
  await navigate("/dashboard");
}

function throwIfAborted(signal: AbortSignal | undefined): void {
  signal?.throwIfAborted();
}

/** After a sign-up: like after a sign-in, and a browser reports the completed sign-up to the site. */
export async function navigateAfterSignUp(url: URL = currentUrl(), signal?: AbortSignal): Promise<void> {
  assertAuthSettled(authSnapshot());
  throwIfAborted(signal);
  const area = adminArea(url);
  if (area) return openAdminArea(area);
  const { localeStore } = await import("$lib/i18n/locale.svelte");
  const asked = localeStore.choices;
  const { data, error } = await apiClient.GET("/api/accounts/access/", { signal });
  throwIfAborted(signal);
  if (!data) throw new Error(serverMessage(error) ?? "Account access unavailable");
  if (typeof data.language === "string") localeStore.syncFromServer(data.language, asked);
  throwIfAborted(signal);
  if (data.account_kind === "operator") return openAdminArea("internal");
  if (isDesktopShell()) return navigate("/dashboard");
  const csrf = csrfToken();
  if (!csrf) {
    console.warn("Signup measurement skipped: CSRF cookie is unavailable.");
    return navigate("/dashboard");
  }
  const form = document.createElement("form");
  form.method = "POST";
  form.action = "/public/signup-complete/";
  form.style.display = "none";
  const input = document.createElement("input");
  input.type = "hidden";
  input.name = "csrfmiddlewaretoken";
  input.value = csrf;
  form.appendChild(input);
  document.body.appendChild(form);
  form.submit();
}
