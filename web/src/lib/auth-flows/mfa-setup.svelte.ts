// Setting up the authenticator (TOTP) second factor: the key and its QR image, activation by a
// first code, the confirmations the service may ask for, and the recovery codes at the end.

import { apiClient } from "$lib/api/client";
import { isStaleAuthError } from "$lib/auth/context";
import { navigateAfterSignIn, withReturnTo } from "$lib/auth/navigation";
import { authGet, authPost, type AuthReplyBody, type AuthResult } from "$lib/auth/pipeline";
import {
  effectiveReauthenticationKind,
  isReauthenticationConfirmed,
  isSessionGone,
  type ReauthenticationKind,
} from "$lib/auth/reauthentication";
import { authStore } from "$lib/auth/store.svelte";
import { navigate } from "$lib/navigation";
import { m } from "$lib/paraglide/messages";
import { cleanCode, codeReady } from "./codes";
import { hasErrorCode, isSuccess, needsCodeConfirmation, needsRecentSignIn } from "./replies";

export type MfaSetupView = "loading" | "scan" | "confirm" | "reauth" | "codes" | "error" | "paused";
export type ConfirmPurpose = "initialize" | "activate" | "read";
/** The step that asked for a password confirmation, resumed once it succeeds. */
export type ResumeStep = "start" | "activate";

export interface MfaSetupServices {
  get(path: string): Promise<AuthResult>;
  post(path: string, body: unknown): Promise<AuthResult>;
  qrCode(totpUrl: string): Promise<{ status: number; data: unknown }>;
  navigate(path: string): Promise<void>;
  afterSignIn(url: URL): Promise<void>;
  user(): { [key: string]: unknown } | null;
}

const defaultServices: MfaSetupServices = {
  get: (path) => authGet(path),
  post: (path, body) => authPost(path, body),
  async qrCode(totpUrl) {
    const { data, response } = await apiClient.POST("/api/accounts/mfa/totp-qrcode/", { body: { totp_url: totpUrl } });
    return { status: response.status, data };
  },
  navigate,
  afterSignIn: navigateAfterSignIn,
  user: () => authStore.user,
};

const TOTP_PATH = "/account/authenticators/totp";
const RECOVERY_CODES_PATH = "/account/authenticators/recovery-codes";

function qrDataUriOf(data: unknown): string | null {
  if (!data || typeof data !== "object") return null;
  const uri = (data as { qr_data_uri?: unknown }).qr_data_uri;
  // Only an image is shown: the address goes into an <img> and nowhere else.
  return typeof uri === "string" && uri.startsWith("data:image/") ? uri : null;
}

function unusedCodesOf(body: AuthReplyBody): string[] | null {
  const codes = (body?.data as { unused_codes?: unknown } | undefined)?.unused_codes;
  if (!Array.isArray(codes) || codes.length === 0 || !codes.every((code) => typeof code === "string")) return null;
  return codes as string[];
}

export class MfaSetup {
  view = $state<MfaSetupView>("loading");
  busy = $state(false);
  /** The key for manual entry and the service's image of the set-up address. */
  secret = $state<string | null>(null);
  qrDataUri = $state<string | null>(null);
  qrFailed = $state(false);
  /** The set-up started again after a failed activation: MFA is not active yet. */
  restarted = $state(false);
  /** An identity confirmation just succeeded for the activation. */
  identityConfirmed = $state(false);
  purpose = $state<ConfirmPurpose>("initialize");
  reauthKind = $state<ReauthenticationKind>("password");
  resumeStep = $state<ResumeStep>("start");
  codes = $state<string[]>([]);
  codesFailed = $state(false);
  error = $state<string | null>(null);
  /** After a cancelled sign-in confirmation of the kind "login": what to do after signing in again. */
  hint = $state<string | null>(null);

  activationCode = $state("");
  confirmationCode = $state("");
  readonly activationReady = $derived(codeReady(this.activationCode));
  readonly confirmationReady = $derived(codeReady(this.confirmationCode));

  #pendingActivation = "";
  #disposed = false;
  readonly #services: MfaSetupServices;
  readonly #url: () => URL;

  constructor(url: () => URL, services: MfaSetupServices = defaultServices) {
    this.#url = url;
    this.#services = services;
  }

  async #exclusive(work: () => Promise<void>): Promise<void> {
    if (this.busy || this.#disposed) return;
    this.busy = true;
    try {
      await work();
    } finally {
      this.busy = false;
    }
  }

