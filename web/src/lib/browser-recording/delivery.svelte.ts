// Uploads of a browser recording: the live pump and heartbeat while it records, then the stop (or
// cancel) declaration and the drain of what is left, in the background after the page's recording
// has returned to idle.
import { apiClient, type ApiClient } from "$lib/api/client";
import { postRecordingIncident } from "$lib/recording/incidents";
import type { DeliveryBegin, RecordingDelivery } from "$lib/recording/types";
import { clientInstanceId as pageClientInstanceId } from "$lib/recording/ids";
import { claimRecording, purgeUnclaimedRecordings, releaseRecording } from "./liveness";
import * as store from "./store";
import { WAV_HEADER_BYTES } from "./wav";

export const PUMP_MS = 2_000;
export const HEARTBEAT_MS = 30_000;
export const SEGMENT_WAITS_MS = [300, 600, 1_200];
export const DECLARATION_WAITS_MS = [500, 1_000, 2_000];
/** Waits between the drain's rounds once a round failed; the last one repeats while the page lives. */
export const DRAIN_WAITS_MS = [2_000, 5_000, 10_000, 30_000, 60_000];

type Client = Pick<ApiClient, "POST">;
type Store = Pick<typeof store, "listPending" | "discardSegment" | "discardRecording" | "segmentCount" | "finalizeRecording">;

export interface DeliveryDependencies {
  client: () => Client;
  store: Store;
  fetch: () => typeof fetch;
  incident: (recordingUuid: string, code: string, details: Record<string, string>) => void;
  /** The SHA-256 of the bytes as 64 lower-case hexadecimal digits. */
  sha256: (bytes: Uint8Array) => Promise<string>;
  /** The waits between attempts (a timer unless given). */
  wait?: (ms: number) => Promise<void>;
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes as BufferSource);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

const defaults: DeliveryDependencies = {
  client: () => apiClient,
  store,
  fetch: () => globalThis.fetch.bind(globalThis),
  incident: postRecordingIncident,
  sha256: sha256Hex,
};

export class TerminalSegmentError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TerminalSegmentError";
  }
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function serviceFailure(error: unknown, fallback: string): Error {
  const body = error && typeof error === "object" ? (error as { code?: unknown; message?: unknown }) : {};
  const message = typeof body.message === "string" && body.message ? body.message : fallback;
  return body.code === "recording_segments_closed" ? new TerminalSegmentError(message) : new Error(message);
}

function closedByService(error: unknown): boolean {
  return !!error && typeof error === "object" && (error as { code?: unknown }).code === "recording_segments_closed";
}


/** One upload attempt of a stored segment: address, presigned upload, confirmation, local removal. */
async function uploadOnce(deps: DeliveryDependencies, recordingUuid: string, clientInstanceId: string, segment: store.PendingSegment): Promise<void> {
  const pcm = (await segment.wav()).subarray(WAV_HEADER_BYTES);
  const body = {
    client_instance_id: clientInstanceId,
    segment_index: segment.index,
    byte_size: pcm.byteLength,
    checksum_sha256: await deps.sha256(pcm),
  };
  const path = { params: { path: { uuid: recordingUuid } }, body };
  const address = await deps.client().POST("/api/v3/recordings/{uuid}/segments/upload-url/", path);
  const target = address.data as { upload_url?: unknown; method?: unknown; headers?: unknown } | undefined;
  if (address.error !== undefined || !target || typeof target.upload_url !== "string") throw serviceFailure(address.error, "Segment upload failed.");
  const headers: Record<string, string> = { ...((target.headers as Record<string, string> | undefined) ?? {}) };
  const put = await deps.fetch()(target.upload_url, {
    method: typeof target.method === "string" ? target.method : "PUT",
    headers,
    body: pcm.slice() as BodyInit,
  });
  if (put.status < 200 || put.status > 299) throw new Error(`Segment S3 PUT failed with ${put.status}.`);
  const confirmed = await deps.client().POST("/api/v3/recordings/{uuid}/segments/complete/", path);
  if (confirmed.error !== undefined) throw serviceFailure(confirmed.error, "Segment upload failed.");
  await deps.store.discardSegment(recordingUuid, segment.index);
}

