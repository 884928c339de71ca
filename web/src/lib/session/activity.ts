// Reports the practitioner's activity to the service, at most once a minute.

import { apiClient } from "$lib/api/client";
import { authSnapshot, isAuthCurrent, isAuthSettled, isStaleAuthError, type AuthSnapshot } from "$lib/auth/context";
import { authStore } from "$lib/auth/store.svelte";
import { anyCaptureRecording } from "$lib/capture/activity";

export const ACTIVITY_INTERVAL_MS = 60_000;
const EVENTS = ["pointerdown", "keydown", "input", "wheel"] as const;

export interface ActivityDependencies {
  now(): number;
  /** Who is signed in (null: nobody). */
  signedInUser(): string | null;
  snapshot(): AuthSnapshot;
  isSettled(snapshot: AuthSnapshot): boolean;
  isCurrent(snapshot: AuthSnapshot): boolean;
  online(): boolean;
  captureRecording(): boolean;
  visible(): boolean;
  send(): Promise<{ ok: boolean; status: number }>;
}

export const defaultActivityDependencies: ActivityDependencies = {
  now: () => Date.now(),
  signedInUser: () => {
    const user = authStore.user;
    if (!user) return null;
    return String(user.id ?? user.email ?? "signed-in");
  },
  snapshot: authSnapshot,
  isSettled: isAuthSettled,
  isCurrent: isAuthCurrent,
  online: () => navigator.onLine !== false,
  captureRecording: anyCaptureRecording,
  visible: () => document.visibilityState === "visible",
  send: async () => {
    const { response } = await apiClient.POST("/api/accounts/session-activity/");
    return { ok: response.ok, status: response.status };
  },
};

export class SessionActivityReporter {
  #deps: ActivityDependencies;
  #disposed = false;
  #inFlight = false;
  #lastAttempt = Number.NEGATIVE_INFINITY;
  #lastUser: string | null = null;
  #lastGeneration: number | null = null;
  #timer: ReturnType<typeof setInterval> | null = null;
  #target: EventTarget | null = null;

  constructor(deps: ActivityDependencies = defaultActivityDependencies) {
    this.#deps = deps;
  }

  #onEvent = (event: Event) => {
    if (event.isTrusted && this.#deps.visible()) void this.request();
  };

  start(target: EventTarget = document): void {
    this.#target = target;
    for (const name of EVENTS) target.addEventListener(name, this.#onEvent, { capture: true, passive: true });
    this.#timer = setInterval(() => {
      if (this.#deps.captureRecording()) void this.request();
    }, ACTIVITY_INTERVAL_MS);
  }

  /** Asks for a report; resolves once it was sent or skipped. */
  async request(): Promise<void> {
    if (this.#disposed || this.#inFlight) return;
    const user = this.#deps.signedInUser();
    if (user === null) return;
    const snapshot = this.#deps.snapshot();
    if (!this.#deps.isSettled(snapshot)) return;
    if (!this.#deps.online()) return;
    if (user !== this.#lastUser || snapshot.generation !== this.#lastGeneration) {
      this.#lastAttempt = Number.NEGATIVE_INFINITY;
    }
    const now = this.#deps.now();
    if (now - this.#lastAttempt < ACTIVITY_INTERVAL_MS) return;
    this.#lastAttempt = now;
    this.#lastUser = user;
    this.#lastGeneration = snapshot.generation;
    this.#inFlight = true;
    try {
      const result = await this.#deps.send();
      if (!result.ok && result.status !== 401 && this.#deps.isCurrent(snapshot)) {
        console.warn("Session activity was not confirmed; no retry was queued.", { status: result.status });
      }
    } catch (error) {
      if (!isStaleAuthError(error) && this.#deps.isCurrent(snapshot)) {
        console.warn("Session activity was not confirmed; no retry was queued.", error);
      }
    } finally {
      this.#inFlight = false;
    }
  }

  dispose(): void {
    this.#disposed = true;
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    if (this.#target) {
      for (const name of EVENTS) this.#target.removeEventListener(name, this.#onEvent, { capture: true });
    }
    this.#target = null;
  }
}
