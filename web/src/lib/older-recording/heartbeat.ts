// The heartbeat runtime: keeps the recording alive at the service under the lease it grants.

import type { OlderRecordingApi } from "./service";
import type { RuntimeStatus } from "./live-capture";
import { readTime, type ServiceRecording } from "./types";

export const HEARTBEAT_INTERVAL_MS = 5_000;
export const MIN_LEASE_MS = 5_000;

/**
 * The local deadline: the lease length by the service's own clock (`lease_expires_at` minus the
 * first present of `last_heartbeat_at`, `confirmed_at`, `started_at`, at least 5 s), counted from
 * the local moment the answer arrived. Null when a time is missing or unreadable.
 */
export function leaseDeadline(recording: ServiceRecording, receivedAt: number): number | null {
  const expires = readTime(recording.lease_expires_at);
  const fromText = recording.last_heartbeat_at ?? recording.confirmed_at ?? recording.started_at ?? null;
  const from = readTime(fromText);
  if (expires === null || from === null) return null;
  return receivedAt + Math.max(MIN_LEASE_MS, expires - from);
}

export interface HeartbeatCallbacks {
  onRecording(recording: ServiceRecording): void;
  onShouldStop(recording: ServiceRecording): void;
  onLost(): void;
}

export class HeartbeatRuntime {
  status: RuntimeStatus = "idle";
  #timer: ReturnType<typeof setInterval> | null = null;
  #recording: ServiceRecording | null = null;
  #clientId = "";
  #deadline: number | null = null;
  #inFlight = false;
  #failures = 0;
  #callbacks: HeartbeatCallbacks | null = null;
  #generation = 0;

  constructor(
    private readonly api: OlderRecordingApi,
    private readonly now: () => number = Date.now,
    private readonly onStatus: (s: RuntimeStatus) => void = () => undefined,
  ) {}

  get deadline(): number | null {
    return this.#deadline;
  }
  get failureCount(): number {
    return this.#failures;
  }

  start(recording: ServiceRecording, clientInstanceId: string, callbacks: HeartbeatCallbacks): void {
    this.stop();
    this.#generation += 1;
    this.#recording = recording;
    this.#clientId = clientInstanceId;
    this.#callbacks = callbacks;
    this.#failures = 0;
    this.#deadline = leaseDeadline(recording, this.now());
    this.#set("live");
    this.#timer = setInterval(() => void this.tick(), HEARTBEAT_INTERVAL_MS);
  }

  stop(): void {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
    this.#generation += 1;
    this.#inFlight = false;
    this.#set("idle");
  }

  #set(s: RuntimeStatus): void {
    this.status = s;
    this.onStatus(s);
  }

  #expired(): boolean {
    return this.#deadline !== null && this.now() >= this.#deadline;
  }

  #lose(): void {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
    this.#set("unhealthy");
    this.#callbacks?.onLost();
  }

  async tick(): Promise<void> {
    if (this.status !== "live" || !this.#recording || this.#inFlight) return;
    if (this.#expired()) return this.#lose();
    const generation = this.#generation;
    this.#inFlight = true;
    try {
      const reply = await this.api.heartbeat(this.#recording.uuid, this.#clientId);
      if (generation !== this.#generation) return;
      this.#failures = 0;
      this.#recording = reply.recording;
      this.#callbacks?.onRecording(reply.recording);
      this.#deadline = leaseDeadline(reply.recording, this.now());
      if (reply.should_continue === false) {
        const cb = this.#callbacks;
        this.stop();
        cb?.onShouldStop(reply.recording);
      }
    } catch (error) {
      if (generation !== this.#generation) return;
      console.warn("Recording heartbeat failed:", error);
      this.#failures += 1;
      if (this.#expired()) this.#lose();
    } finally {
      if (generation === this.#generation) this.#inFlight = false;
    }
  }
}
