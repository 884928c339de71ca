// Recovery of recordings that a closed or crashed window left behind: the scan of the local store,
// the recovery of one recording, and the runner of the application layout.
//
// In the desktop shell the native synchronisation worker delivers the native store itself. Two
// deliverers of one record would race over the same segment files, so there the recovery never
// uploads: it hands the records to the worker (configured and started, then one pass) and reports
// what that pass did. The browser recovers its own database.

import { breadcrumb } from "./breadcrumbs";
import { deleteRecordingData, type LocalStore } from "./local-store";
import { writeRecord, type RecordIdentity } from "./records";
import { isTerminalStopError, isTerminalUploadError, ServiceError, type OlderRecordingApi, type SegmentStatus } from "./service";
import { uploadSegmentWithRetries, type UploadDeps } from "./upload";
import { errorMessage, readTime, type StoredRecording } from "./types";

export const STALENESS_LIMIT_MS = 30_000;
export const RECOVERY_INTERVAL_MS = 60_000;
export const NO_LONGER_ACCEPTING = "Recording no longer accepts pending local audio segments.";
const ACCEPTING = new Set(["recording", "stop_requested", "stopping", "recovery_pending"]);

export interface RecoveryCandidate {
  sessionUuid: string;
  recordingUuid: string;
  ownerClientId: string | null;
  status: string;
  pendingSegmentCount: number;
  lastHeartbeatAt: string | null;
}

export interface RecoveryResult {
  recordingUuid: string;
  segmentCount: number;
  uploadedSegmentCount: number;
  skippedAlreadyConfirmedSegmentCount: number;
  confirmedSegmentCount: number;
}

/** A record is stale once its last sign of life is at least `limitMs` old (or unreadable). */
export function isStale(record: StoredRecording, now: number, limitMs: number): boolean {
  const when = readTime(record.status === "active" ? record.lastHeartbeatAt : record.updatedAt);
  return when === null || now - when >= limitMs;
}

export async function scan(store: LocalStore, limitMs = STALENESS_LIMIT_MS, now: () => number = Date.now): Promise<RecoveryCandidate[]> {
  const records = await store.getAllRecordings();
  const segments = await store.getAllSegmentEntries();
  const counts = new Map<string, { sessionUuid: string; count: number }>();
  for (const s of segments) {
    const c = counts.get(s.recordingUuid) ?? { sessionUuid: s.sessionUuid, count: 0 };
    c.count += 1;
    counts.set(s.recordingUuid, c);
  }
  const at = now();
  const out: RecoveryCandidate[] = [];
  const known = new Set<string>();
  for (const r of records) {
    known.add(r.recordingUuid);
    if (r.status === "blocked" || !isStale(r, at, limitMs)) continue;
    out.push({
      sessionUuid: r.sessionUuid,
      recordingUuid: r.recordingUuid,
      ownerClientId: r.ownerClientId || null,
      status: r.status,
      pendingSegmentCount: counts.get(r.recordingUuid)?.count ?? 0,
      lastHeartbeatAt: r.lastHeartbeatAt || null,
    });
  }
  for (const [recordingUuid, c] of counts) {
    if (known.has(recordingUuid)) continue;
    out.push({ sessionUuid: c.sessionUuid, recordingUuid, ownerClientId: null, status: "orphaned_segments", pendingSegmentCount: c.count, lastHeartbeatAt: null });
  }
  return out.sort((a, b) => (a.recordingUuid < b.recordingUuid ? -1 : a.recordingUuid > b.recordingUuid ? 1 : 0));
}

export interface RecoverDeps extends UploadDeps {
  clientInstanceId: string;
}

const accepting = (s: SegmentStatus) => s.audio_segments_closed_at === null && ACCEPTING.has(s.recording_status);

export async function recover(deps: RecoverDeps, sessionUuid: string, recordingUuid: string, owner?: string | null): Promise<RecoveryResult> {
  const { api, store } = deps;
  const existing = await store.getRecording(recordingUuid);
  const who: RecordIdentity = { sessionUuid, recordingUuid, ownerClientId: owner || existing?.ownerClientId || deps.clientInstanceId };
  try {
    await writeRecord(store, who, { kind: "recovering" });
    let record = await store.getRecording(recordingUuid);
    if (record?.stopRequestedAt) {
      await api.stopRequest(recordingUuid, who.ownerClientId);
      record = await writeRecord(store, who, { kind: "stop_requested", at: record.stopRequestedAt });
    }
    if (record && record.expectedSegmentCount !== null && record.captureClosedAt && !record.stopManifestDeclaredAt) {
      await api.stop(recordingUuid, who.ownerClientId, record.expectedSegmentCount, record.captureClosedAt);
      record = await writeRecord(store, who, { kind: "stop_declared" });
    }
    let status = await api.segmentStatus(recordingUuid);
    const local = await store.getSegments(recordingUuid);
    const confirmed = new Set(status.confirmed_segment_indexes);
    if (local.some((s) => !confirmed.has(s.segment_index)) && !accepting(status)) throw new ServiceError(NO_LONGER_ACCEPTING, "recording_not_accepting_segments");
    const highestLocal = local.length ? Math.max(...local.map((s) => s.segment_index)) + 1 : 0;
    const highestConfirmed = status.confirmed_segment_indexes.length ? Math.max(...status.confirmed_segment_indexes) + 1 : 0;
    const segmentCount = Math.max(record?.expectedSegmentCount ?? 0, highestLocal, highestConfirmed);
    let uploaded = 0;
    let skipped = 0;
    for (const segment of local) {
      if (confirmed.has(segment.segment_index)) {
        await store.deleteSegment(segment.id);
        skipped += 1;
      } else {
        await uploadSegmentWithRetries(deps, segment, who.ownerClientId);
        uploaded += 1;
      }
    }
    if (uploaded > 0) status = await api.segmentStatus(recordingUuid);
    if ((await store.getSegmentEntries(recordingUuid)).length === 0) await deleteRecordingData(store, recordingUuid);
    return {
      recordingUuid,
      segmentCount,
      uploadedSegmentCount: uploaded,
      skippedAlreadyConfirmedSegmentCount: skipped,
      confirmedSegmentCount: status.confirmed_segment_count,
    };
  } catch (error) {
    const message = errorMessage(error);
    const terminal = message === NO_LONGER_ACCEPTING || isTerminalStopError(message) || isTerminalUploadError(message);
    try {
      await writeRecord(store, who, terminal ? { kind: "blocked", error: message } : { kind: "failed", error: message || "Recording recovery failed." });
    } catch (markError) {
      console.error("Failed to mark the recording after a failed recovery:", markError);
    }
    throw error;
  }
}

