// What a refused security change asks for: a second-factor code, a recent sign-in, or a new
// session. The service says so by an error code, or by a 401 naming the confirmation flows.

import type { AuthReplyBody } from "$lib/auth/pipeline";
import { isSessionGone } from "$lib/auth/reauthentication";
import { hasErrorCode, hasFlow } from "$lib/auth-flows/replies";

export type ConfirmationNeed = "mfa" | "recent" | "gone" | null;

export function confirmationNeed(status: number, body: AuthReplyBody | null | undefined): ConfirmationNeed {
  const authenticated401 = status === 401 && body?.meta?.is_authenticated === true;
  if (hasErrorCode(body, "mfa_reauthentication_required") || (authenticated401 && hasFlow(body, "mfa_reauthenticate"))) return "mfa";
  if (isSessionGone(status, body ?? {})) return "gone";
  // A 401 that only offers the password confirmation asks for a recent sign-in as well.
  if (hasErrorCode(body, "recent_authentication_required") || (authenticated401 && hasFlow(body, "reauthenticate"))) return "recent";
  return null;
}

export function firstErrorCode(body: AuthReplyBody | null | undefined): string | null {
  const first = Array.isArray(body?.errors) ? body.errors[0] : undefined;
  return first && typeof first.code === "string" ? first.code : null;
}

export const isOk = (status: number): boolean => status >= 200 && status < 300;
