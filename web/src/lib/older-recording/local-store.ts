// The local recording store of the older path, with its two backends: the native v2 store through
// the shell's storage commands, or the browser database "sarvo-recording-audio-v2".

import { invoke, isDesktopShell } from "$lib/native/bridge";
import type { StoredAudioSegment, StoredRecording, StoredSegmentEntry } from "./types";

export interface LocalStore {
  prepare(): Promise<void>;
  putSegment(segment: StoredAudioSegment): Promise<void>;
  deleteSegment(id: string): Promise<void>;
  /** A recording's segments with their audio, for uploading them. */
  getSegments(recordingUuid: string): Promise<StoredAudioSegment[]>;
  /** A recording's segments without their audio, ascending segment index. */
  getSegmentEntries(recordingUuid: string): Promise<StoredSegmentEntry[]>;
  /** Every stored segment without its audio, by recording then segment index. */
  getAllSegmentEntries(): Promise<StoredSegmentEntry[]>;
  getRecording(recordingUuid: string): Promise<StoredRecording | undefined>;
  getAllRecordings(): Promise<StoredRecording[]>;
  putRecording(recording: StoredRecording): Promise<void>;
  deleteRecording(recordingUuid: string): Promise<void>;
}

const NULLABLE = ["stopRequestedAt", "captureClosedAt", "expectedSegmentCount", "stopManifestDeclaredAt"] as const;

/** Absent optional fields read as null. */
export function normalizeRecord(raw: StoredRecording): StoredRecording {
  const out = { ...raw } as StoredRecording & Record<string, unknown>;
  for (const key of NULLABLE) if (out[key] === undefined) (out as Record<string, unknown>)[key] = null;
  return out;
}

const bySegment = (a: StoredSegmentEntry, b: StoredSegmentEntry) => a.segment_index - b.segment_index;
const byRecordingThenSegment = (a: StoredSegmentEntry, b: StoredSegmentEntry) =>
  a.recordingUuid < b.recordingUuid ? -1 : a.recordingUuid > b.recordingUuid ? 1 : a.segment_index - b.segment_index;

// --- desktop shell ---
// The listings carry the segments' records only; a segment's audio crosses the bridge as binary,
// one segment at a time and only where it is sent.

/** The one binary body of a stored segment: its record as one line of JSON, then its audio. */
export function segmentBody(segment: StoredAudioSegment): ArrayBuffer {
  const { bytes, ...entry } = segment;
  const head = new TextEncoder().encode(JSON.stringify(entry) + "\n");
  const body = new Uint8Array(head.byteLength + bytes.byteLength);
  body.set(head);
  body.set(bytes, head.byteLength);
  return body.buffer;
}

async function nativeEntries(recordingUuid: string): Promise<StoredSegmentEntry[]> {
  return (await invoke<StoredSegmentEntry[]>("recording_audio_storage_get_segments", { recordingUuid })).sort(bySegment);
}

export const nativeLocalStore: LocalStore = {
  async prepare() {
    await invoke("recording_audio_storage_prepare");
  },
  async putSegment(segment) {
    await invoke("recording_audio_storage_put_segment", segmentBody(segment));
  },
  async deleteSegment(segmentId) {
    await invoke("recording_audio_storage_delete_segment", { segmentId });
  },
  async getSegments(recordingUuid) {
    const out: StoredAudioSegment[] = [];
    for (const entry of await nativeEntries(recordingUuid)) {
      const bytes = await invoke<ArrayBuffer | null>("recording_audio_storage_get_segment_bytes", { segmentId: entry.id });
      if (bytes) out.push({ ...entry, bytes: new Uint8Array(bytes) }); // null: deleted since the listing
    }
    return out;
  },
  getSegmentEntries: nativeEntries,
  async getAllSegmentEntries() {
    return (await invoke<StoredSegmentEntry[]>("recording_audio_storage_get_all_segments")).sort(byRecordingThenSegment);
  },
  async getRecording(recordingUuid) {
    const r = await invoke<StoredRecording | null>("recording_audio_storage_get_recording", { recordingUuid });
    return r ? normalizeRecord(r) : undefined;
  },
  async getAllRecordings() {
    return (await invoke<StoredRecording[]>("recording_audio_storage_get_all_recordings")).map(normalizeRecord);
  },
  async putRecording(recording) {
    await invoke("recording_audio_storage_put_recording", { recording });
  },
  async deleteRecording(recordingUuid) {
    await invoke("recording_audio_storage_delete_recording", { recordingUuid });
  },
};