/** What the runner asks of its platform. */
export interface RecoveryEngine {
  scan(limitMs: number): Promise<RecoveryCandidate[]>;
  recover(candidate: RecoveryCandidate, owner: string): Promise<RecoveryResult>;
}

export function browserRecoveryEngine(deps: RecoverDeps): RecoveryEngine {
  return {
    scan: (limitMs) => scan(deps.store, limitMs),
    recover: (c, owner) => recover(deps, c.sessionUuid, c.recordingUuid, owner),
  };
}

export interface NativeHandOff {
  /** Brings the native worker up with the held session token (configure, start). */
  ensureWorker(): Promise<void>;
  /** One synchronisation pass inside the call; its counts. */
  flushOnce(): Promise<Record<string, number>>;
  /** True while this window's own capture writes the record (never handed on then). */
  ownsLiveCapture(recordingUuid: string): boolean;
}

/**
 * The shell's recovery: every candidate goes to the native worker, which alone uploads and deletes
 * native records. One pass per scan serves every candidate of that scan.
 */
export function nativeRecoveryEngine(store: LocalStore, handOff: NativeHandOff): RecoveryEngine {
  let pass: Promise<Record<string, number>> | null = null;
  return {
    async scan(limitMs) {
      pass = null;
      return (await scan(store, limitMs)).filter((c) => !handOff.ownsLiveCapture(c.recordingUuid));
    },
    async recover(candidate) {
      pass ??= handOff.ensureWorker().then(() => handOff.flushOnce());
      const counts = await pass;
      const left = await store.getRecording(candidate.recordingUuid);
      if (left && (left.status === "blocked" || left.status === "failed")) throw new Error(left.lastError || "Recording recovery failed.");
      return {
        recordingUuid: candidate.recordingUuid,
        segmentCount: left?.expectedSegmentCount ?? candidate.pendingSegmentCount,
        uploadedSegmentCount: counts.uploaded_segment_count ?? 0,
        skippedAlreadyConfirmedSegmentCount: counts.skipped_already_confirmed_segment_count ?? 0,
        confirmedSegmentCount: 0,
      };
    },
  };
}

/** The layout's runner: at once, every minute, when the network is back and when the page shows. */
export class RecoveryRunner {
  #running: Promise<void> | null = null;
  #mounted = false;
  #timer: ReturnType<typeof setInterval> | null = null;
  #cleanup: (() => void)[] = [];

  constructor(
    private readonly engine: RecoveryEngine,
    private readonly clientInstanceId: () => string,
  ) {}

  mount(): () => void {
    this.#mounted = true;
    void this.runOnce();
    this.#timer = setInterval(() => void this.runOnce(), RECOVERY_INTERVAL_MS);
    if (typeof window !== "undefined") {
      const online = () => {
        breadcrumb("recording_network_online");
        void this.runOnce();
      };
      const visible = () => {
        breadcrumb("recording_recovery_visibility_changed", { visibility: document.visibilityState });
        if (document.visibilityState === "visible") void this.runOnce();
      };
      window.addEventListener("online", online);
      document.addEventListener("visibilitychange", visible);
      this.#cleanup.push(() => window.removeEventListener("online", online), () => document.removeEventListener("visibilitychange", visible));
    }
    return () => this.unmount();
  }

  unmount(): void {
    this.#mounted = false;
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
    for (const c of this.#cleanup.splice(0)) c();
  }

  /** One scan and its recoveries; joins a scan already running. */
  runOnce(): Promise<void> {
    if (!this.#mounted) return Promise.resolve();
    this.#running ??= this.#run().finally(() => (this.#running = null));
    return this.#running;
  }

  async #run(): Promise<void> {
    let candidates: RecoveryCandidate[];
    try {
      candidates = await this.engine.scan(STALENESS_LIMIT_MS);
    } catch (error) {
      console.error("Failed to scan interrupted recordings:", error);
      breadcrumb("recording_recovery_scan_failed", {}, "warning");
      return;
    }
    breadcrumb("recording_recovery_scan_completed", { candidate_count: candidates.length });
    for (const c of candidates) {
      if (!this.#mounted) return;
      try {
        await this.engine.recover(c, c.ownerClientId || this.clientInstanceId());
        breadcrumb("recording_recovery_completed", { recording_uuid: c.recordingUuid, pending_segment_count: c.pendingSegmentCount });
      } catch (error) {
        console.error("Failed to recover interrupted recording:", error);
        breadcrumb("recording_recovery_failed", { recording_uuid: c.recordingUuid, status: c.status, pending_segment_count: c.pendingSegmentCount }, "warning");
      }
    }
  }
}
