// The session token in the desktop shell: loaded once from the protected native store, replaced or
// removed only through one serial credential queue that first revokes the native workers' copies,
// then stores the new value, then hands it to the registered native workers.

import { serviceOrigin } from "$lib/api/origins";
import { invoke, isDesktopShell } from "$lib/native/bridge";
import { StorageKeys, safeStorage } from "$lib/storage/keys";
import {
  advanceRevision,
  assertAuthCurrent,
  authSnapshot,
  tagAuthError,
  type AuthSnapshot,
} from "./context";

export class SessionCredentialStorageError extends Error {
  constructor(options?: { cause?: unknown }) {
    super("Protected session storage is unavailable.", options);
    this.name = "SessionCredentialStorageError";
  }
}

// --- credential queue ---

let queueTail: Promise<unknown> = Promise.resolve();
let queueCount = 0;

/** Runs a job after every job queued before it has settled. */
export function enqueueCredentialJob<T>(job: () => Promise<T>): Promise<T> {
  queueCount += 1;
  const run = queueTail.then(job, job);
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  queueTail = settled;
  void settled.then(() => {
    queueCount -= 1;
  });
  return run;
}

/** The queue's tail: settles once every job queued so far has settled. */
export function credentialQueueTail(): Promise<unknown> {
  return queueTail;
}

export async function credentialQueueIdle(): Promise<void> {
  while (queueCount > 0) await queueTail;
}

export function credentialQueueLength(): number {
  return queueCount;
}

// --- token ---

let token: string | null = null;
let loaded = false;
let loadPromise: Promise<void> | null = null;
// The load that `startSessionTokenLoad` began (with the revision it ran under), until the first
// caller after it: a caller that comes after its failure takes that failure instead of asking the
// store once more; one that comes while it runs shares it, as any caller does.
let earlyLoad: { promise: Promise<void>; revision: number; failed: boolean } | null = null;

export function currentSessionToken(): string | null {
  return token;
}

export function sessionTokenLoaded(): boolean {
  return loaded;
}

/** The origin under which the native store keeps the token. */
export function nativeStorageOrigin(): string {
  const raw = isDesktopShell() ? serviceOrigin() : window.location.origin;
  let url: URL;
  try {
    url = new URL(raw);
  } catch (cause) {
    throw new SessionCredentialStorageError({ cause });
  }
  const plain =
    (url.protocol === "http:" || url.protocol === "https:") &&
    url.username === "" &&
    url.password === "" &&
    url.pathname === "/" &&
    url.search === "" &&
    url.hash === "";
  if (!plain) throw new SessionCredentialStorageError();
  return url.origin;
}

function removeLegacyToken(): void {
  try {
    safeStorage.remove(StorageKeys.legacySessionToken);
  } catch (cause) {
    throw new SessionCredentialStorageError({ cause });
  }
}

/** Loads the stored token once (shell only); concurrent callers share one load. */
export function ensureSessionTokenLoaded(): Promise<void> {
  if (earlyLoad) {
    const early = earlyLoad;
    earlyLoad = null;
    if (early.failed && early.revision === authSnapshot().revision && !loaded && !loadPromise) return early.promise;
  }
  if (!isDesktopShell() || loaded) return Promise.resolve();
  if (loadPromise) return loadPromise;
  const snapshot = authSnapshot();
  const promise = enqueueCredentialJob(async () => {
    if (loaded) return;
    removeLegacyToken();
    let reply: unknown;
    try {
      reply = await invoke("plugin:session-store|session_credentials_load", { apiOrigin: nativeStorageOrigin() });
    } catch (cause) {
      if (cause instanceof SessionCredentialStorageError) throw cause;
      throw new SessionCredentialStorageError({ cause });
    }
    if (!(reply === null || (typeof reply === "string" && reply.trim() !== ""))) {
      throw new SessionCredentialStorageError();
    }
    assertAuthCurrent(snapshot);
    token = reply;
    loaded = true;
  }).catch((error: unknown) => {
    throw tagAuthError(error, snapshot);
  });
  loadPromise = promise;
  void promise.then(
    () => (loadPromise = null),
    () => (loadPromise = null),
  );
  return promise;
}

/**
 * Begins the stored token's load at start-up (shell only), while the interface's code still
 * loads: the first request that needs the token then waits for this load, or takes its failure,
 * instead of starting one of its own.
 */
export function startSessionTokenLoad(): void {
  if (!isDesktopShell() || loaded || loadPromise) return;
  const revision = authSnapshot().revision;
  const promise = ensureSessionTokenLoaded();
  const early = { promise, revision, failed: false };
  earlyLoad = early;
  promise.catch(() => (early.failed = true));
}

async function revokeNativeCopies(): Promise<void> {
  const results = await Promise.allSettled([invoke("recording_native_sync_clear"), invoke("audio_v3_delivery_clear")]);
  const failures = results.filter((r): r is PromiseRejectedResult => r.status === "rejected").map((r) => r.reason);
  if (failures.length === 1) throw failures[0];
  if (failures.length === 2) throw new AggregateError(failures, "Native credential revocation failed.");
}

