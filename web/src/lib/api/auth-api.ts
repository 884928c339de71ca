// Transport of the service's authentication API. Callers go through the serialized pipeline of
// $lib/auth/pipeline, never through this module directly.

import { currentSessionToken } from "$lib/auth/session-token";
import { isDesktopShell } from "$lib/native/bridge";
import { getLocale } from "$lib/paraglide/runtime";
import { csrfToken, desktopVersion, serviceOrigin } from "./origins";

export type AuthMethod = "GET" | "POST" | "DELETE";

export function authApiPrefix(): string {
  return isDesktopShell() ? `${serviceOrigin()}/_allauth/app/v1` : "/_allauth/browser/v1";
}

export interface AuthFetchOptions {
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  fetch?: typeof fetch;
}

/** The headers, credentials and body of one authentication request, by mode. */
export function authRequestInit(method: AuthMethod, options: AuthFetchOptions = {}): RequestInit {
  const headers = new Headers();
  const hasBody = method === "POST" || (method === "DELETE" && options.body !== undefined);
  // A reply belongs to the session that asked: never answer from the HTTP cache (the key of a
  // cached reply is its URL, not the token that was sent).
  const init: RequestInit = { method, headers, signal: options.signal, cache: "no-store" };
  if (isDesktopShell()) {
    headers.set("Accept", "application/json");
    headers.set("Content-Type", "application/json");
    headers.set("X-Desktop-Version", desktopVersion);
    headers.set("Accept-Language", getLocale());
    const token = currentSessionToken();
    if (token) headers.set("X-Session-Token", token);
    init.credentials = "omit";
    // The token never follows a redirect to wherever it points.
    init.redirect = "manual";
  } else {
    headers.set("Accept", "application/json");
    headers.set("Accept-Language", getLocale());
    if (method !== "GET") headers.set("X-CSRFToken", csrfToken());
    if (hasBody) headers.set("Content-Type", "application/json");
    init.credentials = "same-origin";
  }
  for (const [name, value] of Object.entries(options.headers ?? {})) headers.set(name, value);
  if (hasBody) init.body = JSON.stringify(options.body ?? {});
  return init;
}

export function authFetch(method: AuthMethod, path: string, options: AuthFetchOptions = {}): Promise<Response> {
  const fetchImpl = options.fetch ?? globalThis.fetch;
  return fetchImpl(authApiPrefix() + path, authRequestInit(method, options));
}

/** Every reply is JSON, except a 204 reply, which counts as an empty object. */
export async function readAuthBody(response: Response): Promise<unknown> {
  if (response.status === 204) return {};
  const text = await response.text();
  if (text === "") return {};
  return JSON.parse(text);
}
