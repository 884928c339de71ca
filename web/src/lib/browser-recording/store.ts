// The browser's local store of recordings and their WAV segments (IndexedDB), shared by every page
// of the site: one connection per page, opened on first use.

export const DATABASE_NAME = "sarvo-recording-v3";
export const DATABASE_VERSION = 3;
const RECORDINGS = "recordings";
const SEGMENTS = "recording-segments";

export interface RecordingRecord {
  recordingId: string;
  status: "recording" | "stopped";
  createdAt: number;
  segmentCount: number;
}

export interface SegmentRecord {
  recordingId: string;
  index: number;
  blob: Blob;
  byteSize: number;
  sampleCount: number;
  durationMs: number;
}

export interface PendingSegment {
  index: number;
  wav(): Promise<Uint8Array>;
}

let connection: Promise<IDBDatabase> | null = null;

function open(): Promise<IDBDatabase> {
  if (connection) return connection;
  const opening = new Promise<IDBDatabase>((resolve, reject) => {
    const request = indexedDB.open(DATABASE_NAME, DATABASE_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const name of Array.from(db.objectStoreNames)) if (name !== RECORDINGS && name !== SEGMENTS) db.deleteObjectStore(name);
      if (!db.objectStoreNames.contains(RECORDINGS)) db.createObjectStore(RECORDINGS, { keyPath: "recordingId" });
      if (!db.objectStoreNames.contains(SEGMENTS)) db.createObjectStore(SEGMENTS, { keyPath: ["recordingId", "index"] });
    };
    request.onblocked = () => reject(new Error("IndexedDB open blocked by another connection"));
    request.onerror = () => reject(request.error ?? new Error("IndexedDB open failed"));
    request.onsuccess = () => {
      const db = request.result;
      db.onversionchange = () => {
        db.close();
        if (connection === opening) connection = null;
      };
      db.onclose = () => {
        if (connection === opening) connection = null;
      };
      resolve(db);
    };
  });
  connection = opening;
  opening.catch(() => {
    if (connection === opening) connection = null;
  });
  return opening;
}

/** For tests: forgets the page's connection (closing it). */
export async function closeRecordingDatabase(): Promise<void> {
  const current = connection;
  connection = null;
  if (current) (await current.catch(() => null))?.close();
}

async function transact<T>(
  stores: string[],
  mode: IDBTransactionMode,
  failure: string,
  body: (tx: IDBTransaction) => T | Promise<T>,
): Promise<T> {
  const db = await open();
  const tx = db.transaction(stores, mode);
  let result!: T;
  const done = new Promise<void>((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error(failure));
    tx.onabort = () => reject(tx.error ?? new Error(failure));
  });
  try {
    result = await body(tx);
  } catch (error) {
    try {
      tx.abort();
    } catch {
      /* already finished */
    }
    await done.catch(() => undefined);
    throw error ?? new Error(failure);
  }
  await done;
  return result;
}

function requested<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

export function createRecording(recordingId: string): Promise<void> {
  return transact([RECORDINGS], "readwrite", "IndexedDB createRecording failed", (tx) => {
    const record: RecordingRecord = { recordingId, status: "recording", createdAt: Date.now(), segmentCount: 0 };
    tx.objectStore(RECORDINGS).put(record);
  });
}

export function appendSegment(recordingId: string, segment: { index: number; wav: Uint8Array; sampleCount: number; durationMs: number }): Promise<void> {
  return transact([RECORDINGS, SEGMENTS], "readwrite", "IndexedDB appendSegment failed", async (tx) => {
    const record: SegmentRecord = {
      recordingId,
      index: segment.index,
      blob: new Blob([segment.wav as BlobPart], { type: "audio/wav" }),
      byteSize: segment.wav.byteLength,
      sampleCount: segment.sampleCount,
      durationMs: segment.durationMs,
    };
    tx.objectStore(SEGMENTS).put(record);
    const recordings = tx.objectStore(RECORDINGS);
    const existing = (await requested(recordings.get(recordingId))) as RecordingRecord | undefined;
    if (existing) recordings.put({ ...existing, segmentCount: existing.segmentCount + 1 });
  });
}

export function finalizeRecording(recordingId: string): Promise<void> {
  return transact([RECORDINGS], "readwrite", "IndexedDB finalizeRecording failed", async (tx) => {
    const recordings = tx.objectStore(RECORDINGS);
    const existing = (await requested(recordings.get(recordingId))) as RecordingRecord | undefined;
    if (existing) recordings.put({ ...existing, status: "stopped" });
  });
}

function segmentRange(recordingId: string): IDBKeyRange {
  return IDBKeyRange.bound([recordingId], [recordingId, []]);
}

export function listPending(recordingId: string): Promise<PendingSegment[]> {
  return transact([SEGMENTS], "readonly", "IndexedDB listPendingSegments failed", async (tx) => {
    const records = (await requested(tx.objectStore(SEGMENTS).getAll(segmentRange(recordingId)))) as SegmentRecord[];
    return records
      .sort((a, b) => a.index - b.index)
      .map((record) => ({ index: record.index, wav: async () => new Uint8Array(await record.blob.arrayBuffer()) }));
  });
}

export function discardSegment(recordingId: string, index: number): Promise<void> {
  return transact([SEGMENTS], "readwrite", "IndexedDB discardSegment failed", (tx) => {
    tx.objectStore(SEGMENTS).delete([recordingId, index]);
  });
}

export function discardRecording(recordingId: string): Promise<void> {
  return transact([RECORDINGS, SEGMENTS], "readwrite", "IndexedDB discardRecording failed", (tx) => {
    tx.objectStore(RECORDINGS).delete(recordingId);
    tx.objectStore(SEGMENTS).delete(segmentRange(recordingId));
  });
}

export function segmentCount(recordingId: string): Promise<number> {
  return transact([RECORDINGS], "readonly", "IndexedDB getRecording failed", async (tx) => {
    const record = (await requested(tx.objectStore(RECORDINGS).get(recordingId))) as RecordingRecord | undefined;
    return record?.segmentCount ?? 0;
  });
}

export function listRecordings(): Promise<string[]> {
  return transact([RECORDINGS], "readonly", "IndexedDB listRecordingIds failed", async (tx) => {
    const keys = await requested(tx.objectStore(RECORDINGS).getAllKeys());
    return keys.map(String);
  });
}

/** Every stored recording's record (the start-up purge tells stopped ones from the others). */
export function listRecordingRecords(): Promise<RecordingRecord[]> {
  return transact([RECORDINGS], "readonly", "IndexedDB listRecordingIds failed", async (tx) => {
    return (await requested(tx.objectStore(RECORDINGS).getAll())) as RecordingRecord[];
  });
}
