// Shapes of the older recording path: the local record and segment that both capture paths and the
// recovery share, and the recording as the service reports it.

export type LocalRecordStatus = "active" | "stop_requested" | "pending_stop" | "recovering" | "failed" | "blocked";

export interface StoredRecording {
  id: string;
  sessionUuid: string;
  recordingUuid: string;
  ownerClientId: string;
  status: LocalRecordStatus;
  createdAt: string;
  updatedAt: string;
  lastHeartbeatAt: string;
  lastError: string;
  stopRequestedAt: string | null;
  captureClosedAt: string | null;
  expectedSegmentCount: number | null;
  stopManifestDeclaredAt: string | null;
}

export interface StoredAudioSegment {
  id: string;
  sessionUuid: string;
  recordingUuid: string;
  segment_index: number;
  byte_size: number;
  duration_ms: number;
  checksum_sha256: string;
  bytes: Uint8Array;
  createdAt: string;
}

/** A stored segment without its audio: what lists of segments carry. */
export type StoredSegmentEntry = Omit<StoredAudioSegment, "bytes">;

export interface ServiceRecording {
  uuid: string;
  status: string;
  client_instance_id?: string | null;
  created_at?: string | null;
  started_at?: string | null;
  confirmed_at?: string | null;
  last_heartbeat_at?: string | null;
  lease_expires_at?: string | null;
  lease_state?: string | null;
  ended_at?: string | null;
  capture_closed_at?: string | null;
  available_audio_duration_ms?: number | null;
  expected_audio_duration_ms?: number | null;
  missing_audio_segment_count?: number | null;
  audio_completeness?: string | null;
}

export const ACTIVE_STATUSES = new Set(["starting", "recording", "stop_requested"]);
export const STOPPING_STATUSES = new Set(["stop_requested", "stopping", "recovery_pending", "processing", "partial_finalizing"]);
export const PROCESSED_STATUSES = new Set(["processing", "done", "done_partial"]);

export const isActiveRecording = (r: { status: string } | null | undefined): boolean => !!r && ACTIVE_STATUSES.has(r.status);
export const isStoppingRecording = (r: { status: string } | null | undefined): boolean => !!r && STOPPING_STATUSES.has(r.status);
export const isProcessedRecording = (r: { status: string } | null | undefined): boolean => !!r && PROCESSED_STATUSES.has(r.status);
export const leaseEnding = (r: ServiceRecording): boolean => r.lease_state === "expiring" || r.lease_state === "expired";

/** "{recordingUuid}:{index as six digits}". */
export function segmentId(recordingUuid: string, index: number): string {
  return `${recordingUuid}:${String(index).padStart(6, "0")}`;
}

export function nowRfc3339(): string {
  return new Date().toISOString();
}

/** Milliseconds since the epoch of an RFC 3339 text, or null when unreadable. */
export function readTime(text: string | null | undefined): number | null {
  if (typeof text !== "string" || text === "") return null;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

/** The message of any thrown value. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return String(error);
}

export function errorName(error: unknown): string {
  if (error && typeof error === "object" && typeof (error as { name?: unknown }).name === "string") return (error as { name: string }).name;
  return "";
}

/** Merges a recording into a list: same uuid replaced, newest `created_at` first. */
export function mergeRecording(list: readonly ServiceRecording[], recording: ServiceRecording): ServiceRecording[] {
  const out = list.filter((r) => r.uuid !== recording.uuid);
  out.push(recording);
  return out.sort((a, b) => (b.created_at ?? "").localeCompare(a.created_at ?? ""));
}