/** Uploads one stored segment, up to four attempts; a closed recording is not retried. */
export async function uploadSegment(
  recordingUuid: string,
  clientInstanceId: string,
  segment: store.PendingSegment,
  deps: DeliveryDependencies = defaults,
): Promise<void> {
  let last: unknown;
  for (let attempt = 0; attempt <= SEGMENT_WAITS_MS.length; attempt++) {
    if (attempt > 0) await (deps.wait ?? wait)(SEGMENT_WAITS_MS[attempt - 1]);
    try {
      await uploadOnce(deps, recordingUuid, clientInstanceId, segment);
      return;
    } catch (error) {
      if (error instanceof TerminalSegmentError) throw error;
      last = error;
    }
  }
  throw last instanceof Error ? last : new Error("Segment upload failed.");
}

async function uploadPending(deps: DeliveryDependencies, recordingUuid: string, clientInstanceId: string): Promise<void> {
  for (const segment of await deps.store.listPending(recordingUuid)) {
    await uploadSegment(recordingUuid, clientInstanceId, segment, deps);
  }
}

async function declare(deps: DeliveryDependencies, step: "stop" | "cancel", recordingUuid: string, body: Record<string, unknown>): Promise<void> {
  let last: unknown;
  for (let attempt = 0; attempt <= DECLARATION_WAITS_MS.length; attempt++) {
    if (attempt > 0) await (deps.wait ?? wait)(DECLARATION_WAITS_MS[attempt - 1]);
    try {
      const path = step === "stop" ? "/api/v3/recordings/{uuid}/stop/" : "/api/v3/recordings/{uuid}/cancel/";
      const { error } = await deps.client().POST(path, { params: { path: { uuid: recordingUuid } }, body });
      if (error === undefined) return;
      // The service has closed the recording: asking again changes nothing.
      if (closedByService(error)) throw serviceFailure(error, `Recording ${step} failed.`);
      last = error;
    } catch (error) {
      if (error instanceof TerminalSegmentError) throw error;
      last = error;
    }
  }
  throw last instanceof Error ? last : new Error(`Recording ${step} failed.`);
}

/** The stops and cancels being delivered after the page's recording ended. */
export class BackgroundDeliveries {
  inFlightCount = $state(0);
  readonly #running = new Set<string>();
  readonly #deps: DeliveryDependencies;

  constructor(deps: DeliveryDependencies = defaults) {
    this.#deps = deps;
  }

  #enter(id: string): boolean {
    if (this.#running.has(id)) return false;
    this.#running.add(id);
    this.inFlightCount = this.#running.size;
    return true;
  }

