// Confirming the practitioner's identity again before a sensitive change.

import type { AuthReplyBody } from "./pipeline";

export type ReauthenticationKind = "password" | "mfa" | "login";

/** The service confirmed the identity: a fully authenticated 200 reply without pending flows. */
export function isReauthenticationConfirmed(status: number, body: AuthReplyBody): boolean {
  const data = body?.data;
  const user = data?.user as { id?: unknown } | undefined;
  return (
    status === 200 &&
    body?.status === 200 &&
    body?.meta?.is_authenticated === true &&
    !!user &&
    typeof user.id === "number" &&
    Array.isArray(data?.methods) &&
    !(data && "flows" in data && data.flows !== undefined)
  );
}

/** The session is gone: 410, or 401 with the service saying nobody is signed in. */
export function isSessionGone(status: number, body: AuthReplyBody): boolean {
  return status === 410 || (status === 401 && body?.meta?.is_authenticated === false);
}

/** A password confirmation needs a usable password; without one the practitioner signs in again. */
export function effectiveReauthenticationKind(kind: ReauthenticationKind, user: { [key: string]: unknown } | null): ReauthenticationKind {
  if (kind === "password" && user && user.has_usable_password === false) return "login";
  return kind;
}
