// Account creation and the e-mail verification that may follow it.

import { apiClient } from "$lib/api/client";
import { isStaleAuthError } from "$lib/auth/context";
import { navigateAfterSignUp, withReturnTo } from "$lib/auth/navigation";
import { authPost, type AuthReplyBody, type AuthResult } from "$lib/auth/pipeline";
import { authStore } from "$lib/auth/store.svelte";
import { isDesktopShell } from "$lib/native/bridge";
import { navigate } from "$lib/navigation";
import { m } from "$lib/paraglide/messages";
import { getLocale } from "$lib/paraglide/runtime";
import { cleanCode, codeReady } from "./codes";
import { hasFlow, isSuccess, joinedErrorMessages } from "./replies";

export interface SignUpServices {
  post(path: string, body: unknown): Promise<AuthResult>;
  accept(status: number, body: AuthReplyBody): void;
  afterSignUp(url: URL, signal: AbortSignal): Promise<void>;
  navigate(path: string): Promise<void>;
  saveLocale(locale: string): void;
}

const defaultServices: SignUpServices = {
  post: (path, body) => authPost(path, body),
  accept: (status, body) => authStore.acceptAuthentication(status, body),
  afterSignUp: navigateAfterSignUp,
  navigate,
  // Saved on the side: neither waited for nor reported.
  saveLocale: (locale) => {
    apiClient.PATCH("/api/accounts/me/", { body: { language: locale } }).catch(() => undefined);
  },
};

export class Registration {
  email = $state("");
  password1 = $state("");
  password2 = $state("");
  busy = $state(false);
  error = $state<string | null>(null);

  readonly #services: SignUpServices;
  readonly #abort = new AbortController();

  constructor(services: SignUpServices = defaultServices) {
    this.#services = services;
  }

  async submit(url: URL): Promise<void> {
    if (this.busy) return;
    if (this.password1 !== this.password2) {
      this.error = m.auth_register_passwords_mismatch();
      return;
    }
    this.busy = true;
    this.error = null;
    try {
      const result = await this.#services.post("/auth/signup", { email: this.email.trim(), password: this.password1 });
      const body = await result.json<AuthReplyBody>();
      this.#services.accept(result.status, body);
      if (isSuccess(result.status)) {
        if (isDesktopShell()) this.#services.saveLocale(getLocale());
        await this.#services.afterSignUp(url, this.#abort.signal);
      } else if (result.status === 401 && hasFlow(body, "verify_email")) {
        await this.#services.navigate(withReturnTo("/auth/verify-email", url));
      } else {
        this.error = joinedErrorMessages(body) ?? m.auth_register_failed();
      }
    } catch (failure) {
      if (!isStaleAuthError(failure) && !this.#abort.signal.aborted) {
        console.error("Registration failed:", failure);
        this.error = m.auth_generic_error();
      }
    } finally {
      this.busy = false;
    }
  }

  dispose(): void {
    this.#abort.abort();
    this.password1 = "";
    this.password2 = "";
  }
}

export class EmailVerification {
  code = $state("");
  busy = $state(false);
  error = $state<string | null>(null);
  notice = $state<string | null>(null);
  readonly codeReady = $derived(codeReady(this.code));

  readonly #services: SignUpServices;
  readonly #abort = new AbortController();

  constructor(services: SignUpServices = defaultServices) {
    this.#services = services;
  }

  async verify(url: URL): Promise<void> {
    if (this.busy || !this.codeReady) return;
    this.busy = true;
    this.error = null;
    this.notice = null;
    try {
      const result = await this.#services.post("/auth/email/verify", { key: cleanCode(this.code) });
      const body = await result.json<AuthReplyBody>();
      this.#services.accept(result.status, body);
      if (isSuccess(result.status)) {
        await this.#services.afterSignUp(url, this.#abort.signal);
      } else if (result.status === 409) {
        // Nothing is pending any more: the sign-in that asked for the code is gone.
        await this.#services.navigate(withReturnTo("/auth/login?reason=session-expired", url));
      } else {
        this.error = m.auth_verify_code_invalid();
        this.code = "";
      }
    } catch (failure) {
      if (!isStaleAuthError(failure) && !this.#abort.signal.aborted) {
        console.error("Email verification failed:", failure);
        this.error = m.auth_generic_error();
      }
    } finally {
      this.busy = false;
    }
  }

  async resend(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    this.notice = null;
    try {
      const result = await this.#services.post("/auth/email/verify/resend", {});
      await result.json();
      if (isSuccess(result.status)) this.notice = m.auth_verify_resend_done();
      else this.error = m.auth_verify_resend_failed();
    } catch (failure) {
      if (!isStaleAuthError(failure)) {
        console.error("Email verification resend failed:", failure);
        this.error = m.auth_verify_resend_failed();
      }
    } finally {
      this.busy = false;
    }
  }

  dispose(): void {
    this.#abort.abort();
  }
}