  #leave(id: string): void {
    releaseRecording(id);
    this.#running.delete(id);
    this.inFlightCount = this.#running.size;
  }

  /** Whether a stop or cancel of this recording is being delivered (its claim is the delivery's). */
  holds(recordingUuid: string): boolean {
    return this.#running.has(recordingUuid);
  }

  /**
   * Declares the stop and uploads what is stored, round after round while the page lives; the
   * recording stays claimed until the drain has ended, and a page that opens after this one
   * was closed takes the drain over (`resumeStoppedRecordings`).
   */
  async stopAndDrain(recordingUuid: string, clientInstanceId: string): Promise<void> {
    if (!this.#enter(recordingUuid)) return;
    const deps = this.#deps;
    claimRecording(recordingUuid, clientInstanceId);
    let declared = false;
    let reported = false;
    try {
      for (let round = 0; ; round++) {
        try {
          if (!declared) {
            // Marked stopped first: whatever ends this page, the next one delivers it.
            await deps.store.finalizeRecording(recordingUuid);
            const count = await deps.store.segmentCount(recordingUuid);
            await declare(deps, "stop", recordingUuid, { segment_count: count, client_instance_id: clientInstanceId });
            declared = true;
          }
          for (;;) {
            const pending = await deps.store.listPending(recordingUuid);
            if (pending.length === 0) break;
            for (const segment of pending) await uploadSegment(recordingUuid, clientInstanceId, segment, deps);
          }
          await deps.store.discardRecording(recordingUuid);
          return;
        } catch (error) {
          if (error instanceof TerminalSegmentError) {
            // The service takes nothing more of this recording: what is left here can never go.
            console.warn("[audio-v3] background stop+drain failed for " + recordingUuid + ":", error);
            if (!reported) deps.incident(recordingUuid, "stop_drain_failed", { phase: "stop_and_drain" });
            await deps.store.discardRecording(recordingUuid).catch((failure: unknown) => console.warn("[audio-v3] discard after a closed recording failed:", failure));
            return;
          }
          if (!reported) {
            console.warn("[audio-v3] background stop+drain failed for " + recordingUuid + ":", error);
            deps.incident(recordingUuid, "stop_drain_failed", { phase: "stop_and_drain" });
            reported = true;
          }
          await (deps.wait ?? wait)(DRAIN_WAITS_MS[Math.min(round, DRAIN_WAITS_MS.length - 1)]);
        }
      }
    } finally {
      this.#leave(recordingUuid);
    }
  }

  async cancelAndDiscard(recordingUuid: string, clientInstanceId: string): Promise<void> {
    if (!this.#enter(recordingUuid)) return;
    const deps = this.#deps;
    try {
      await declare(deps, "cancel", recordingUuid, { client_instance_id: clientInstanceId });
      await deps.store.discardRecording(recordingUuid);
    } catch (error) {
      console.warn("[audio-v3] background cancel failed for " + recordingUuid + ":", error);
      deps.incident(recordingUuid, "browser_cancel_delivery_failed", { phase: "cancel_and_discard" });
    } finally {
      this.#leave(recordingUuid);
    }
  }
}

export const backgroundDeliveries = new BackgroundDeliveries();

/**
 * At start-up: drains the stopped recordings that a closed page left behind and removes the
 * other recordings no open page claims.
 */
export function resumeStoppedRecordings(background: BackgroundDeliveries = backgroundDeliveries, clientInstanceId: string = pageClientInstanceId): Promise<void> {
  return purgeUnclaimedRecordings((recordingId, owner) => void background.stopAndDrain(recordingId, owner ?? clientInstanceId));
}

/** The delivery adapter of the browser path: live uploads and heartbeats, then the background end. */
export function createBrowserDelivery(background: BackgroundDeliveries = backgroundDeliveries, deps: DeliveryDependencies = defaults): RecordingDelivery {
  let pump: ReturnType<typeof setInterval> | null = null;
  let heartbeat: ReturnType<typeof setInterval> | null = null;

  function stopLive(): void {
    if (pump !== null) clearInterval(pump);
    if (heartbeat !== null) clearInterval(heartbeat);
    pump = heartbeat = null;
  }

  return {
    async begin({ recordingUuid, clientInstanceId, onStopRequested }: DeliveryBegin) {
      stopLive();
      let passing = false;
      pump = setInterval(() => {
        if (passing) return;
        passing = true;
        uploadPending(deps, recordingUuid, clientInstanceId)
          .catch((error) => console.warn("[audio-v3] upload pump error:", error))
          .finally(() => (passing = false));
      }, PUMP_MS);
      heartbeat = setInterval(() => {
        deps
          .client()
          .POST("/api/v3/recordings/{uuid}/heartbeat/", { params: { path: { uuid: recordingUuid } }, body: { client_instance_id: clientInstanceId } })
          .then(({ data, error }) => {
            if (error !== undefined) {
              console.warn("[audio-v3] heartbeat error:", error);
              return;
            }
            if ((data as { status?: unknown } | undefined)?.status !== "recording") onStopRequested("RecordingInvalidated");
          })
          .catch((error) => console.warn("[audio-v3] heartbeat error:", error));
      }, HEARTBEAT_MS);
    },
    stopLive,
    async finishStop(recordingUuid, clientInstanceId) {
      stopLive();
      // The drain goes on after the page's recording is back to idle.
      void background.stopAndDrain(recordingUuid, clientInstanceId);
    },
    async finishCancel(recordingUuid, clientInstanceId) {
      stopLive();
      void background.cancelAndDiscard(recordingUuid, clientInstanceId);
    },
    async discardLocal(recordingUuid) {
      await deps.store.discardRecording(recordingUuid);
    },
  };
}