async function storeNatively(value: string | null, snapshot: AuthSnapshot): Promise<void> {
  removeLegacyToken();
  try {
    await invoke("plugin:session-store|session_credentials_store", { apiOrigin: nativeStorageOrigin(), token: value });
  } catch (cause) {
    if (cause instanceof SessionCredentialStorageError) throw cause;
    throw new SessionCredentialStorageError({ cause });
  }
  assertAuthCurrent(snapshot);
  loaded = true;
}

/** Token changes asked for and not yet settled. */
let changesPending = 0;

function changeToken(next: string | null, options: { clearSession: boolean; bootstrap: boolean }): Promise<AuthSnapshot> {
  const snapshot = advanceRevision({ clearSession: options.clearSession });
  forgetInstalledTokens();
  changesPending += 1;
  const settled = () => {
    changesPending -= 1;
  };
  const change = enqueueCredentialJob(async () => {
    const desktop = isDesktopShell();
    if (desktop) await revokeNativeCopies();
    assertAuthCurrent(snapshot);
    if (desktop) await storeNatively(next, snapshot);
    token = next;
    if (next !== null && options.bootstrap) await bootstrapNatives(next, snapshot);
    assertAuthCurrent(snapshot);
    return snapshot;
  });
  void change.then(settled, settled);
  return change.catch((error: unknown) => {
    throw tagAuthError(error, snapshot);
  });
}

/**
 * Storing none again while none is stored and held changes nothing: there is no native copy to
 * revoke (every change to none revoked them first) and nothing to delete, so no context is made
 * stale by it.
 */
function unchangedAbsence(value: string | null): boolean {
  return value === null && token === null && loaded && changesPending === 0;
}

/** Installs a new token (or none); resolves with the caller's new context. */
export function installSessionToken(next: string | null, context: AuthSnapshot, bootstrap = false): Promise<AuthSnapshot> {
  try {
    assertAuthCurrent(context);
  } catch (error) {
    return Promise.reject(tagAuthError(error, context));
  }
  const value = typeof next === "string" && next.trim() !== "" ? next : null;
  if (unchangedAbsence(value)) return Promise.resolve(context);
  return changeToken(value, { clearSession: false, bootstrap });
}

/** Clears the session: revokes, deletes the stored token and starts a new generation. */
export function clearSessionToken(context?: AuthSnapshot): Promise<AuthSnapshot> {
  if (context) {
    try {
      assertAuthCurrent(context);
    } catch (error) {
      return Promise.reject(tagAuthError(error, context));
    }
  }
  return changeToken(null, { clearSession: true, bootstrap: false });
}

// --- native bootstrap registry ---

export type NativeBootstrap = (token: string, context: AuthSnapshot) => Promise<void>;

interface Registration {
  bootstrap: NativeBootstrap;
  installedToken: string | null;
}

const registrations = new Set<Registration>();
let registryToken: string | null = null;

function forgetInstalledTokens(): void {
  registryToken = null;
  for (const registration of registrations) registration.installedToken = null;
}

/** Hands the token to every registered native worker that does not hold it yet. */
export async function bootstrapNatives(value: string, snapshot: AuthSnapshot): Promise<void> {
  assertAuthCurrent(snapshot);
  if (isDesktopShell()) {
    for (const registration of [...registrations]) {
      if (registration.installedToken === value) continue;
      assertAuthCurrent(snapshot);
      await registration.bootstrap(value, snapshot);
      assertAuthCurrent(snapshot);
      registration.installedToken = value;
    }
  }
  registryToken = value;
}

/** Re-runs the bootstraps with the held token as a credential job (only those that lack it). */
export function rebootstrapHeldToken(snapshot: AuthSnapshot): Promise<void> {
  return enqueueCredentialJob(async () => {
    if (token !== null) await bootstrapNatives(token, snapshot);
  });
}

export function registerNativeBootstrap(bootstrap: NativeBootstrap): { ready: Promise<void>; dispose: () => void } {
  const registration: Registration = { bootstrap, installedToken: null };
  registrations.add(registration);
  const snapshot = authSnapshot();
  const ready = enqueueCredentialJob(async () => {
    const held = registryToken;
    if (!isDesktopShell() || held === null || held !== token || !registrations.has(registration)) return;
    await bootstrap(held, snapshot);
    registration.installedToken = held;
  });
  ready.catch(() => undefined);
  return { ready, dispose: () => void registrations.delete(registration) };
}

/** Test support: back to the state of a fresh page. */
export function resetSessionTokenForTests(): void {
  token = null;
  loaded = false;
  loadPromise = null;
  earlyLoad = null;
  queueTail = Promise.resolve();
  queueCount = 0;
  changesPending = 0;
  registrations.clear();
  registryToken = null;
}
