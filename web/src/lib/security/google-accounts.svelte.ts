// The Google account section of the security settings: the connected account, connecting one
// through the Google sign-in, disconnecting it, and the confirmations the service asks for first.

import { isStaleAuthError } from "$lib/auth/context";
import { googleSignInErrorMessage, loadGoogleProvider, startGoogleSignIn, type GoogleProvider } from "$lib/auth/google";
import { authDelete, authGet, type AuthReplyBody, type AuthResult } from "$lib/auth/pipeline";
import type { ReauthenticationKind } from "$lib/auth/reauthentication";
import { m } from "$lib/paraglide/messages";
import { confirmationNeed, firstErrorCode, isOk } from "./replies";

export interface GoogleAccount {
  uid: string;
  display: string;
}

export type GoogleAction = { kind: "connect" } | { kind: "disconnect"; uid: string };

export interface GoogleAccountServices {
  loadProvider(): Promise<GoogleProvider | null>;
  get(path: string): Promise<AuthResult>;
  delete(path: string, body: unknown): Promise<AuthResult>;
  signIn(provider: GoogleProvider, signal: AbortSignal, beforeSend: () => void): Promise<AuthResult | null>;
  hasUsablePassword(): boolean;
}

export const googleAccountServices = (hasUsablePassword: () => boolean): GoogleAccountServices => ({
  loadProvider: loadGoogleProvider,
  get: (path) => authGet(path),
  delete: (path, body) => authDelete(path, body),
  signIn: (provider, signal, beforeSend) => startGoogleSignIn(provider, "connect", signal, beforeSend),
  hasUsablePassword,
});

function accountsOf(body: AuthReplyBody): GoogleAccount[] | null {
  const data = body?.data as unknown;
  if (!Array.isArray(data)) return null;
  const out: GoogleAccount[] = [];
  for (const entry of data) {
    if (!entry || typeof entry !== "object") continue;
    const { uid, display, provider } = entry as { uid?: unknown; display?: unknown; provider?: { id?: unknown } };
    if (provider?.id !== "google" || typeof uid !== "string") continue;
    out.push({ uid, display: typeof display === "string" ? display : uid });
  }
  return out;
}

export class GoogleAccountsSection {
  loadState = $state<"loading" | "ready" | "failed">("loading");
  provider = $state<GoogleProvider | null>(null);
  accounts = $state<GoogleAccount[]>([]);
  /** The action waiting for the user's confirmation or for the re-authentication panel. */
  pending = $state<GoogleAction | null>(null);
  confirmingDisconnect = $state<string | null>(null);
  reauthKind = $state<ReauthenticationKind | null>(null);
  /** "browser": waiting for the Google sign-in; "checking": the service checks it. */
  phase = $state<"idle" | "running" | "browser" | "checking">("idle");
  message = $state<string | null>(null);
  error = $state<string | null>(null);

  readonly #services: GoogleAccountServices;
  #abort: AbortController | null = null;
  #disposed = false;
  #urlHandled = false;

  constructor(services: GoogleAccountServices) {
    this.#services = services;
  }

  get busy(): boolean {
    return this.phase !== "idle";
  }

  /** Google is the only way in: no password and this one account. */
  get onlySignInMethod(): boolean {
    return !this.#services.hasUsablePassword() && this.accounts.length === 1;
  }

