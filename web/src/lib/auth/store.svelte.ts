// The sign-in state of the interface.

import { navigate } from "$lib/navigation";
import { sessionExpiry } from "./expiry.svelte";
import { authMutationPending, authSnapshot, isStaleAuthError, StaleAuthOperationError, type AuthSnapshot } from "./context";
import { authDelete, authGet, authPost, type AuthFlow, type AuthReplyBody } from "./pipeline";
import { SessionCredentialStorageError } from "./session-token";

export interface AuthUser {
  id?: number | string;
  email?: string;
  display?: string;
  [key: string]: unknown;
}

export interface LoginResult {
  ok: boolean;
  flows: AuthFlow[];
  assertCurrent(): void;
  isCurrent(): boolean;
}

export type MfaResult = { ok: true; status: number } | { ok: false; status: number; error: string };

function userOf(body: AuthReplyBody): AuthUser | null {
  const user = body?.data?.user;
  return user && typeof user === "object" ? (user as AuthUser) : null;
}

function flowsOf(body: AuthReplyBody): AuthFlow[] {
  const flows = body?.data?.flows;
  return Array.isArray(flows) ? flows : [];
}

export class AuthStore {
  user = $state<AuthUser | null>(null);
  pendingFlows = $state<AuthFlow[]>([]);
  isLoading = $state(false);
  readonly isAuthenticated = $derived(this.user !== null);
  readonly needsMfa = $derived(this.pendingFlows.some((f) => f.id === "mfa_authenticate" && f.is_pending));
  readonly needsEmailVerification = $derived(this.pendingFlows.some((f) => f.id === "verify_email" && f.is_pending));

  #check: { revision: number; promise: Promise<AuthUser | null> } | null = null;
  #checkSequence = 0;

  /** Applies an authentication reply to the state. */
  acceptAuthentication(status: number, body: AuthReplyBody): void {
    const user = status >= 200 && status < 300 ? userOf(body) : null;
    if (user) {
      this.user = user;
      this.pendingFlows = [];
      // Signed in (again): a refused request means an expired session once more.
      sessionExpiry.signingOut = false;
    } else {
      this.user = null;
      this.pendingFlows = flowsOf(body);
    }
  }

  /** Reads the session state; concurrent checks of one sign-in state share one request. */
  checkSession(): Promise<AuthUser | null> {
    const revision = authSnapshot().revision;
    if (this.#check && this.#check.revision === revision && !authMutationPending()) return this.#check.promise;
    const promise = this.#runCheck();
    this.#check = { revision, promise };
    const forget = () => {
      if (this.#check?.promise === promise) this.#check = null;
    };
    promise.then(forget, forget);
    return promise;
  }

  async #runCheck(): Promise<AuthUser | null> {
    const sequence = ++this.#checkSequence;
    this.isLoading = true;
    try {
      const result = await authGet("/auth/session");
      const body = await result.json();
      if (sequence !== this.#checkSequence || authMutationPending()) throw new StaleAuthOperationError();
      result.assertCurrent();
      this.acceptAuthentication(result.status, body);
      return this.user;
    } catch (error) {
      if (isStaleAuthError(error)) throw error instanceof StaleAuthOperationError ? error : new StaleAuthOperationError();
      if (error instanceof SessionCredentialStorageError) throw error;
      console.error("Failed to check session:", error);
      this.user = null;
      return null;
    } finally {
      if (sequence === this.#checkSequence) this.isLoading = false;
    }
  }

  async login(email: string, password: string, guard?: AuthSnapshot): Promise<LoginResult> {
    const result = await authPost("/auth/login", { email, password }, { guard });
    const body = await result.json();
    this.acceptAuthentication(result.status, body);
    return {
      ok: result.ok && this.user !== null,
      flows: flowsOf(body),
      assertCurrent: result.assertCurrent,
      isCurrent: result.isCurrent,
    };
  }

  async mfaAuthenticate(code: string): Promise<MfaResult> {
    const result = await authPost("/auth/2fa/authenticate", { code });
    const body = await result.json();
    if (result.ok) {
      this.acceptAuthentication(result.status, body);
      return { ok: true, status: result.status };
    }
    return { ok: false, status: result.status, error: body.errors?.[0]?.message ?? "Authentication failed" };
  }

  async logout(): Promise<void> {
    await authDelete("/auth/session");
    this.user = null;
    this.pendingFlows = [];
  }

  async logoutAndRedirect(): Promise<void> {
    await this.logout();
    await navigate("/auth/login");
  }
}

export const authStore = new AuthStore();
