// Claims in local storage that a page still owns a browser recording, so that a page opened
// later removes only the recordings no open page keeps alive.
import { discardRecording, listRecordingRecords, type RecordingRecord } from "./store";

export const CLAIM_PREFIX = "sarvo.audio-v3.recording-owner.";
export const CLAIM_REFRESH_MS = 2_000;
export const CLAIM_LIFETIME_MS = 180_000;

interface Claim {
  recordingId: string;
  clientInstanceId: string;
  updatedAt: number;
}

const timers = new Map<string, { timer: ReturnType<typeof setInterval>; clientInstanceId: string }>();

function write(recordingId: string, clientInstanceId: string, updatedAt: number = Date.now()): void {
  try {
    const claim: Claim = { recordingId, clientInstanceId, updatedAt };
    window.localStorage.setItem(CLAIM_PREFIX + recordingId, JSON.stringify(claim));
  } catch (error) {
    console.warn("[audio-v3] browser recording liveness write failed:", error);
  }
}

// A page that goes away for good lets its claims lapse at once, so that the next page takes over
// what this one was still delivering; the lapsed claim still names the recording's client (a
// page kept in the browser's cache keeps its claims).
let pageEndWatched = false;
function watchPageEnd(): void {
  if (pageEndWatched || typeof window === "undefined") return;
  pageEndWatched = true;
  window.addEventListener("pagehide", (event) => {
    if (event.persisted) return;
    for (const [id, { timer, clientInstanceId }] of [...timers]) {
      clearInterval(timer);
      timers.delete(id);
      write(id, clientInstanceId, 0);
    }
  });
}

export function claimRecording(recordingId: string, clientInstanceId: string): void {
  watchPageEnd();
  releaseRecording(recordingId);
  write(recordingId, clientInstanceId);
  timers.set(recordingId, { timer: setInterval(() => write(recordingId, clientInstanceId), CLAIM_REFRESH_MS), clientInstanceId });
}

export function releaseRecording(recordingId: string): void {
  const held = timers.get(recordingId);
  if (held !== undefined) clearInterval(held.timer);
  timers.delete(recordingId);
  try {
    window.localStorage.removeItem(CLAIM_PREFIX + recordingId);
  } catch (error) {
    console.warn("[audio-v3] browser recording liveness cleanup failed:", error);
  }
}

function parse(text: string | null): Claim | null {
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Partial<Claim> | null;
    if (!value || typeof value !== "object") return null;
    if (typeof value.recordingId !== "string" || typeof value.clientInstanceId !== "string") return null;
    if (typeof value.updatedAt !== "number" || !Number.isFinite(value.updatedAt)) return null;
    return value as Claim;
  } catch {
    return null;
  }
}

/** The ids of the recordings some page still keeps alive, or null when storage cannot be read. */
export function liveRecordingIds(now: number = Date.now()): Set<string> | null {
  try {
    const storage = window.localStorage;
    const live = new Set<string>();
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (!key || !key.startsWith(CLAIM_PREFIX)) continue;
      const claim = parse(storage.getItem(key));
      if (claim && now - claim.updatedAt <= CLAIM_LIFETIME_MS) live.add(claim.recordingId);
    }
    return live;
  } catch (error) {
    console.warn("[audio-v3] browser recording liveness read failed:", error);
    return null;
  }
}

/** The client instance named by the last claim of a recording, however old, or null. */
export function lastClaimant(recordingId: string): string | null {
  try {
    return parse(window.localStorage.getItem(CLAIM_PREFIX + recordingId))?.clientInstanceId ?? null;
  } catch {
    return null;
  }
}

/**
 * Removes every stored recording that no open page claims (the application layout, in a
 * browser). A stopped one still has a delivery to finish: it goes to `resume` (with the client
 * instance of its last claim) and is kept.
 */
export async function purgeUnclaimedRecordings(resume?: (recordingId: string, clientInstanceId: string | null) => void): Promise<void> {
  let records: RecordingRecord[];
  try {
    records = await listRecordingRecords();
  } catch (error) {
    console.warn("[audio-v3] startup purge: listRecordings failed:", error);
    return;
  }
  const live = liveRecordingIds();
  if (live === null) {
    console.warn("[audio-v3] startup purge skipped: tab liveness claims are unreadable.");
    return;
  }
  for (const { recordingId: id, status } of records) {
    if (live.has(id)) continue;
    if (status === "stopped") {
      resume?.(id, lastClaimant(id));
      continue;
    }
    try {
      await discardRecording(id);
    } catch (error) {
      console.warn("[audio-v3] startup purge failed for " + id + ":", error);
    }
  }
}
