// One session as last read from the service, read again on demand, when the window comes back
// (at most every 30 s) and by polling while the service is still working on it: every 1.5 s
// while a capture is being closed or a report prepared, every 15 s while only an automatic
// report may come, not at all otherwise. One read at a time: later callers join it.
import type { ApiClient } from "$lib/api/client";
import {
  FOCUS_REFRESH_MIN_INTERVAL_MS,
  FAST_POLL_MS,
  isSessionRecord,
  pollInterval,
  worthPolling,
  type SessionRecord,
  type SessionReport,
} from "./session";

export interface SessionDetailStoreOptions {
  client: Pick<ApiClient, "GET">;
  focusRefreshMinIntervalMs?: number;
  pollIntervalMs?: number;
  onError?: (error: unknown) => void;
  now?: () => number;
}

export interface RefreshOptions {
  /** Counts in `isRefreshing` for the call's duration (the refresh button's spinner). */
  visible?: boolean;
  /** Rethrow a failure instead of resolving to null. */
  throwOnError?: boolean;
}

export interface RefreshIfStaleOptions extends RefreshOptions {
  minIntervalMs?: number;
}

/** A failed read of the session: the reply's status and message, when there was a reply. */
export class SessionReadError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
    readonly reply: unknown,
  ) {
    super(message);
    this.name = "SessionReadError";
  }
}

// The session last read (one at a time): what the session page opens with again when the
// service refuses this version while that session is being captured.
let lastRead: SessionRecord | null = null;

/** Reads one session; a refusal or an empty reply throws a SessionReadError. */
export async function readSession(client: Pick<ApiClient, "GET">, uuid: string): Promise<SessionRecord> {
  const reply = await client.GET("/api/v3/sessions/{uuid}/", { params: { path: { uuid } } });
  if (reply.error !== undefined || !isSessionRecord(reply.data)) {
    const error = reply.error as { message?: unknown } | undefined;
    const message = typeof error?.message === "string" && error.message.trim() ? error.message : "Failed to load session";
    throw new SessionReadError(message, reply.response.status, reply.error);
  }
  lastRead = reply.data;
  return reply.data;
}

/** The record of `uuid` as last read, or null when another session was read since. */
export function lastSessionRead(uuid: string): SessionRecord | null {
  return lastRead?.uuid === uuid ? lastRead : null;
}

/** Two values as JSON gives them are the same: equal scalars, or arrays and objects with the same entries. */
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && sameJson((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

export class SessionDetailStore {
  current = $state.raw<SessionRecord>(null as unknown as SessionRecord);
  lastRefreshedAtMs = $state<number | null>(null);
  lastRefreshError = $state<unknown>(null);
  #visibleRefreshes = $state(0);

  readonly #client: Pick<ApiClient, "GET">;
  readonly #focusMinMs: number;
  readonly #fastMs: number;
  readonly #onError?: (error: unknown) => void;
  readonly #now: () => number;
  #inFlight: Promise<SessionRecord> | null = null;
  #timer: ReturnType<typeof setInterval> | null = null;
  #interval: number | null = null;
  #pollingEnabled = true;
  #destroyed = false;
  #lastStartedAt: number;

  constructor(session: SessionRecord, options: SessionDetailStoreOptions) {
    this.current = session;
    this.#client = options.client;
    this.#focusMinMs = options.focusRefreshMinIntervalMs ?? FOCUS_REFRESH_MIN_INTERVAL_MS;
    this.#fastMs = options.pollIntervalMs ?? FAST_POLL_MS;
    this.#onError = options.onError;
    this.#now = options.now ?? (() => Date.now());
    this.#lastStartedAt = this.#now();
  }

  get isRefreshing(): boolean {
    return this.#visibleRefreshes > 0;
  }

  get shouldPoll(): boolean {
    return worthPolling(this.current);
  }

  /** The interval the polling timer runs at now (null: no timer). */
  get pollingIntervalMs(): number | null {
    return this.#interval;
  }

  get destroyed(): boolean {
    return this.#destroyed;
  }

  /** Takes a session obtained elsewhere (a generation reply, the capture panel). */
  adopt(session: SessionRecord): void {
    if (this.#destroyed || !isSessionRecord(session) || session.uuid !== this.current.uuid) return;
    // While a capture runs the session is read every 1.5 s, and almost every read brings it as
    // it already is: the page keeps the record it shows, so that nothing on it is computed,
    // set or drawn again for a read that changed nothing.
    if (!sameJson(session, this.current)) this.current = session;
    this.lastRefreshError = null;
    this.#evaluatePolling();
  }

  updateReport(report: SessionReport): void {
    if (this.#destroyed) return;
    this.current = { ...this.current, report };
  }

  updateTitle(fields: Partial<SessionRecord>): void {
    if (this.#destroyed) return;
    this.current = { ...this.current, ...fields, uuid: this.current.uuid };
  }

  /** Reads the session and adopts it; joins a read that is already running. */
  async refresh(options: RefreshOptions = {}): Promise<SessionRecord | null> {
    if (this.#destroyed) return null;
    if (options.visible) this.#visibleRefreshes++;
    try {
      return await (this.#inFlight ?? this.#start());
    } catch (error) {
      if (options.throwOnError) throw error;
      return null;
    } finally {
      if (options.visible) this.#visibleRefreshes--;
    }
  }

  /** Refreshes when the last read started at least `minIntervalMs` ago (or joins a running one). */
  refreshIfStale(options: RefreshIfStaleOptions = {}): Promise<SessionRecord | null> {
    if (this.#destroyed) return Promise.resolve(null);
    if (this.#inFlight) return this.refresh(options);
    const minIntervalMs = options.minIntervalMs ?? this.#focusMinMs;
    if (this.#now() - this.#lastStartedAt < minIntervalMs) return Promise.resolve(null);
    return this.refresh(options);
  }

  #start(): Promise<SessionRecord> {
    this.#lastStartedAt = this.#now();
    const uuid = this.current.uuid;
    const run = (async () => {
      try {
        const session = await readSession(this.#client, uuid);
        if (!this.#destroyed) {
          this.lastRefreshedAtMs = this.#now();
          this.adopt(session);
        }
        return session;
      } catch (error) {
        if (!this.#destroyed) {
          this.lastRefreshError = error;
          console.error("[session-v3] detail refresh failed:", error);
          this.#onError?.(error);
        }
        throw error;
      } finally {
        this.#inFlight = null;
      }
    })();
    this.#inFlight = run;
    // Nobody may be waiting (a polling tick): the failure is already told above.
    run.catch(() => undefined);
    return run;
  }

  startPolling(): void {
    if (this.#destroyed) return;
    this.#pollingEnabled = true;
    this.#evaluatePolling();
  }

  stopPolling(): void {
    this.#pollingEnabled = false;
    this.#evaluatePolling();
  }

  destroy(): void {
    this.#destroyed = true;
    this.#evaluatePolling();
  }

  // The timer runs at the interval the session asks for; it is restarted only when that changes.
  #evaluatePolling(): void {
    const wanted = this.#pollingEnabled && !this.#destroyed ? pollInterval(this.current, this.#fastMs) : null;
    if (wanted === this.#interval) return;
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    this.#interval = wanted;
    if (wanted !== null) {
      this.#timer = setInterval(() => {
        void this.refresh();
      }, wanted);
    }
  }
}
