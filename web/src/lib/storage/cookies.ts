import { isDesktopShell } from "$lib/native/bridge";

function escapeName(name: string): string {
  return name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** The cookie's value (URI-decoded), or null when it is absent or unreadable. */
export function readCookie(name: string): string | null {
  try {
    const match = document.cookie.match(new RegExp(`(?:^|;\\s*)${escapeName(name)}=([^;]*)`));
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch {
      return match[1];
    }
  } catch {
    return null;
  }
}

function cookieText(name: string, value: string, maxAgeSeconds: number): string {
  let text = `${name}=${encodeURIComponent(value)}; path=/; max-age=${maxAgeSeconds}; SameSite=Lax`;
  if (window.location.protocol === "https:") text += "; Secure";
  return text;
}

/** Writes a preference cookie; the desktop shell keeps no preference cookies. */
export function writeCookie(name: string, value: string, maxAgeSeconds: number): void {
  if (isDesktopShell()) return;
  document.cookie = cookieText(name, value, maxAgeSeconds);
}

/** Writes a cookie in the shell too (the side-bar state is the one cookie the shell keeps). */
export function writeCookieEverywhere(name: string, value: string, maxAgeSeconds: number): void {
  document.cookie = cookieText(name, value, maxAgeSeconds);
}
