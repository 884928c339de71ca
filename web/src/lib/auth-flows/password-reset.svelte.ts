// Password reset by e-mailed code: the steps email → code → password → success.

import { isStaleAuthError } from "$lib/auth/context";
import { authGet, authPost, type AuthReplyBody, type AuthResult } from "$lib/auth/pipeline";
import { m } from "$lib/paraglide/messages";
import { cleanCode, codeReady } from "./codes";
import { firstErrorMessage, isSuccess } from "./replies";

export type ResetStep = "email" | "code" | "password" | "success";

export interface ResetTransport {
  get(path: string, headers?: Record<string, string>): Promise<AuthResult>;
  post(path: string, body: unknown): Promise<AuthResult>;
}

const pipelineTransport: ResetTransport = { get: authGet, post: (path, body) => authPost(path, body) };

export class PasswordReset {
  step = $state<ResetStep>("email");
  email = $state("");
  code = $state("");
  password1 = $state("");
  password2 = $state("");
  busy = $state(false);
  error = $state<string | null>(null);
  /** The e-mail address the code was sent to (shown on the code step). */
  sentTo = $state("");
  readonly codeReady = $derived(codeReady(this.code));

  #key = "";
  readonly #transport: ResetTransport;

  constructor(transport: ResetTransport = pipelineTransport) {
    this.#transport = transport;
  }

  /** Runs one submit at a time; a second one while it runs is ignored. */
  async #run(logPrefix: string, work: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    try {
      await work();
    } catch (failure) {
      if (!isStaleAuthError(failure)) {
        console.error(logPrefix, failure);
        this.error = m.auth_generic_error();
      }
    } finally {
      this.busy = false;
    }
  }

  requestCode(): Promise<void> {
    return this.#run("Password reset request failed:", async () => {
      const email = this.email.trim();
      const result = await this.#transport.post("/auth/password/request", { email });
      await result.json();
      // An unknown address is answered like a known one: the page moves on either way.
      if (isSuccess(result.status) || result.status === 401) {
        this.sentTo = email;
        this.code = "";
        this.step = "code";
      } else {
        this.error = m.auth_reset_request_failed();
      }
    });
  }

  verifyCode(): Promise<void> {
    if (!this.codeReady) return Promise.resolve();
    return this.#run("Password reset code validation failed:", async () => {
      const code = cleanCode(this.code);
      const result = await this.#transport.get("/auth/password/reset", { "X-Password-Reset-Key": code });
      const body = await result.json<AuthReplyBody>();
      if (isSuccess(result.status)) {
        this.#key = code;
        this.step = "password";
      } else {
        this.error = firstErrorMessage(body) ?? m.auth_reset_code_invalid();
        this.code = "";
      }
    });
  }

  resetPassword(): Promise<void> {
    if (this.busy) return Promise.resolve();
    if (this.password1 !== this.password2) {
      this.error = m.auth_reset_passwords_mismatch();
      return Promise.resolve();
    }
    return this.#run("Password reset failed:", async () => {
      const result = await this.#transport.post("/auth/password/reset", { key: this.#key, password: this.password1 });
      const body = await result.json<AuthReplyBody>();
      if (isSuccess(result.status) || result.status === 401) {
        this.#key = "";
        this.password1 = "";
        this.password2 = "";
        this.step = "success";
      } else {
        this.error = firstErrorMessage(body) ?? m.auth_reset_failed();
      }
    });
  }

  /** Leaving the page: nothing of the reset stays in memory. */
  dispose(): void {
    this.#key = "";
    this.code = "";
    this.password1 = "";
    this.password2 = "";
  }
}