  #forgetSecrets(): void {
    this.secret = null;
    this.qrDataUri = null;
    this.qrFailed = false;
    this.codes = [];
    this.#pendingActivation = "";
    this.activationCode = "";
    this.confirmationCode = "";
  }

  #fail(message: string): void {
    this.#forgetSecrets();
    this.error = message;
    this.view = "error";
  }

  #askPassword(step: ResumeStep): void {
    this.reauthKind = effectiveReauthenticationKind("password", this.#services.user());
    this.resumeStep = step;
    this.error = null;
    this.view = "reauth";
  }

  #askCode(purpose: ConfirmPurpose, error: string | null = null): void {
    this.purpose = purpose;
    this.confirmationCode = "";
    this.error = error;
    this.view = "confirm";
  }

  /** Step 1: on entry, on "Retry", and after a failed activation (`restart`). */
  start(options: { restart?: boolean } = {}): Promise<void> {
    return this.#exclusive(() => this.#start(options.restart ?? false));
  }

  async #start(restart: boolean): Promise<void> {
    this.view = "loading";
    this.error = null;
    this.hint = null;
    this.identityConfirmed = false;
    try {
      const result = await this.#services.get(TOTP_PATH);
      const body = await result.json<AuthReplyBody>();
      if (this.#disposed) return;
      if (isSessionGone(result.status, body)) {
        if (restart) this.#fail(m.auth_session_expired());
        else await this.#services.navigate(withReturnTo("/auth/login", this.#url()));
        return;
      }
      if (needsCodeConfirmation(result.status, body)) return this.#askCode("initialize");
      if (needsRecentSignIn(result.status, body)) return this.#askPassword("start");
      if (isSuccess(result.status)) return this.#loadCodes(false);
      if (result.status !== 404) return this.#fail(m.auth_mfa_setup_init_failed());

      const meta = (body.meta ?? {}) as { secret?: unknown; totp_url?: unknown };
      const secret = typeof meta.secret === "string" ? meta.secret : null;
      const totpUrl = typeof meta.totp_url === "string" ? meta.totp_url : null;
      if (!secret || !totpUrl) return this.#fail(m.auth_mfa_setup_init_failed());
      this.#forgetSecrets();
      this.secret = secret;
      await this.#loadImage(totpUrl);
      if (this.#disposed || this.view !== "loading") return;
      this.restarted = restart;
      this.view = "scan";
    } catch (failure) {
      if (isStaleAuthError(failure) || this.#disposed) return;
      console.error("TOTP setup initialization failed:", failure);
      this.#fail(m.auth_generic_error());
    }
  }

  async #loadImage(totpUrl: string): Promise<void> {
    let reply: { status: number; data: unknown };
    try {
      reply = await this.#services.qrCode(totpUrl);
    } catch (failure) {
      // The key can still be typed in by hand.
      if (isStaleAuthError(failure)) throw failure;
      console.error("QR code generation failed:", failure);
      this.qrFailed = true;
      return;
    }
    if (this.#disposed) return;
    if (reply.status === 401 || reply.status === 403 || reply.status === 409) {
      // The account changed under the set-up: read its state again.
      const again = await this.#services.get(TOTP_PATH);
      await again.json();
      if (this.#disposed) return;
      if (isSuccess(again.status)) return this.#loadCodes(false);
      return this.#fail(m.auth_mfa_setup_init_failed());
    }
    const uri = isSuccess(reply.status) ? qrDataUriOf(reply.data) : null;
    if (uri) this.qrDataUri = uri;
    else {
      console.error("QR code generation failed:", reply.status);
      this.qrFailed = true;
    }
  }

  /** Step 2: the first code of the new authenticator activates it. */
  activate(): Promise<void> {
    if (!this.activationReady) return Promise.resolve();
    return this.#exclusive(async () => {
      const code = cleanCode(this.activationCode);
      this.activationCode = "";
      this.#pendingActivation = code;
      await this.#activate(code);
    });
  }

  async #activate(code: string): Promise<void> {
    this.error = null;
    try {
      const result = await this.#services.post(TOTP_PATH, { code });
      const body = await result.json<AuthReplyBody>();
      if (this.#disposed) return;
      if (result.status === 409 || result.status >= 500) return this.#start(true);
      if (isSuccess(result.status)) {
        this.#pendingActivation = "";
        return this.#loadCodes(false);
      }
      if (needsCodeConfirmation(result.status, body)) return this.#askCode("activate");
      if (needsRecentSignIn(result.status, body)) return this.#askPassword("activate");
      this.#pendingActivation = "";
      this.identityConfirmed = false;
      if (result.status === 400 && hasErrorCode(body, "incorrect_code", "code")) this.error = m.auth_mfa_setup_incorrect_code();
      else if (result.status === 429) this.error = m.auth_too_many_attempts();
      else this.error = m.auth_mfa_setup_init_failed();
    } catch (failure) {
      if (isStaleAuthError(failure) || this.#disposed) return;
      console.error("TOTP activation failed:", failure);
      await this.#start(true);
    }
  }

  /** Step 3: a code from an authenticator already linked, or a recovery code. */
  confirm(): Promise<void> {
    if (!this.confirmationReady) return Promise.resolve();
    return this.#exclusive(async () => {
      const code = this.confirmationCode.trim();
      this.confirmationCode = "";
      this.error = null;
      try {
        const result = await this.#services.post("/auth/2fa/reauthenticate", { code });
        const body = await result.json<AuthReplyBody>();
        if (this.#disposed) return;
        if (isReauthenticationConfirmed(result.status, body)) {
          if (this.purpose === "initialize") return this.#start(false);
          if (this.purpose === "read") return this.#loadCodes(true);
          this.identityConfirmed = true;
          this.view = "scan";
          return;
        }
        if (isSessionGone(result.status, body)) this.error = m.auth_session_expired();
        else if (result.status === 400) this.error = m.auth_mfa_setup_invalid_code();
        else if (result.status === 429) this.error = m.auth_too_many_attempts();
        else this.error = m.auth_mfa_setup_not_confirmed();
      } catch (failure) {
        if (isStaleAuthError(failure) || this.#disposed) return;
        console.error("MFA setup confirmation failed:", failure);
        this.error = m.auth_mfa_setup_not_confirmed();
      }
    });
  }

  /** Step 4: the password confirmation succeeded; the step that asked for it goes on. */
  reauthenticated(): Promise<void> {
    return this.#exclusive(async () => {
      if (this.resumeStep === "start") return this.#start(false);
      const code = this.#pendingActivation;
      if (code) {
        this.view = "scan";
        return this.#activate(code);
      }
      this.view = "scan";
    });
  }

  /** Step 4: the password confirmation was cancelled. */
  reauthenticationCancelled(): void {
    if (this.busy) return;
    const kind = this.reauthKind;
    const step = this.resumeStep;
    this.#forgetSecrets();
    this.error = null;
    this.restarted = false;
    this.identityConfirmed = false;
    this.hint = kind === "login" ? (step === "start" ? m.auth_mfa_setup_login_hint_start() : m.auth_mfa_setup_login_hint_activate()) : null;
    this.view = "paused";
  }

  /** Step 5: the recovery codes; `afterConfirm` when a confirmation has just been given for them. */
  retryCodes(): Promise<void> {
    return this.#exclusive(() => this.#loadCodes(false));
  }

  async #loadCodes(afterConfirm: boolean): Promise<void> {
    this.error = null;
    this.codesFailed = false;
    try {
      const result = await this.#services.get(RECOVERY_CODES_PATH);
      const body = await result.json<AuthReplyBody>();
      if (this.#disposed) return;
      if (needsCodeConfirmation(result.status, body)) {
        return this.#askCode("read", afterConfirm ? m.auth_mfa_setup_still_needs_confirmation() : null);
      }
      const codes = isSuccess(result.status) ? unusedCodesOf(body) : null;
      this.secret = null;
      this.qrDataUri = null;
      this.view = "codes";
      if (codes) this.codes = codes;
      else {
        console.error("Failed to fetch recovery codes:", result.status);
        this.codes = [];
        this.codesFailed = true;
      }
    } catch (failure) {
      if (isStaleAuthError(failure) || this.#disposed) return;
      console.error("Failed to fetch recovery codes:", failure);
      this.secret = null;
      this.qrDataUri = null;
      this.codes = [];
      this.codesFailed = true;
      this.view = "codes";
    }
  }

  /** "I’ve saved my codes — Continue". */
  finish(): Promise<void> {
    if (this.codes.length === 0) return Promise.resolve();
    return this.#exclusive(async () => {
      try {
        await this.#services.afterSignIn(this.#url());
      } catch (failure) {
        if (isStaleAuthError(failure) || this.#disposed) return;
        console.error("Navigation after MFA setup failed:", failure);
        this.error = m.auth_generic_error();
      }
    });
  }

  /** Leaving the page forgets the key, the image and the codes. */
  dispose(): void {
    this.#disposed = true;
    this.#forgetSecrets();
  }
}
