// Where the interface sends its requests.

import { appConfig, buildSettings } from "$lib/config/app-config";
import { isDesktopShell } from "$lib/native/bridge";

/** The service's origin in the desktop shell; the empty text in a browser (same origin). */
export function serviceOrigin(): string {
  return isDesktopShell() ? buildSettings.serviceOrigin.replace(/\/+$/, "") : "";
}

/** Origin of the service's WebSocket endpoint. */
export function serviceSocketOrigin(): string {
  if (isDesktopShell()) return serviceOrigin().replace(/^http(s?):/, "ws$1:");
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}`;
}

/** Base of every application API path. */
export function apiBaseOrigin(): string {
  if (isDesktopShell()) return serviceOrigin();
  const origin = window.location.origin === "null" ? "http://localhost" : window.location.origin;
  return origin.replace(/\/$/, "");
}

/** The service's CSRF cookie, or the empty text. */
export function csrfToken(): string {
  try {
    const match = document.cookie.match(/csrftoken=([^;]+)/);
    return match ? match[1] : "";
  } catch {
    return "";
  }
}

export const desktopVersion: string = appConfig.version;
