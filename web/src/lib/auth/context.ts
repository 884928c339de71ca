// The authentication context: counters and a flag that let every asynchronous step notice that
// the sign-in state changed under it.

export interface AuthSnapshot {
  readonly revision: number;
  readonly mutationInProgress: boolean;
  readonly generation: number;
}

export class StaleAuthOperationError extends Error {
  constructor() {
    super("The authentication context changed while the operation was pending.");
    this.name = "StaleAuthOperationError";
  }
}

let revision = 0;
let generation = 0;
/** A state-changing authentication request is running now. */
let mutationRunning = false;
/** State-changing authentication requests queued or running. */
let mutationsPending = 0;

const errorContexts = new WeakMap<object, AuthSnapshot>();

export function authSnapshot(): AuthSnapshot {
  return { revision, mutationInProgress: mutationRunning, generation };
}

export function isAuthCurrent(snapshot: AuthSnapshot): boolean {
  return snapshot.revision === revision;
}

export function assertAuthCurrent(snapshot: AuthSnapshot): void {
  if (!isAuthCurrent(snapshot)) throw new StaleAuthOperationError();
}

export function isAuthSettled(snapshot: AuthSnapshot): boolean {
  return isAuthCurrent(snapshot) && !snapshot.mutationInProgress && !mutationRunning;
}

export function assertAuthSettled(snapshot: AuthSnapshot): void {
  if (!isAuthSettled(snapshot)) throw new StaleAuthOperationError();
}

export function authMutationPending(): boolean {
  return mutationsPending > 0;
}

/** Tags an error with the context it was raised under (the first tag wins). */
export function tagAuthError<E>(error: E, snapshot: AuthSnapshot): E {
  if (error !== null && typeof error === "object" && !errorContexts.has(error)) errorContexts.set(error, snapshot);
  return error;
}

/** Errors of an outdated sign-in state are never shown to the user. */
export function isStaleAuthError(error: unknown): boolean {
  if (error instanceof StaleAuthOperationError) return true;
  if (error === null || typeof error !== "object") return false;
  const tag = errorContexts.get(error);
  return tag !== undefined && !isAuthCurrent(tag);
}

// --- changes, used by the token store and the authentication pipeline only ---

export function advanceRevision(options: { clearSession?: boolean } = {}): AuthSnapshot {
  revision += 1;
  if (options.clearSession) generation += 1;
  return authSnapshot();
}

export function countPendingMutation(delta: 1 | -1): void {
  mutationsPending = Math.max(0, mutationsPending + delta);
}

export function setMutationRunning(running: boolean): void {
  mutationRunning = running;
}

/** Test support: back to the state of a fresh page. */
export function resetAuthContextForTests(): void {
  revision = 0;
  generation = 0;
  mutationRunning = false;
  mutationsPending = 0;
}