// --- browser ---

export const DATABASE_NAME = "sarvo-recording-audio-v2";
export const DATABASE_VERSION = 2;
const SEGMENTS = "segments";
const RECORDINGS = "recordings";

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(DATABASE_NAME, DATABASE_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(SEGMENTS)) {
        const segments = db.createObjectStore(SEGMENTS, { keyPath: "id" });
        segments.createIndex("recordingUuid", "recordingUuid", { unique: false });
      }
      if (!db.objectStoreNames.contains(RECORDINGS)) db.createObjectStore(RECORDINGS, { keyPath: "id" });
    };
    request.onblocked = () => reject(new Error("Recording audio database upgrade is blocked."));
    request.onerror = () => reject(request.error);
    request.onsuccess = () => resolve(request.result);
  });
}

/** One short connection, one transaction on one store; resolves once the transaction completes. */
async function run<T>(
  factory: IDBFactory,
  storeName: string,
  mode: IDBTransactionMode,
  body: (store: IDBObjectStore) => IDBRequest | undefined,
): Promise<T> {
  const db = await openDatabase(factory);
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(storeName, mode);
      let request: IDBRequest | undefined;
      tx.oncomplete = () => resolve(request?.result as T);
      tx.onerror = () => reject(tx.error ?? request?.error);
      tx.onabort = () => reject(tx.error ?? new Error("Transaction aborted."));
      request = body(tx.objectStore(storeName));
      if (request) request.onerror = () => reject(request!.error);
    });
  } finally {
    db.close();
  }
}

export function browserLocalStore(factory: IDBFactory = globalThis.indexedDB): LocalStore {
  const getSegments = async (recordingUuid: string) => {
    const list = await run<StoredAudioSegment[]>(factory, SEGMENTS, "readonly", (s) => s.index("recordingUuid").getAll(recordingUuid));
    return (list ?? []).map(asBytes).sort(bySegment);
  };
  return {
    async prepare() {
      const db = await openDatabase(factory);
      db.close();
    },
    async putSegment(segment) {
      await run(factory, SEGMENTS, "readwrite", (s) => s.put(segment));
    },
    async deleteSegment(id) {
      await run(factory, SEGMENTS, "readwrite", (s) => s.delete(id));
    },
    getSegments,
    async getSegmentEntries(recordingUuid) {
      return (await getSegments(recordingUuid)).map(withoutBytes);
    },
    async getAllSegmentEntries() {
      const list = await run<StoredAudioSegment[]>(factory, SEGMENTS, "readonly", (s) => s.getAll());
      return (list ?? []).map(withoutBytes).sort(byRecordingThenSegment);
    },
    async getRecording(recordingUuid) {
      const r = await run<StoredRecording | undefined>(factory, RECORDINGS, "readonly", (s) => s.get(recordingUuid));
      return r ? normalizeRecord(r) : undefined;
    },
    async getAllRecordings() {
      return ((await run<StoredRecording[]>(factory, RECORDINGS, "readonly", (s) => s.getAll())) ?? []).map(normalizeRecord);
    },
    async putRecording(recording) {
      await run(factory, RECORDINGS, "readwrite", (s) => s.put(recording));
    },
    async deleteRecording(recordingUuid) {
      await run(factory, RECORDINGS, "readwrite", (s) => s.delete(recordingUuid));
    },
  };
}

function withoutBytes({ bytes: _bytes, ...entry }: StoredAudioSegment): StoredSegmentEntry {
  return entry;
}

function asBytes(s: StoredAudioSegment): StoredAudioSegment {
  const b = s.bytes as unknown;
  if (b instanceof Uint8Array) return s;
  if (b instanceof ArrayBuffer) return { ...s, bytes: new Uint8Array(b) };
  return { ...s, bytes: Uint8Array.from((b as number[]) ?? []) };
}

let chosen: LocalStore | null = null;

/** The backend of this page load (chosen once). */
export function localStore(): LocalStore {
  chosen ??= isDesktopShell() ? nativeLocalStore : browserLocalStore();
  return chosen;
}

/** Test support: choose a backend for this page load. */
export function setLocalStoreForTests(store: LocalStore | null): void {
  chosen = store;
}

/** Deletes a recording's local data: its segments one by one, then its record. */
export async function deleteRecordingData(store: LocalStore, recordingUuid: string): Promise<void> {
  for (const segment of await store.getSegmentEntries(recordingUuid)) await store.deleteSegment(segment.id);
  await store.deleteRecording(recordingUuid);
}
