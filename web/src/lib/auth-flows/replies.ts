// Reading the authentication API's replies on the sign-up, reset and set-up pages.

import type { AuthReplyBody } from "$lib/auth/pipeline";

type ErrorEntry = { code?: string; message?: string; param?: string };

function errorsOf(body: AuthReplyBody | null | undefined): ErrorEntry[] {
  const errors = body?.errors;
  return Array.isArray(errors) ? errors.filter((e): e is ErrorEntry => e !== null && typeof e === "object") : [];
}

/** The first error message the service wrote, if any. */
export function firstErrorMessage(body: AuthReplyBody | null | undefined): string | null {
  const message = errorsOf(body).find((e) => typeof e.message === "string" && e.message !== "")?.message;
  return message ?? null;
}

/** Every error message the service wrote, joined by ". ", or null when there is none. */
export function joinedErrorMessages(body: AuthReplyBody | null | undefined): string | null {
  const messages = errorsOf(body)
    .map((e) => e.message)
    .filter((message): message is string => typeof message === "string" && message !== "");
  return messages.length ? messages.join(". ") : null;
}

export function hasErrorCode(body: AuthReplyBody | null | undefined, code: string, param?: string): boolean {
  return errorsOf(body).some((e) => e.code === code && (param === undefined || e.param === param));
}

/** A flow of the reply's data (pending or not). */
export function hasFlow(body: AuthReplyBody | null | undefined, id: string): boolean {
  const flows = body?.data?.flows;
  return Array.isArray(flows) && flows.some((flow) => flow !== null && typeof flow === "object" && flow.id === id);
}

/** The change needs a code from an authenticator already linked (or a recovery code). */
export function needsCodeConfirmation(status: number, body: AuthReplyBody | null | undefined): boolean {
  if (status === 403) return hasErrorCode(body, "mfa_reauthentication_required");
  return status === 401 && body?.meta?.is_authenticated === true && hasFlow(body, "mfa_reauthenticate");
}

/** The change needs a recent sign-in (the password again, or a new sign-in). */
export function needsRecentSignIn(status: number, body: AuthReplyBody | null | undefined): boolean {
  if (status === 403) return hasErrorCode(body, "recent_authentication_required");
  return status === 401 && body?.meta?.is_authenticated === true && hasFlow(body, "reauthenticate");
}

export function isSuccess(status: number): boolean {
  return status >= 200 && status < 300;
}
