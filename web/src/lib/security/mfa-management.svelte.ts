// Two-factor authentication in the security settings: its status, and the actions on it (view
// or regenerate the recovery codes, deactivate), each confirmed by a code when the service asks.
// Every run of an action has its sequence number; a reply to an older run changes nothing.

import { isStaleAuthError } from "$lib/auth/context";
import { authDelete, authGet, authPost, type AuthReplyBody, type AuthResult } from "$lib/auth/pipeline";
import { isReauthenticationConfirmed, isSessionGone } from "$lib/auth/reauthentication";
import { codeReady } from "$lib/auth-flows/codes";
import { hasErrorCode } from "$lib/auth-flows/replies";
import { m } from "$lib/paraglide/messages";
import { confirmationNeed, isOk } from "./replies";

export type MfaStatus = "loading" | "active" | "inactive" | "failed";
export type MfaAction = "view" | "regenerate" | "deactivate";

export interface MfaServices {
  get(path: string): Promise<AuthResult>;
  post(path: string, body: unknown): Promise<AuthResult>;
  delete(path: string): Promise<AuthResult>;
}

export const mfaServices: MfaServices = {
  get: (path) => authGet(path),
  post: (path, body) => authPost(path, body),
  delete: (path) => authDelete(path),
};

const TOTP_PATH = "/account/authenticators/totp";
const CODES_PATH = "/account/authenticators/recovery-codes";

function codesOf(body: AuthReplyBody): string[] | null {
  const codes = (body?.data as { unused_codes?: unknown } | undefined)?.unused_codes;
  return Array.isArray(codes) && codes.every((code) => typeof code === "string") ? (codes as string[]) : null;
}

const failureMessage: Record<MfaAction, () => string> = {
  view: () => m.security_codes_failed(),
  regenerate: () => m.security_regenerate_failed(),
  deactivate: () => m.security_deactivate_failed(),
};

export class MfaManagement {
  status = $state<MfaStatus>("loading");
  /** The action running now. */
  running = $state<MfaAction | null>(null);
  /** The action waiting for a code. */
  confirming = $state<MfaAction | null>(null);
  code = $state("");
  verifying = $state(false);
  /** The codes shown in the dialog, once read. */
  codes = $state<string[] | null>(null);
  dialogOpen = $state(false);
  askingRegenerate = $state(false);
  askingDeactivate = $state(false);
  /** Messages of the dialog (view, regenerate) and of the page (deactivate). */
  dialogError = $state<string | null>(null);
  pageError = $state<string | null>(null);
  readonly codeReady = $derived(codeReady(this.code));

  readonly internal: boolean;
  readonly #services: MfaServices;
  #sequence = 0;

  constructor(services: MfaServices, options: { internal?: boolean } = {}) {
    this.#services = services;
    this.internal = options.internal ?? false;
  }

  async loadStatus(): Promise<void> {
    this.status = "loading";
    try {
      const result = await this.#services.get(TOTP_PATH);
      const body = await result.json<AuthReplyBody>();
      if (isOk(result.status)) this.status = "active";
      else if (result.status === 404) this.status = "inactive";
      else if (result.status === 403 && (hasErrorCode(body, "recent_authentication_required") || hasErrorCode(body, "mfa_reauthentication_required"))) {
        this.status = "inactive";
      } else {
        console.error("Unexpected TOTP status check response:", result.status);
        this.status = "failed";
      }
    } catch (failure) {
      if (isStaleAuthError(failure)) return;
      console.error("TOTP status check failed:", failure);
      this.status = "failed";
    }
  }

