// Changing the password from the security settings, with the confirmations the service asks for.

import { isStaleAuthError } from "$lib/auth/context";
import { authPost, type AuthReplyBody, type AuthResult } from "$lib/auth/pipeline";
import type { ReauthenticationKind } from "$lib/auth/reauthentication";
import { firstErrorMessage, hasErrorCode } from "$lib/auth-flows/replies";
import { m } from "$lib/paraglide/messages";
import { confirmationNeed, isOk } from "./replies";

export interface PasswordChangeServices {
  post(path: string, body: unknown): Promise<AuthResult>;
  /** The session is read again (the account may have lost its usable password). */
  checkSession(): Promise<unknown>;
}

export const passwordChangeServices = (checkSession: () => Promise<unknown>): PasswordChangeServices => ({
  post: (path, body) => authPost(path, body),
  checkSession,
});

export class PasswordChange {
  open = $state(false);
  current = $state("");
  next = $state("");
  confirmation = $state("");
  busy = $state(false);
  error = $state<string | null>(null);
  success = $state<string | null>(null);
  reauthKind = $state<ReauthenticationKind | null>(null);
  /** The service said the account has to set its password through the reset. */
  resetRequired = $state(false);
  readonly #services: PasswordChangeServices;

  constructor(services: PasswordChangeServices) {
    this.#services = services;
  }

  start(): void {
    this.open = true;
    this.success = null;
    this.error = null;
  }

  close(): void {
    this.open = false;
    this.current = "";
    this.next = "";
    this.confirmation = "";
    this.error = null;
    this.reauthKind = null;
  }

  async submit(): Promise<void> {
    if (this.busy) return;
    this.error = null;
    this.success = null;
    if (this.next !== this.confirmation) {
      this.error = m.security_password_mismatch();
      return;
    }
    this.busy = true;
    try {
      const result = await this.#services.post("/account/password/change", { current_password: this.current, new_password: this.next });
      const body = await result.json<AuthReplyBody>();
      if (isOk(result.status)) {
        this.close();
        this.success = m.security_password_changed();
        return;
      }
      const need = confirmationNeed(result.status, body);
      if (need === "mfa") {
        this.reauthKind = "mfa";
        return;
      }
      if (need === "recent") {
        this.reauthKind = "password";
        return;
      }
      if (hasErrorCode(body, "password_reset_required")) {
        this.close();
        this.resetRequired = true;
        await this.#services.checkSession();
        return;
      }
      this.error = firstErrorMessage(body) ?? m.security_password_failed();
    } catch (failure) {
      if (isStaleAuthError(failure)) return;
      console.error("Password change failed:", failure);
      this.error = m.auth_generic_error();
    } finally {
      this.busy = false;
    }
  }

  /** The panel confirmed the identity: the change is sent again. */
  reauthenticated(): Promise<void> {
    this.reauthKind = null;
    return this.submit();
  }

  /** Cancelling the confirmation closes the form. */
  reauthenticationCancelled(): void {
    this.close();
  }
}