  async load(): Promise<void> {
    this.loadState = "loading";
    try {
      this.provider = await this.#services.loadProvider();
      const result = await this.#services.get("/account/providers");
      const body = await result.json<AuthReplyBody>();
      const accounts = isOk(result.status) ? accountsOf(body) : null;
      if (this.#disposed) return;
      if (!accounts) {
        this.loadState = "failed";
        return;
      }
      this.accounts = accounts;
      this.loadState = "ready";
    } catch (failure) {
      if (isStaleAuthError(failure) || this.#disposed) return;
      console.error("Failed to load connected accounts:", failure);
      this.loadState = "failed";
    }
  }

  /** The provider return page's `google` parameter, once per page. */
  resumeFromUrl(value: string | null): void {
    if (this.#urlHandled || !value) return;
    this.#urlHandled = true;
    if (value === "recent_authentication_required" || value === "mfa_reauthentication_required") {
      if (this.accounts.length > 0) {
        this.error = m.auth_google_error_already_connected();
        return;
      }
      this.pending = { kind: "connect" };
      this.reauthKind = value === "mfa_reauthentication_required" ? "mfa" : this.#services.hasUsablePassword() ? "password" : "login";
      return;
    }
    this.error = googleSignInErrorMessage(value);
  }

  connect(): Promise<void> {
    if (this.busy || this.reauthKind || !this.provider) return Promise.resolve();
    return this.#run({ kind: "connect" });
  }

  askDisconnect(uid: string): void {
    if (this.busy || this.reauthKind || this.onlySignInMethod) return;
    this.confirmingDisconnect = uid;
  }

  cancelDisconnect(): void {
    this.confirmingDisconnect = null;
  }

  confirmDisconnect(): Promise<void> {
    const uid = this.confirmingDisconnect;
    this.confirmingDisconnect = null;
    if (!uid || this.busy) return Promise.resolve();
    return this.#run({ kind: "disconnect", uid });
  }

  /** The re-authentication panel confirmed: the pending action runs again. */
  reauthenticated(): Promise<void> {
    const action = this.pending;
    this.reauthKind = null;
    if (!action) return Promise.resolve();
    return this.#run(action);
  }

  reauthenticationCancelled(): void {
    this.reauthKind = null;
    this.pending = null;
  }

  /** "Cancel" while the Google sign-in runs in the browser. */
  cancelSignIn(): void {
    if (this.phase === "browser") this.#abort?.abort();
  }

  async #run(action: GoogleAction): Promise<void> {
    this.message = null;
    this.error = null;
    this.pending = action;
    this.phase = "running";
    const abort = new AbortController();
    this.#abort = abort;
    try {
      let result: AuthResult | null;
      if (action.kind === "connect") {
        const check = await this.#services.get("/account/providers?reauthenticate=true");
        const checkBody = await check.json<AuthReplyBody>();
        if (!isOk(check.status)) return this.#refused(check.status, checkBody);
        if (!this.provider) throw new Error("Google sign-in is unavailable.");
        this.phase = "browser";
        result = await this.#services.signIn(this.provider, abort.signal, () => {
          this.phase = "checking";
        });
        // In a browser the page has left for Google.
        if (!result) return;
      } else {
        this.phase = "checking";
        result = await this.#services.delete("/account/providers", { provider: "google", account: action.uid });
      }
      const body = await result.json<AuthReplyBody>();
      if (this.#disposed) return;
      if (!isOk(result.status)) return this.#refused(result.status, body);
      this.pending = null;
      this.message = m.security_google_updated();
      this.phase = "idle";
      await this.load();
    } catch (failure) {
      if (isStaleAuthError(failure) || this.#disposed) return;
      this.pending = null;
      this.error = googleSignInErrorMessage(failure);
    } finally {
      if (this.#abort === abort) this.#abort = null;
      if (!this.#disposed) this.phase = "idle";
    }
  }

  #refused(status: number, body: AuthReplyBody): void {
    const need = confirmationNeed(status, body);
    if (need === "mfa") this.reauthKind = "mfa";
    else if (need === "gone") this.reauthKind = "login";
    else if (need === "recent") this.reauthKind = this.#services.hasUsablePassword() ? "password" : "login";
    else {
      this.pending = null;
      this.error = googleSignInErrorMessage(firstErrorCode(body) ?? "failed");
    }
  }

  /** Leaving the page aborts a running Google connection. */
  dispose(): void {
    this.#disposed = true;
    this.#abort?.abort();
  }
}