  #setError(action: MfaAction, message: string | null): void {
    if (action === "deactivate") this.pageError = message;
    else this.dialogError = message;
  }

  /** "View my recovery codes": the dialog opens and reads them. */
  openCodes(): Promise<void> {
    if (this.running || this.confirming) return Promise.resolve();
    this.dialogOpen = true;
    this.codes = null;
    this.dialogError = null;
    return this.run("view");
  }

  /** Closing the dialog forgets the codes, a pending confirmation and every message. */
  closeCodes(): void {
    this.#sequence += 1;
    this.dialogOpen = false;
    this.codes = null;
    this.dialogError = null;
    this.askingRegenerate = false;
    if (this.confirming !== "deactivate") {
      this.confirming = null;
      this.code = "";
    }
    if (this.running !== "deactivate") this.running = null;
  }

  askRegenerate(): void {
    if (!this.running && !this.confirming) this.askingRegenerate = true;
  }

  askDeactivate(): void {
    if (!this.internal && !this.running && !this.confirming) {
      this.pageError = null;
      this.askingDeactivate = true;
    }
  }

  cancelAsk(): void {
    this.askingRegenerate = false;
    this.askingDeactivate = false;
  }

  /** Runs an action; `afterConfirm` when a code confirmation has just succeeded for it. */
  async run(action: MfaAction, afterConfirm = false): Promise<void> {
    if (action === "deactivate" && this.internal) return;
    if (this.running || (this.confirming && !afterConfirm)) return;
    const sequence = ++this.#sequence;
    this.askingRegenerate = false;
    this.askingDeactivate = false;
    this.running = action;
    this.#setError(action, null);
    try {
      const result =
        action === "view"
          ? await this.#services.get(CODES_PATH)
          : action === "regenerate"
            ? await this.#services.post(CODES_PATH, {})
            : await this.#services.delete(TOTP_PATH);
      const body = await result.json<AuthReplyBody>();
      if (sequence !== this.#sequence) return;
      const need = confirmationNeed(result.status, body);
      if (need === "mfa") {
        this.confirming = action;
        this.code = "";
        this.#setError(action, afterConfirm ? m.security_still_needs_confirmation() : null);
        return;
      }
      this.confirming = null;
      if (need === "gone") return this.#setError(action, m.auth_session_expired());
      if (!isOk(result.status)) return this.#setError(action, failureMessage[action]());
      if (action === "deactivate") {
        this.status = "inactive";
        return;
      }
      const codes = codesOf(body);
      if (!codes) return this.#setError(action, m.security_codes_failed());
      this.codes = codes;
    } catch (failure) {
      if (isStaleAuthError(failure) || sequence !== this.#sequence) return;
      console.error("MFA management failed:", failure);
      this.#setError(action, m.security_error());
    } finally {
      if (sequence === this.#sequence) this.running = null;
    }
  }

  /** The code confirmation of the pending action. */
  async confirm(): Promise<void> {
    const action = this.confirming;
    if (!action || this.verifying || !this.codeReady) return;
    const code = this.code.trim();
    this.code = "";
    this.verifying = true;
    this.#setError(action, null);
    const sequence = this.#sequence;
    try {
      const result = await this.#services.post("/auth/2fa/reauthenticate", { code });
      const body = await result.json<AuthReplyBody>();
      if (sequence !== this.#sequence || this.confirming !== action) return;
      if (isReauthenticationConfirmed(result.status, body)) {
        this.verifying = false;
        await this.run(action, true);
        return;
      }
      if (isSessionGone(result.status, body)) this.#setError(action, m.auth_session_expired());
      else if (result.status === 400) this.#setError(action, m.security_invalid_code());
      else if (result.status === 429) this.#setError(action, m.auth_too_many_attempts());
      else this.#setError(action, m.security_not_confirmed());
    } catch (failure) {
      if (isStaleAuthError(failure)) return;
      console.error("MFA confirmation failed:", failure);
      this.#setError(action, m.security_not_confirmed());
    } finally {
      this.verifying = false;
    }
  }

  cancelConfirmation(): void {
    if (this.verifying) return;
    const action = this.confirming;
    this.confirming = null;
    this.code = "";
    if (action) this.#setError(action, null);
  }
}
