// The browser segment store of one recording: cuts whole chunks into segments, checksums and
// stores them before any upload, uploads them one at a time, and clears the local data once the
// stop is declared and everything is delivered.

import { breadcrumb } from "./breadcrumbs";
import { deleteRecordingData, type LocalStore } from "./local-store";
import { touchLocalHeartbeat, writeRecord, type RecordIdentity } from "./records";
import type { OlderRecordingApi } from "./service";
import { uploadSegmentWithRetries } from "./upload";
import { nowRfc3339, segmentId, type StoredAudioSegment } from "./types";

export const SEGMENT_BYTES = 320_000;
export const REQUIRED_STORAGE_BYTES = 432_000_000;
const LOCAL_HEARTBEAT_MS = 5_000;

export class RecordingStorageQuotaError extends Error {
  constructor() {
    super("Recording local storage quota is insufficient.");
    this.name = "RecordingStorageQuotaError";
  }
}

export interface StorageReadiness {
  persistent: boolean | null;
  usageBytes: number | null;
  quotaBytes: number | null;
  availableBytes: number | null;
  requiredBytes: number;
  sufficient: boolean | null;
  reason: string;
}

export async function checkStorageReadiness(storage: StorageManager | undefined = globalThis.navigator?.storage): Promise<StorageReadiness> {
  const out: StorageReadiness = { persistent: null, usageBytes: null, quotaBytes: null, availableBytes: null, requiredBytes: REQUIRED_STORAGE_BYTES, sufficient: null, reason: "storage_api_unavailable" };
  if (!storage) return report(out);
  try {
    out.persistent = storage.persist ? await storage.persist() : storage.persisted ? await storage.persisted() : null;
  } catch {
    out.persistent = null;
  }
  let estimate: StorageEstimate | null = null;
  try {
    estimate = storage.estimate ? await storage.estimate() : null;
  } catch {
    estimate = null;
  }
  if (!estimate || typeof estimate.quota !== "number") {
    out.reason = "estimate_unavailable";
    return report(out);
  }
  out.usageBytes = estimate.usage ?? 0;
  out.quotaBytes = estimate.quota;
  out.availableBytes = Math.max(0, out.quotaBytes - out.usageBytes);
  out.sufficient = out.availableBytes >= REQUIRED_STORAGE_BYTES;
  out.reason = !out.sufficient ? "quota_insufficient" : out.persistent ? "persistent_granted" : "persistent_denied";
  return report(out);
}

function report(r: StorageReadiness): StorageReadiness {
  breadcrumb("recording_storage_readiness_checked", { ...r }, r.sufficient === false ? "warning" : "info");
  return r;
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes.slice().buffer);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export async function buildSegment(who: RecordIdentity, index: number, bytes: Uint8Array): Promise<StoredAudioSegment> {
  return {
    id: segmentId(who.recordingUuid, index),
    sessionUuid: who.sessionUuid,
    recordingUuid: who.recordingUuid,
    segment_index: index,
    byte_size: bytes.byteLength,
    duration_ms: Math.round((bytes.byteLength / 32_000) * 1_000),
    checksum_sha256: await sha256Hex(bytes),
    bytes: bytes.slice(),
    createdAt: nowRfc3339(),
  };
}

export interface SegmentStoreDeps {
  store: LocalStore;
  api: OlderRecordingApi;
  readiness?: () => Promise<StorageReadiness>;
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
}

