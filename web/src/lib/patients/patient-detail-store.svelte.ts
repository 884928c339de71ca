// One patient as last read, read again on demand, on focus (at most every 30 s) and by polling
// while the service rewrites the file: every 2 s while "updating", 15 s while "waiting_for_report".
import type { ApiClient } from "$lib/api/client";
import { isPatientRecord, type PatientRecord } from "./record";

export interface PatientDetailStoreOptions {
  client: Pick<ApiClient, "GET">;
  getCurrent: () => PatientRecord;
  adopt: (patient: PatientRecord) => void;
  focusRefreshMinIntervalMs?: number;
  updatingPollIntervalMs?: number;
  waitingPollIntervalMs?: number;
  onError?: (error: unknown) => void;
  now?: () => number;
}

export interface PatientRefreshOptions {
  visible?: boolean;
  throwOnError?: boolean;
}

/** The next poll's delay for a record status, or null when there is nothing to wait for. */
export function patientPollDelay(status: unknown, updatingMs = 2_000, waitingMs = 15_000): number | null {
  if (status === "updating") return updatingMs;
  if (status === "waiting_for_report") return waitingMs;
  return null;
}

export class PatientDetailStore {
  isRefreshing = $state(0);
  lastRefreshedAtMs = $state<number | null>(null);
  lastRefreshError = $state<unknown>(null);

  readonly #o: Required<Omit<PatientDetailStoreOptions, "onError">> & Pick<PatientDetailStoreOptions, "onError">;
  #inFlight: { uuid: string; promise: Promise<PatientRecord | null> } | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #polling = false;
  #destroyed = false;
  #lastStart: { at: number; uuid: string } | null = null;

  constructor(options: PatientDetailStoreOptions) {
    this.#o = {
      focusRefreshMinIntervalMs: 30_000,
      updatingPollIntervalMs: 2_000,
      waitingPollIntervalMs: 15_000,
      now: () => Date.now(),
      ...options,
    };
  }

  get current(): PatientRecord {
    return this.#o.getCurrent();
  }

  get shouldPoll(): boolean {
    const status = this.current.record_update_status;
    return status === "waiting_for_report" || status === "updating";
  }

  refresh(options: PatientRefreshOptions = {}): Promise<PatientRecord | null> {
    const uuid = this.current.uuid;
    if (options.visible) this.isRefreshing++;
    let run: Promise<PatientRecord | null>;
    if (this.#inFlight && this.#inFlight.uuid === uuid) {
      run = this.#inFlight.promise;
    } else {
      this.#lastStart = { at: this.#o.now(), uuid };
      const promise = this.#read(uuid).finally(() => {
        if (this.#inFlight?.promise === promise) this.#inFlight = null;
        this.#planPoll();
      });
      this.#inFlight = { uuid, promise };
      run = promise;
    }
    return run
      .then(
        (value) => value,
        (error) => {
          if (options.throwOnError) throw error;
          return null;
        },
      )
      .finally(() => {
        if (options.visible) this.isRefreshing--;
      });
  }

  refreshIfStale(options: PatientRefreshOptions & { minIntervalMs?: number } = {}): Promise<PatientRecord | null> {
    const uuid = this.current.uuid;
    const min = options.minIntervalMs ?? this.#o.focusRefreshMinIntervalMs;
    const running = this.#inFlight?.uuid === uuid;
    const stale = !this.#lastStart || this.#lastStart.uuid !== uuid || this.#o.now() - this.#lastStart.at >= min;
    if (running || stale) return this.refresh(options);
    return Promise.resolve(null);
  }

  startPolling(): void {
    this.#polling = true;
    this.#planPoll();
  }

  stopPolling(): void {
    this.#polling = false;
    this.#clearTimer();
  }

  destroy(): void {
    this.#destroyed = true;
    this.stopPolling();
  }

  async #read(uuid: string): Promise<PatientRecord | null> {
    try {
      const reply = await this.#o.client.GET("/api/patients/{uuid}/", { params: { path: { uuid } } });
      if (reply.error !== undefined || !isPatientRecord(reply.data)) {
        const message = (reply.error as { message?: unknown } | undefined)?.message;
        throw new Error(typeof message === "string" && message ? message : "Patient detail refresh failed.");
      }
      if (reply.data.uuid !== uuid) throw new Error("Patient detail refresh returned an unexpected patient.");
      if (!this.#destroyed && this.current.uuid === uuid) {
        this.#o.adopt(reply.data);
        this.lastRefreshedAtMs = this.#o.now();
        this.lastRefreshError = null;
      }
      return reply.data;
    } catch (error) {
      this.lastRefreshError = error;
      console.error("[patients] detail refresh failed:", error);
      this.#o.onError?.(error);
      throw error;
    }
  }

  #planPoll(): void {
    this.#clearTimer();
    if (!this.#polling || this.#destroyed) return;
    const delay = patientPollDelay(this.current.record_update_status, this.#o.updatingPollIntervalMs, this.#o.waitingPollIntervalMs);
    if (delay === null) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.refresh();
    }, delay);
  }

  #clearTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
