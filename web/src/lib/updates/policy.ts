// The service's version policy and the version floor checked at navigation.

import { serviceOrigin } from "$lib/api/origins";
import { appConfig, buildSettings } from "$lib/config/app-config";
import { reportMessage } from "$lib/crash/report";
import { isDesktopShell } from "$lib/native/bridge";
import { isDesktopVersionBelow } from "./version";

export interface VersionPolicy {
  minSupportedVersion: string;
  downloadPageUrl: string;
}

export const VERSION_POLICY_PATH = "/api/desktop/version-policy/";
export const VERSION_POLICY_TIMEOUT_MS = 2_500;

export function defaultDownloadPageUrl(): string {
  return buildSettings.downloadPageUrl;
}

function onServiceDomain(host: string): boolean {
  const domain = buildSettings.serviceDomain.toLowerCase();
  const lower = host.toLowerCase();
  return lower === domain || lower.endsWith(`.${domain}`);
}

/** Accepts only https addresses on the service's domain; anything else gives the default page. */
export function normalizeDownloadPageUrl(url: string | null | undefined): string {
  const fallback = defaultDownloadPageUrl();
  if (url) {
    try {
      const parsed = new URL(url, fallback);
      if (parsed.protocol === "https:" && onServiceDomain(parsed.hostname) && !parsed.username && !parsed.password) {
        return parsed.href;
      }
    } catch {
      /* reported below */
    }
  }
  reportMessage(`Invalid desktop download page URL: ${url || "<empty>"}`, {
    level: "warning",
    tags: { feature: "desktop_upgrade_required", action: "normalize_download_page_url" },
  });
  return fallback;
}

/** GET the policy with its own time limit; null for anything but a 2xx reply with both texts. */
export async function fetchVersionPolicy(fetchImpl: typeof fetch = fetch): Promise<VersionPolicy | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), VERSION_POLICY_TIMEOUT_MS);
  try {
    const response = await fetchImpl(`${serviceOrigin()}${VERSION_POLICY_PATH}`, {
      headers: { Accept: "application/json" },
      signal: controller.signal,
      credentials: isDesktopShell() ? "omit" : "same-origin",
    });
    if (!response.ok) return null;
    const body: unknown = await response.json();
    if (!body || typeof body !== "object") return null;
    const { min_supported_version: min, download_page_url: page } = body as Record<string, unknown>;
    if (typeof min !== "string" || typeof page !== "string") return null;
    return { minSupportedVersion: min, downloadPageUrl: page };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

let floorPassed = false;

/**
 * The version floor at navigation: the policy when the program is below it (the navigation must
 * go to "/desktop-upgrade"), else null.
 */
export async function versionFloorBelow(pathname: string, fetchImpl: typeof fetch = fetch): Promise<VersionPolicy | null> {
  if (!isDesktopShell() || floorPassed) return null;
  if (pathname.replace(/\/$/, "") === "/desktop-upgrade") return null;
  const policy = await fetchVersionPolicy(fetchImpl);
  if (!policy) return null;
  let below: boolean;
  try {
    below = isDesktopVersionBelow(appConfig.version, policy.minSupportedVersion);
  } catch {
    return null;
  }
  if (below) return policy;
  floorPassed = true;
  return null;
}

/** The version floor at navigation: true when the navigation must go to "/desktop-upgrade". */
export async function versionFloorRequiresUpgrade(pathname: string, fetchImpl: typeof fetch = fetch): Promise<boolean> {
  return (await versionFloorBelow(pathname, fetchImpl)) !== null;
}

export function resetVersionFloorForTests(): void {
  floorPassed = false;
}