export class BrowserSegmentStore {
  readonly who: RecordIdentity;
  #chunks: Uint8Array[] = [];
  #bytes = 0;
  nextSegmentIndex = 0;
  #stopped = false;
  #uploadsEnabled = false;
  #uploadQueue: Promise<void> = Promise.resolve();
  #flushQueue: Promise<void> = Promise.resolve();
  #queued = new Set<string>();
  #persisting = new Set<Promise<void>>();
  #persistErrors: unknown[] = [];
  #heartbeat: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly deps: SegmentStoreDeps,
    who: RecordIdentity,
  ) {
    this.who = who;
  }

  get segmentCount(): number {
    return this.nextSegmentIndex;
  }

  async prepare(): Promise<void> {
    const readiness = await (this.deps.readiness ?? checkStorageReadiness)();
    if (readiness.sufficient === false) throw new RecordingStorageQuotaError();
    await this.deps.store.prepare();
    await writeRecord(this.deps.store, this.who, { kind: "start" });
    this.#heartbeat = setInterval(() => {
      touchLocalHeartbeat(this.deps.store, this.who.recordingUuid).catch((e) => console.warn("Local recording heartbeat failed:", e));
    }, LOCAL_HEARTBEAT_MS);
  }

  append(chunk: ArrayBuffer | Uint8Array): void {
    if (this.#stopped) return;
    const copy = chunk instanceof Uint8Array ? chunk.slice() : new Uint8Array(chunk.slice(0));
    this.#chunks.push(copy);
    this.#bytes += copy.byteLength;
    if (this.#bytes >= SEGMENT_BYTES) this.#track(this.flush());
  }

  #track(p: Promise<void>): void {
    const guarded = p.catch((e) => void this.#persistErrors.push(e));
    this.#persisting.add(guarded);
    void guarded.finally(() => this.#persisting.delete(guarded));
  }

  /** Cuts what is buffered into the next segment (flushes run one after another). */
  flush(): Promise<void> {
    const run = this.#flushQueue.then(() => this.#flushNow());
    this.#flushQueue = run.catch(() => undefined);
    return run;
  }

  async #flushNow(): Promise<void> {
    if (this.#bytes === 0) return;
    // Whole chunks up to one segment's size: after a refused write the buffer holds more, and a
    // segment never grows past what the service takes.
    let taken = 0;
    let size = 0;
    while (taken < this.#chunks.length && size < SEGMENT_BYTES) size += this.#chunks[taken++].byteLength;
    const chunks = this.#chunks.slice(0, taken);
    this.#chunks = this.#chunks.slice(taken);
    this.#bytes -= size;
    const index = this.nextSegmentIndex++;
    const bytes = new Uint8Array(size);
    let offset = 0;
    for (const c of chunks) {
      bytes.set(c, offset);
      offset += c.byteLength;
    }
    try {
      const segment = await buildSegment(this.who, index, bytes);
      await this.deps.store.putSegment(segment);
      if (this.#uploadsEnabled && !this.#stopped) this.#queueUpload(segment);
    } catch (error) {
      // Back in front of the buffer, for the next flush.
      this.nextSegmentIndex = index;
      this.#chunks = [...chunks, ...this.#chunks];
      this.#bytes += size;
      breadcrumb("recording_segment_local_persist_failed", { recording_uuid: this.who.recordingUuid, segment_index: index, byte_size: size }, "error");
      throw error;
    }
  }

  enableUploads(): void {
    if (this.#uploadsEnabled) return;
    this.#uploadsEnabled = true;
    void this.#queueStored();
  }

  async #queueStored(): Promise<void> {
    try {
      for (const s of await this.deps.store.getSegments(this.who.recordingUuid)) this.#queueUpload(s);
    } catch (error) {
      console.warn("Queuing pending segments failed:", error);
      breadcrumb("recording_pending_segment_queue_failed", { recording_uuid: this.who.recordingUuid }, "warning");
    }
  }

  #queueUpload(segment: StoredAudioSegment): void {
    if (this.#queued.has(segment.id)) return;
    this.#queued.add(segment.id);
    this.#uploadQueue = this.#uploadQueue.then(async () => {
      try {
        await uploadSegmentWithRetries(this.deps, segment, this.who.ownerClientId);
      } catch (error) {
        console.warn("Audio segment upload failed:", error);
        breadcrumb("recording_segment_upload_failed", { recording_uuid: this.who.recordingUuid, segment_index: segment.segment_index }, "warning");
      } finally {
        this.#queued.delete(segment.id);
        await this.clearWhenComplete().catch(() => undefined);
      }
    });
  }

  /** Waits for the uploads queued so far (tests and the journeys). */
  uploadsSettled(): Promise<void> {
    return this.#uploadQueue;
  }

  async stopAndFinalize(): Promise<{ segmentCount: number; captureClosedAt: string }> {
    this.#stopped = true;
    await Promise.all([...this.#persisting]);
    // A refused write leaves its chunks in the buffer: the stop writes them again, and fails
    // only while some of them are still not stored.
    while (this.#bytes > 0) await this.flush();
    this.#persistErrors = [];
    const captureClosedAt = nowRfc3339();
    await writeRecord(this.deps.store, this.who, { kind: "capture_closed", segmentCount: this.segmentCount, closedAt: captureClosedAt });
    this.#uploadsEnabled = true;
    await this.#queueStored();
    this.#stopHeartbeat();
    return { segmentCount: this.segmentCount, captureClosedAt };
  }

  async stopDeclared(): Promise<void> {
    await writeRecord(this.deps.store, this.who, { kind: "stop_declared" });
    await this.clearWhenComplete();
  }

  async clearWhenComplete(): Promise<void> {
    const record = await this.deps.store.getRecording(this.who.recordingUuid);
    if (!record?.stopManifestDeclaredAt || this.#queued.size > 0 || this.#persisting.size > 0) return;
    if ((await this.deps.store.getSegmentEntries(this.who.recordingUuid)).length > 0) return;
    await deleteRecordingData(this.deps.store, this.who.recordingUuid);
  }

  release(): void {
    this.#stopped = true;
    this.#chunks = [];
    this.#bytes = 0;
    this.#stopHeartbeat();
  }

  async abort(): Promise<void> {
    this.release();
    await deleteRecordingData(this.deps.store, this.who.recordingUuid);
  }

  #stopHeartbeat(): void {
    if (this.#heartbeat) clearInterval(this.#heartbeat);
    this.#heartbeat = null;
  }
}
