// Writers of the local record: each reads the existing record and writes the whole record.

import type { LocalStore } from "./local-store";
import { nowRfc3339, type LocalRecordStatus, type StoredRecording } from "./types";

export interface RecordIdentity {
  sessionUuid: string;
  recordingUuid: string;
  ownerClientId: string;
}

export type RecordChange =
  | { kind: "start" }
  | { kind: "stop_requested"; at?: string | null }
  | { kind: "capture_closed"; segmentCount: number; closedAt: string; stopRequestedAt?: string | null }
  | { kind: "stop_declared"; at?: string | null }
  | { kind: "recovering" }
  | { kind: "failed"; error: string }
  | { kind: "blocked"; error: string };

/** The record a writer produces from the existing one (pure). */
export function buildRecord(existing: StoredRecording | undefined, who: RecordIdentity, change: RecordChange, now: string): StoredRecording {
  const e = existing;
  const base = {
    id: who.recordingUuid,
    sessionUuid: who.sessionUuid,
    recordingUuid: who.recordingUuid,
    ownerClientId: who.ownerClientId,
    createdAt: e?.createdAt || now,
    updatedAt: now,
  };
  const heartbeat = e?.lastHeartbeatAt || now;
  const kept = {
    stopRequestedAt: e?.stopRequestedAt ?? null,
    captureClosedAt: e?.captureClosedAt ?? null,
    expectedSegmentCount: e?.expectedSegmentCount ?? null,
    stopManifestDeclaredAt: e?.stopManifestDeclaredAt ?? null,
  };
  const make = (status: LocalRecordStatus, rest: Partial<StoredRecording>, lastError = ""): StoredRecording => ({
    ...base,
    status,
    lastHeartbeatAt: heartbeat,
    lastError,
    ...kept,
    ...rest,
  });
  switch (change.kind) {
    case "start":
      return { ...base, status: "active", lastHeartbeatAt: now, lastError: "", stopRequestedAt: null, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null };
    case "stop_requested":
      return make("stop_requested", { stopRequestedAt: e?.stopRequestedAt ?? change.at ?? now });
    case "capture_closed":
      return make("pending_stop", {
        stopRequestedAt: e?.stopRequestedAt ?? change.stopRequestedAt ?? now,
        captureClosedAt: change.closedAt,
        expectedSegmentCount: change.segmentCount,
      });
    case "stop_declared":
      return make("pending_stop", {
        stopRequestedAt: e?.stopRequestedAt ?? now,
        stopManifestDeclaredAt: e?.stopManifestDeclaredAt ?? change.at ?? now,
      });
    case "recovering":
      return make("recovering", {});
    case "failed":
      return make("failed", {}, change.error);
    case "blocked":
      return make("blocked", {}, change.error);
  }
}

export async function writeRecord(store: LocalStore, who: RecordIdentity, change: RecordChange): Promise<StoredRecording> {
  const existing = await store.getRecording(who.recordingUuid);
  const next = buildRecord(existing, who, change, nowRfc3339());
  await store.putRecording(next);
  return next;
}

/** The local heartbeat: an "active" record gets fresh times; any other is left alone. */
export async function touchLocalHeartbeat(store: LocalStore, recordingUuid: string): Promise<void> {
  const existing = await store.getRecording(recordingUuid);
  if (!existing || existing.status !== "active") return;
  const now = nowRfc3339();
  await store.putRecording({ ...existing, updatedAt: now, lastHeartbeatAt: now });
}
