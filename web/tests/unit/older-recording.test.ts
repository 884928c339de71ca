// The older recording path: record writers, the recovery scan and recovery, blocked versus failed,
// uploads, the PCM worklet, the lease deadline, the idempotency key, failure classes and the native
// stop order.
import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { resetRecordingPowerForTests } from "$lib/capture/power";
import { buildRecord, type RecordChange } from "$lib/older-recording/records";
import { browserLocalStore, deleteRecordingData, nativeLocalStore, type LocalStore } from "$lib/older-recording/local-store";
import { NO_LONGER_ACCEPTING, recover, scan, nativeRecoveryEngine } from "$lib/older-recording/recovery";
import { olderRecordingApi, type OlderRecordingApi, type SegmentStatus } from "$lib/older-recording/service";
import { createApiClient } from "$lib/api/client";
import { uploadSegmentWithRetries } from "$lib/older-recording/upload";
import { leaseDeadline } from "$lib/older-recording/heartbeat";
import { BrowserOlderRecordingController, classifyNativeStartFailure, NativeOlderRecordingController } from "$lib/older-recording/controller.svelte";
import { PowerLockError } from "$lib/older-recording/power";
import { NativeSyncAuthError, resetNativeSyncForTests, stopNativeSyncWhenIdle } from "$lib/older-recording/native-sync";
import { authSnapshot, resetAuthContextForTests } from "$lib/auth/context";
import { installSessionToken, resetSessionTokenForTests } from "$lib/auth/session-token";
import { buildSegment } from "$lib/older-recording/segment-store";
import { sampleDeficitMs } from "$lib/older-recording/browser-capture.svelte";
import type { StoredAudioSegment, StoredRecording } from "$lib/older-recording/types";
import { CommandError, installFakes } from "./fake-shell";
import { downsampleBlock, PcmAccumulator, toPcm16 } from "../../static/pcm-processor.worklet.js";

const NOW = "2026-01-01T10:00:00.000Z";
const who = { sessionUuid: "s-1", recordingUuid: "r-1", ownerClientId: "me" };

function existing(): StoredRecording {
  return {
    id: "r-1",
    sessionUuid: "s-old",
    recordingUuid: "r-1",
    ownerClientId: "old",
    status: "blocked",
    createdAt: "C",
    updatedAt: "U",
    lastHeartbeatAt: "H",
    lastError: "E",
    stopRequestedAt: "S",
    captureClosedAt: "X",
    expectedSegmentCount: 4,
    stopManifestDeclaredAt: "D",
  };
}

/** A local store in memory (the same operations as both backends). */
function memoryStore(): LocalStore & { records: Map<string, StoredRecording>; segments: Map<string, StoredAudioSegment>; writes: StoredRecording[] } {
  const records = new Map<string, StoredRecording>();
  const segments = new Map<string, StoredAudioSegment>();
  const writes: StoredRecording[] = [];
  const sorted = (l: StoredAudioSegment[]) => l.sort((a, b) => a.recordingUuid.localeCompare(b.recordingUuid) || a.segment_index - b.segment_index);
  return {
    records,
    segments,
    writes,
    prepare: async () => undefined,
    putSegment: async (s) => void segments.set(s.id, s),
    deleteSegment: async (id) => void segments.delete(id),
    getSegments: async (r) => sorted([...segments.values()].filter((s) => s.recordingUuid === r)),
    getSegmentEntries: async (r) => sorted([...segments.values()].filter((s) => s.recordingUuid === r)).map(({ bytes: _b, ...e }) => e),
    getAllSegmentEntries: async () => sorted([...segments.values()]).map(({ bytes: _b, ...e }) => e),
    getRecording: async (r) => records.get(r),
    getAllRecordings: async () => [...records.values()],
    putRecording: async (r) => {
      writes.push(r);
      records.set(r.id, r);
    },
    deleteRecording: async (r) => void records.delete(r),
  };
}

describe("record writers", () => {
  const kept = { stopRequestedAt: "S", captureClosedAt: "X", expectedSegmentCount: 4, stopManifestDeclaredAt: "D" };
  const rows: [string, RecordChange, Partial<StoredRecording>, Partial<StoredRecording>][] = [
    ["start", { kind: "start" }, { status: "active", lastHeartbeatAt: NOW, stopRequestedAt: null, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null }, { status: "active", lastHeartbeatAt: NOW, stopRequestedAt: null, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null }],
    ["stop requested", { kind: "stop_requested", at: "T" }, { status: "stop_requested", lastHeartbeatAt: "H", ...kept }, { status: "stop_requested", lastHeartbeatAt: NOW, stopRequestedAt: "T", captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null }],
    ["capture closed", { kind: "capture_closed", segmentCount: 7, closedAt: "CC", stopRequestedAt: "T" }, { status: "pending_stop", lastHeartbeatAt: "H", ...kept, captureClosedAt: "CC", expectedSegmentCount: 7 }, { status: "pending_stop", lastHeartbeatAt: NOW, stopRequestedAt: "T", captureClosedAt: "CC", expectedSegmentCount: 7, stopManifestDeclaredAt: null }],
    ["stop declared", { kind: "stop_declared", at: "DD" }, { status: "pending_stop", lastHeartbeatAt: "H", ...kept }, { status: "pending_stop", lastHeartbeatAt: NOW, stopRequestedAt: NOW, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: "DD" }],
    ["recovering", { kind: "recovering" }, { status: "recovering", lastHeartbeatAt: "H", ...kept }, { status: "recovering", lastHeartbeatAt: NOW, stopRequestedAt: null, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null }],
    ["failed", { kind: "failed", error: "boom" }, { status: "failed", lastHeartbeatAt: "H", lastError: "boom", ...kept }, { status: "failed", lastHeartbeatAt: NOW, lastError: "boom", stopRequestedAt: null, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null }],
    ["blocked", { kind: "blocked", error: "closed" }, { status: "blocked", lastHeartbeatAt: "H", lastError: "closed", ...kept }, { status: "blocked", lastHeartbeatAt: NOW, lastError: "closed", stopRequestedAt: null, captureClosedAt: null, expectedSegmentCount: null, stopManifestDeclaredAt: null }],
  ];
  it.each(rows)("%s over an existing record and over none", (_name, change, overExisting, overNone) => {
    const ids = { id: "r-1", sessionUuid: "s-1", recordingUuid: "r-1", ownerClientId: "me", updatedAt: NOW };
    expect(buildRecord(existing(), who, change, NOW)).toEqual({ ...ids, createdAt: "C", lastError: "", ...overExisting });
    expect(buildRecord(undefined, who, change, NOW)).toEqual({ ...ids, createdAt: NOW, lastError: "", ...overNone });
  });
});

const rec = (over: Partial<StoredRecording>): StoredRecording => ({ ...existing(), lastError: "", ...over });
const seg = (recordingUuid: string, index: number, sessionUuid = "s-1"): StoredAudioSegment => ({
  id: `${recordingUuid}:${String(index).padStart(6, "0")}`,
  sessionUuid,
  recordingUuid,
  segment_index: index,
  byte_size: 4,
  duration_ms: 0,
  checksum_sha256: "a".repeat(64),
  bytes: new Uint8Array([1, 2, 3, 4]),
  createdAt: NOW,
});

describe("recovery scan", () => {
  const now = Date.parse(NOW);
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    ["active, heartbeat 29 s old", rec({ status: "active", lastHeartbeatAt: ago(29), updatedAt: ago(100) }), false],
    ["active, heartbeat 30 s old", rec({ status: "active", lastHeartbeatAt: ago(30), updatedAt: ago(1) }), true],
    ["active, unreadable heartbeat", rec({ status: "active", lastHeartbeatAt: "soon", updatedAt: ago(1) }), true],
    ["pending_stop updated 29 s ago", rec({ status: "pending_stop", updatedAt: ago(29), lastHeartbeatAt: ago(500) }), false],
    ["pending_stop updated 30 s ago", rec({ status: "pending_stop", updatedAt: ago(30) }), true],
    ["failed, stale", rec({ status: "failed", updatedAt: ago(31) }), true],
    ["failed, fresh", rec({ status: "failed", updatedAt: ago(5) }), false],
    ["blocked, a day old", rec({ status: "blocked", updatedAt: ago(86_400), lastHeartbeatAt: ago(86_400) }), false],
  ])("%s → candidate: %s", async (_n, record, candidate) => {
    const store = memoryStore();
    store.records.set(record.id, record);
    expect((await scan(store, 30_000, () => now)).length).toBe(candidate ? 1 : 0);
  });

  it("turns segments without a record into one orphaned candidate per recording, sorted by UUID", async () => {
    const store = memoryStore();
    store.records.set("r-b", rec({ id: "r-b", recordingUuid: "r-b", sessionUuid: "s-b", status: "pending_stop", updatedAt: ago(60), ownerClientId: "o" }));
    for (const s of [seg("r-c", 0, "s-c"), seg("r-c", 1, "s-c"), seg("r-a", 3, "s-a"), seg("r-b", 0, "s-b")]) store.segments.set(s.id, s);
    expect(await scan(store, 30_000, () => now)).toEqual([
      { sessionUuid: "s-a", recordingUuid: "r-a", ownerClientId: null, status: "orphaned_segments", pendingSegmentCount: 1, lastHeartbeatAt: null },
      { sessionUuid: "s-b", recordingUuid: "r-b", ownerClientId: "o", status: "pending_stop", pendingSegmentCount: 1, lastHeartbeatAt: "H" },
      { sessionUuid: "s-c", recordingUuid: "r-c", ownerClientId: null, status: "orphaned_segments", pendingSegmentCount: 2, lastHeartbeatAt: null },
    ]);
  });
});

/** The service's side of the recovery, in memory. */
function fakeService(status: Partial<SegmentStatus> = {}) {
  const log: string[] = [];
  const confirmed = new Set(status.confirmed_segment_indexes ?? []);
  const state = { closed: status.audio_segments_closed_at ?? null, recordingStatus: status.recording_status ?? "recording", uploadError: "" };
  const api = {
    stopRequest: vi.fn(async () => (log.push("stop-request"), { uuid: "r-1", status: "stop_requested" })),
    stop: vi.fn(async (_u: string, _c: string, n: number, at: string) => (log.push(`stop ${n} ${at}`), { uuid: "r-1", status: "stopping" })),
    segmentStatus: vi.fn(async () => {
      log.push("status");
      const list = [...confirmed].sort((a, b) => a - b);
      return { confirmed_segment_indexes: list, confirmed_segment_count: list.length, audio_segments_closed_at: state.closed, recording_status: state.recordingStatus };
    }),
    uploadAddress: vi.fn(async (_u: string, body: { segment_index: number }) => {
      log.push(`address ${body.segment_index}`);
      if (state.uploadError) throw new Error(state.uploadError);
      return { upload_url: "http://store.test/put", method: "PUT", headers: {} };
    }),
    completeSegment: vi.fn(async (_u: string, body: { segment_index: number }) => void confirmed.add(body.segment_index)),
  } as unknown as OlderRecordingApi;
  const fetch = vi.fn(async () => new Response("", { status: 200 })) as unknown as typeof globalThis.fetch;
  return { api, log, state, fetch, confirmed };
}

describe("recover", () => {
  it("declares what the record holds, skips confirmed segments, uploads the rest and counts", async () => {
    const store = memoryStore();
    store.records.set("r-1", rec({ status: "pending_stop", ownerClientId: "old-window", stopRequestedAt: "S", captureClosedAt: "X", expectedSegmentCount: 2, stopManifestDeclaredAt: null }));
    for (const i of [0, 1, 4]) store.segments.set(seg("r-1", i).id, seg("r-1", i));
    const svc = fakeService({ confirmed_segment_indexes: [0, 6] });
    const result = await recover({ api: svc.api, store, fetch: svc.fetch, clientInstanceId: "me", sleep: async () => undefined }, "s-1", "r-1");
    expect(result).toEqual({ recordingUuid: "r-1", segmentCount: 7, uploadedSegmentCount: 2, skippedAlreadyConfirmedSegmentCount: 1, confirmedSegmentCount: 4 });
    expect(svc.log).toEqual(["stop-request", "stop 2 X", "status", "address 1", "address 4", "status"]);
    expect(store.writes.map((w) => [w.status, w.ownerClientId])).toEqual([["recovering", "old-window"], ["stop_requested", "old-window"], ["pending_stop", "old-window"]]);
    expect(store.records.size + store.segments.size).toBe(0);
  });

  it("recovers orphaned segments as this window, with a new record 'recovering'", async () => {
    const store = memoryStore();
    store.segments.set(seg("r-1", 0).id, seg("r-1", 0));
    const svc = fakeService();
    const result = await recover({ api: svc.api, store, fetch: svc.fetch, clientInstanceId: "me", sleep: async () => undefined }, "s-1", "r-1");
    expect(store.writes[0]).toMatchObject({ status: "recovering", ownerClientId: "me", sessionUuid: "s-1" });
    expect(result.uploadedSegmentCount).toBe(1);
    expect(svc.api.stop).not.toHaveBeenCalled();
  });

  it.each([
    ["closed segments", { audio_segments_closed_at: NOW }, "", "blocked", NO_LONGER_ACCEPTING],
    ["a finished recording", { recording_status: "done" }, "", "blocked", NO_LONGER_ACCEPTING],
    ["a terminal upload refusal", {}, "recording_already_finalized", "blocked", "recording_already_finalized"],
    ["a network failure", {}, "socket hang up", "failed", "socket hang up"],
  ])("marks the record after %s", async (_n, status, uploadError, marked, error) => {
    const store = memoryStore();
    store.records.set("r-1", rec({ status: "failed", stopRequestedAt: null, stopManifestDeclaredAt: "D" }));
    store.segments.set(seg("r-1", 0).id, seg("r-1", 0));
    const svc = fakeService(status as Partial<SegmentStatus>);
    svc.state.uploadError = uploadError;
    await expect(recover({ api: svc.api, store, fetch: svc.fetch, clientInstanceId: "me", sleep: async () => undefined }, "s-1", "r-1")).rejects.toThrow(error);
    expect(store.records.get("r-1")).toMatchObject({ status: marked, lastError: error });
    expect(store.segments.size).toBe(1);
  });
});

describe("blocked versus failed", () => {
  // The service as the wire carries it (the real API client decodes every reply): a refusal that
  // says the recording will never take the audio blocks the record for good; anything else fails it,
  // and the next scan once it is stale tries again.
  type Fault = () => Response;
  const refuse = (status: number, body?: object): Fault => () => new Response(body ? JSON.stringify(body) : "", { status, headers: body ? { "Content-Type": "application/json" } : {} });
  const unanswered: Fault = () => {
    throw new TypeError("Failed to fetch");
  };
  function wire() {
    const calls = new Map<string, number>();
    const confirmed = new Set<number>();
    const faults = new Map<string, Fault>();
    const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(String(input));
      const stage = url.host === "store.test" ? "object store" : url.pathname.replace(/^\/api\/recordings\/r-1\//, "");
      calls.set(stage, (calls.get(stage) ?? 0) + 1);
      const fault = faults.get(stage);
      if (fault) return fault();
      const json = (body: object) => new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
      const body = init?.body && stage !== "object store" ? JSON.parse(String(init.body)) : {};
      switch (stage) {
        case "stop-request/":
          return json({ uuid: "r-1", status: "stop_requested" });
        case "stop/":
          return json({ uuid: "r-1", status: "stopping" });
        case "segments/status/": {
          const list = [...confirmed].sort((a, b) => a - b);
          return json({ confirmed_segment_indexes: list, confirmed_segment_count: list.length, audio_segments_closed_at: null, recording_status: "stopping" });
        }
        case "segments/upload-url/":
          return json({ upload_url: `http://store.test/r-1/${body.segment_index}`, method: "PUT", headers: {} });
        case "segments/complete/":
          confirmed.add(body.segment_index);
          return json({ segment_index: body.segment_index });
        default:
          return new Response("", { status: 200 });
      }
    }) as unknown as typeof globalThis.fetch;
    const api = olderRecordingApi(createApiClient({ bare: true, fetch, baseUrl: () => "http://service.test" }));
    return { api, fetch, calls, faults, confirmed };
  }
  // A window closed after its capture ended: stop requested, capture closed, nothing declared yet.
  const left = () => rec({ status: "pending_stop", updatedAt: NOW, stopRequestedAt: "S", captureClosedAt: "X", expectedSegmentCount: 1, stopManifestDeclaredAt: null });

  it.each([
    { call: "stop request", answer: "HTTP 409 'recording_already_finalized' 'The recording is done.'", stage: "stop-request/", fault: refuse(409, { code: "recording_already_finalized", message: "The recording is done." }), marked: "blocked", error: "The recording is done. (recording_already_finalized)", attempts: 1 },
    { call: "stop request", answer: "HTTP 410 'gone' 'This recording is not recoverable.'", stage: "stop-request/", fault: refuse(410, { code: "gone", message: "This recording is not recoverable." }), marked: "blocked", error: "This recording is not recoverable. (gone)", attempts: 1 },
    { call: "stop request", answer: "no answer", stage: "stop-request/", fault: unanswered, marked: "failed", error: "Failed to fetch", attempts: 1 },
    { call: "stop declaration", answer: "HTTP 409 'audio_segment_manifest_closed'", stage: "stop/", fault: refuse(409, { code: "audio_segment_manifest_closed" }), marked: "blocked", error: "audio_segment_manifest_closed", attempts: 1 },
    { call: "stop declaration", answer: "HTTP 409 'conflict' 'The recovery window expired.'", stage: "stop/", fault: refuse(409, { code: "conflict", message: "The recovery window expired." }), marked: "blocked", error: "The recovery window expired. (conflict)", attempts: 1 },
    { call: "stop declaration", answer: "HTTP 500 'server_error' 'Temporary failure.'", stage: "stop/", fault: refuse(500, { code: "server_error", message: "Temporary failure." }), marked: "failed", error: "Temporary failure. (server_error)", attempts: 1 },
    { call: "segment status", answer: "HTTP 503", stage: "segments/status/", fault: refuse(503), marked: "failed", error: "The service answered HTTP 503 without a body. (empty_error_reply)", attempts: 1 },
    { call: "upload address", answer: "HTTP 409 'recording_not_accepting_segments'", stage: "segments/upload-url/", fault: refuse(409, { code: "recording_not_accepting_segments" }), marked: "blocked", error: "recording_not_accepting_segments", attempts: 1 },
    { call: "upload address", answer: "HTTP 503 'unavailable'", stage: "segments/upload-url/", fault: refuse(503, { code: "unavailable" }), marked: "failed", error: "unavailable", attempts: 4 },
    { call: "object store", answer: "HTTP 500", stage: "object store", fault: refuse(500), marked: "failed", error: "Audio segment S3 upload failed with 500.", attempts: 4 },
    { call: "completion", answer: "HTTP 409 'conflict' 'Recording is not accepting audio segments.'", stage: "segments/complete/", fault: refuse(409, { code: "conflict", message: "Recording is not accepting audio segments." }), marked: "blocked", error: "Recording is not accepting audio segments. (conflict)", attempts: 1 },
    { call: "completion", answer: "HTTP 502 'Bad gateway.'", stage: "segments/complete/", fault: refuse(502, { message: "Bad gateway." }), marked: "failed", error: "Bad gateway.", attempts: 4 },
  ])("$call answering $answer → $marked", async ({ stage, fault, marked, error, attempts }) => {
    const store = memoryStore();
    store.records.set("r-1", left());
    store.segments.set(seg("r-1", 0).id, seg("r-1", 0));
    const svc = wire();
    svc.faults.set(stage, fault);
    const deps = { api: svc.api, store, fetch: svc.fetch, clientInstanceId: "me", sleep: async () => undefined };
    await expect(recover(deps, "s-1", "r-1")).rejects.toThrow(error);
    expect(svc.calls.get(stage)).toBe(attempts);
    const record = store.records.get("r-1")!;
    expect(record).toMatchObject({ status: marked, lastError: error, ownerClientId: "old", captureClosedAt: "X", expectedSegmentCount: 1 });
    expect(store.segments.size).toBe(1);

    // The next scans: never a blocked record; a failed one once it is stale, and then it goes through.
    const updated = Date.parse(record.updatedAt);
    expect(await scan(store, 30_000, () => updated + 29_999)).toEqual([]);
    const later = await scan(store, 30_000, () => updated + (marked === "blocked" ? 86_400_000 : 30_000));
    expect(later.map((c) => c.status)).toEqual(marked === "failed" ? ["failed"] : []);
    if (marked === "blocked") return;
    svc.faults.clear();
    expect(await recover(deps, "s-1", later[0].recordingUuid, later[0].ownerClientId)).toMatchObject({ uploadedSegmentCount: 1, confirmedSegmentCount: 1 });
    expect(store.records.size + store.segments.size).toBe(0);
    expect([...svc.confirmed]).toEqual([0]);
  });

  it.each([
    ["blocked", "recording_already_finalized", 86_400_000, false],
    ["failed", "Network is unreachable", 30_000, true],
  ])("in the shell: a record the worker's pass left %s is reported with its error (%s)", async (status, lastError, after, again) => {
    const store = memoryStore();
    store.records.set("r-1", rec({ status: "pending_stop", updatedAt: "2000-01-01T00:00:00Z" }));
    store.segments.set(seg("r-1", 0).id, seg("r-1", 0));
    const flushOnce = vi.fn(async () => {
      // The worker's pass: its outcome lands in the record.
      store.records.set("r-1", { ...store.records.get("r-1")!, status: status as StoredRecording["status"], lastError, updatedAt: new Date().toISOString() });
      return { uploaded_segment_count: 0 };
    });
    const engine = nativeRecoveryEngine(store, { ensureWorker: async () => undefined, flushOnce, ownsLiveCapture: () => false });
    const [candidate] = await engine.scan(30_000);
    await expect(engine.recover(candidate, "me")).rejects.toThrow(lastError);
    expect(store.segments.size).toBe(1);
    const updated = Date.parse(store.records.get("r-1")!.updatedAt);
    expect((await scan(store, 30_000, () => updated + after)).length).toBe(again ? 1 : 0);
  });
});

describe("segment upload", () => {
  it.each([
    ["a terminal refusal", "recording_already_finalized", 1, []],
    ["a passing failure", "timeout", 4, [300, 600, 1200]],
  ])("%s: attempts and waits", async (_n, message, attempts, waits) => {
    const svc = fakeService();
    svc.state.uploadError = message;
    const sleeps: number[] = [];
    const store = memoryStore();
    await expect(uploadSegmentWithRetries({ api: svc.api, store, fetch: svc.fetch, sleep: async (ms) => void sleeps.push(ms) }, seg("r-1", 0), "me")).rejects.toThrow(message);
    expect(svc.api.uploadAddress).toHaveBeenCalledTimes(attempts);
    expect(sleeps).toEqual(waits);
  });

  it("names the object store's status and keeps the segment", async () => {
    const svc = fakeService();
    const store = memoryStore();
    store.segments.set(seg("r-1", 0).id, seg("r-1", 0));
    const fetch = vi.fn(async () => new Response("", { status: 403 })) as unknown as typeof globalThis.fetch;
    await expect(uploadSegmentWithRetries({ api: svc.api, store, fetch, sleep: async () => undefined }, seg("r-1", 0), "me")).rejects.toThrow("Audio segment S3 upload failed with 403.");
    expect(store.segments.size).toBe(1);
  });
});

describe("browser database", () => {
  it("stores, lists in order and deletes a recording's data in sarvo-recording-audio-v2", async () => {
    const store = browserLocalStore();
    await store.prepare();
    const first = await buildSegment(who, 1, new Uint8Array(327_680));
    const zero = await buildSegment(who, 0, new Uint8Array([1, 0, 2, 0]));
    await store.putSegment(first);
    await store.putSegment(zero);
    await store.putRecording(buildRecord(undefined, who, { kind: "start" }, NOW));
    expect(first).toMatchObject({ id: "r-1:000001", byte_size: 327_680, duration_ms: 10_240 });
    expect((await store.getSegments("r-1")).map((s) => s.segment_index)).toEqual([0, 1]);
    expect((await store.getSegments("r-1"))[0].bytes).toEqual(new Uint8Array([1, 0, 2, 0]));
    const { bytes: _bytes, ...entry } = zero;
    expect(await store.getSegmentEntries("r-1")).toEqual([entry, expect.objectContaining({ id: "r-1:000001" })]);
    expect(await store.getAllSegmentEntries()).toEqual(await store.getSegmentEntries("r-1"));
    expect((await store.getRecording("r-1"))?.status).toBe("active");
    await deleteRecordingData(store, "r-1");
    expect(await store.getAllSegmentEntries()).toEqual([]);
    expect(await store.getRecording("r-1")).toBeUndefined();
  });
});

describe("pcm-processor", () => {
  it.each([
    [44_100, 46],
    [48_000, 42],
    [16_000, 128],
    [16_000.5, 128],
  ])("at %d Hz a 128-frame block gives %d samples", (rate, count) => {
    expect(downsampleBlock(new Float32Array(128).fill(0.5), rate).length).toBe(count);
  });

  it("posts 4,096-sample chunks with the level of every block, and the deficit grows at 44.1 kHz", () => {
    const posted: { type: string; pcm?: ArrayBuffer }[] = [];
    const acc = new PcmAccumulator(44_100, (m: object) => void posted.push(m as { type: string }));
    for (let i = 0; i < 345; i++) acc.push(new Float32Array(128).fill(0.1)); // 1.0014 s of input
    const audio = posted.filter((p) => p.type === "audio");
    expect(posted.filter((p) => p.type === "level")).toHaveLength(345);
    expect(audio).toHaveLength(3); // 345 × 46 = 15,870 samples
    expect(audio.every((p) => p.pcm!.byteLength === 8192)).toBe(true);
    expect(sampleDeficitMs(1_000, 345 * 46)).toBe(8);
  });

  it("clamps and converts to signed 16-bit little-endian", () => {
    expect([...new Int16Array(toPcm16(new Float32Array([1, -1, 2, -2, 0.5, -0.5])))]).toEqual([32767, -32768, 32767, -32768, 16383, -16384]);
  });
});

describe("lease deadline", () => {
  const at = 1_000_000;
  it.each([
    ["20 s lease from the last heartbeat, whatever the clocks", { last_heartbeat_at: "2020-01-01T00:00:00Z", lease_expires_at: "2020-01-01T00:00:20Z" }, at + 20_000],
    ["from confirmed_at without a heartbeat", { confirmed_at: "2020-01-01T00:00:00Z", lease_expires_at: "2020-01-01T00:00:30Z" }, at + 30_000],
    ["from started_at last", { started_at: "2020-01-01T00:00:00Z", lease_expires_at: "2020-01-01T00:00:08Z" }, at + 8_000],
    ["a 2 s lease counts as 5 s", { last_heartbeat_at: "2020-01-01T00:00:00Z", lease_expires_at: "2020-01-01T00:00:02Z" }, at + 5_000],
    ["no lease time", { last_heartbeat_at: "2020-01-01T00:00:00Z" }, null],
    ["an unreadable time", { last_heartbeat_at: "later", lease_expires_at: "2020-01-01T00:00:20Z" }, null],
  ])("%s", (_n, fields, deadline) => {
    expect(leaseDeadline({ uuid: "r", status: "recording", ...fields }, at)).toBe(deadline);
  });
});

describe("failure classes of a native start", () => {
  const named = (name: string, message = "x") => Object.assign(new Error(message), { name });
  it.each([
    [new PowerLockError("The power request was not activated."), "power"],
    [new NativeSyncAuthError(), "start"],
    [named("NotAllowedError"), "microphone"],
    [{ name: "NotReadableError", message: "busy" }, "microphone"],
    ["Requested native input device is not available.", "microphone"],
    ["Failed to build native input stream: no such entity", "microphone"],
    ["pulse: connection refused", "microphone"],
    ["Failed to persist native capture local state: disk full", "start"],
    [new Error("Recording confirmation failed."), "start"],
  ])("%s → %s", (error, reason) => {
    expect(classifyNativeStartFailure(error)).toBe(reason);
  });
});

describe("idempotency key", () => {
  function controller(replies: (() => { data?: unknown; error?: unknown })[]) {
    const keys: string[] = [];
    const api = {
      create: vi.fn(async (_s: string, key: string) => {
        keys.push(key);
        const next = replies.shift()!;
        return next();
      }),
      cancel: vi.fn(async () => ({ data: { uuid: "r-1", status: "cancelled" } })),
    } as unknown as OlderRecordingApi;
    const c = new BrowserOlderRecordingController({ api, store: memoryStore(), clientInstanceId: "me" });
    return { c, keys };
  }
  it.each([
    ["server_error keeps it", () => ({ error: { code: "server_error" } }), "start", true],
    ["no answer keeps it", () => { throw new TypeError("Failed to fetch"); }, "network", true],
    ["conflict forgets it", () => ({ error: { code: "conflict" } }), "already_active", false],
    ["another refusal forgets it", () => ({ error: { code: "validation_error" } }), "start", false],
  ])("%s", async (_n, first, reason, same) => {
    const { c, keys } = controller([first, () => ({ error: { code: "validation_error" } })]);
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: false, reason });
    expect(c.phase).toBe("idle");
    await c.start({ sessionUuid: "s-1" });
    expect(keys[0] === keys[1]).toBe(same);
  });
});

/** The shell's reply to a device listing, as the native side builds it. */
function nativeListing(devices: { id: string; name: string }[], supported = true) {
  return {
    supported,
    platform: "linux",
    devices: devices.map((d, i) => ({ ...d, is_default: i === 0, default_config: { channels: 1, sample_rate_hz: 48_000, sample_format: "f32" }, supported_configs: [] })),
    skipped_device_errors: [],
  };
}

describe("native microphone list", () => {
  // The list the older session page shows as it opens: the page's mount reads the shell's listing.
  it.each([
    {
      what: "the shell's devices, names trimmed",
      reply: () => nativeListing([{ id: "pulse:desk", name: " Desk microphone " }, { id: "pulse:usb", name: "" }]),
      status: "ready",
      devices: [{ deviceId: "pulse:desk", groupId: "", label: "Desk microphone" }, { deviceId: "pulse:usb", groupId: "", label: "" }],
    },
    { what: "a platform that cannot list devices", reply: () => nativeListing([], false), status: "unsupported", devices: [] },
    { what: "a listing that fails", reply: () => { throw new CommandError("Failed to list input devices: no server"); }, status: "error", devices: [] },
  ])("$what", async ({ reply, status, devices }) => {
    const env = installFakes({ desktop: true });
    env.commands.set("recording_audio_input_devices", () => reply());
    const c = new NativeOlderRecordingController({ api: {} as OlderRecordingApi, store: nativeLocalStore, clientInstanceId: "me" });
    const release = c.mount();
    await vi.waitFor(() => expect(c.microphones.status).not.toBe("loading"));
    expect(c.microphones.status).toBe(status);
    expect(c.microphones.devices).toEqual(devices);
    release();
  });
});

describe("native controller", () => {
  beforeEach(() => resetRecordingPowerForTests());
  function setUp(opts: { storedSegments?: number; localLeft?: number; power?: boolean; permission?: string; cancel?: "ok" | "refused" | "unanswered" } = {}) {
    const env = installFakes({ desktop: true });
    const order: string[] = [];
    const keys: string[] = [];
    const status = (active: boolean) => ({ active, stream: { device_id: "pulse:mic", device_name: "Desk mic" }, stats: { canonical_frames: 32_000, callback_count: 5, stored_segments: opts.storedSegments ?? 3, stream_error_count: 0, segment_storage_error_count: 0, worker_exit_count: 0, last_error: null } });
    const on = (name: string, reply: (args: unknown) => unknown) => env.commands.set(name, (args) => (order.push(name), reply(args)));
    on("recording_microphone_permission_request", () => ({ status: opts.permission ?? "granted" }));
    on("recording_audio_input_devices", () => nativeListing([{ id: "pulse:mic", name: " Desk mic " }]));
    on("recording_power_acquire", () => ({ active: opts.power ?? true }));
    on("recording_power_release", () => ({ active: false }));
    on("recording_native_capture_start", () => status(true));
    on("recording_native_capture_status", () => status(true));
    on("recording_native_capture_stop", () => status(false));
    on("recording_audio_storage_get_recording", () => ({ ...existing(), status: "pending_stop", stopManifestDeclaredAt: null, expectedSegmentCount: undefined, captureClosedAt: "CLOSED" }));
    on("recording_audio_storage_put_recording", () => null);
    on("recording_audio_storage_get_segments", () => Array.from({ length: opts.localLeft ?? 0 }, (_, i) => { const { bytes: _b, ...entry } = seg("r-1", i); return entry; }));
    on("recording_audio_storage_delete_segment", () => null);
    on("recording_audio_storage_delete_recording", () => null);
    on("recording_native_sync_worker_flush_once", () => ({ uploaded_segment_count: 0 }));
    on("recording_native_sync_worker_stop", () => ({ running: false }));
    const recording = { uuid: "r-1", status: "recording", created_at: NOW };
    const api = {
      create: async (_s: string, key: string) => (order.push("create"), keys.push(key), { data: { ...recording, status: "starting" } }),
      confirm: async () => (order.push("confirm"), recording),
      heartbeat: async () => ({ recording, should_continue: true }),
      stopRequest: async () => (order.push("stop-request"), { ...recording, status: "stop_requested" }),
      stop: async (_u: string, _c: string, n: number, at: string) => (order.push(`stop ${n} ${at}`), { ...recording, status: "stopping" }),
      cancel: async () => {
        order.push("cancel");
        if (opts.cancel === "unanswered") throw new TypeError("Failed to fetch");
        return opts.cancel === "refused" ? { error: { code: "server_error" } } : { data: { ...recording, status: "cancelled" } };
      },
    } as unknown as OlderRecordingApi;
    const outbox = vi.fn(async () => ({ recording_count: 0, pending_segment_count: 0, recordings: [] }));
    const c = new NativeOlderRecordingController({
      api,
      store: nativeLocalStore,
      clientInstanceId: "me",
      bringUpSync: async () => void order.push("sync-up"),
      flushOnce: async () => {
        order.push("recording_native_sync_worker_flush_once");
        return {};
      },
      stopSyncWhenIdle: () => stopNativeSyncWhenIdle(outbox),
    });
    return { c, order, outbox, env, keys };
  }

  it("starts in order and stops: capture, declaration with the status's count, one pass, clean-up, power", async () => {
    const { c, order } = setUp({ storedSegments: 3, localLeft: 0 });
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: true });
    expect(order).toEqual(["recording_microphone_permission_request", "recording_audio_input_devices", "create", "recording_power_acquire", "recording_native_capture_start", "confirm", "sync-up", "recording_audio_input_devices"]);
    order.length = 0;
    expect(await c.stop()).toMatchObject({ ok: true, recording: { status: "stopping" } });
    expect(order.filter((n) => !n.startsWith("recording_audio_input") && n !== "stop-request")).toEqual([
      "recording_native_capture_stop",
      "recording_audio_storage_get_recording",
      "stop 3 CLOSED",
      "recording_audio_storage_get_recording",
      "recording_audio_storage_put_recording",
      "recording_native_sync_worker_flush_once",
      "recording_audio_storage_get_segments",
      "recording_audio_storage_get_segments",
      "recording_audio_storage_delete_recording",
      "recording_native_sync_worker_stop",
      "recording_power_release",
    ]);
    expect(c.phase).toBe("idle");
  });

  it.each([
    ["the outbox is empty", 0, true],
    ["other recordings still wait", 2, false],
  ])("stops the worker only when %s", async (_n, others, stopped) => {
    const { c, order, outbox } = setUp({ localLeft: 0 });
    outbox.mockResolvedValue({ recording_count: others, pending_segment_count: others, recordings: [] });
    await c.start({ sessionUuid: "s-1" });
    await c.stop();
    expect(order.includes("recording_native_sync_worker_stop")).toBe(stopped);
  });

  // Kept for the next start when the service may hold the recording (or never saw the start);
  // forgotten once the service's answer settled it.
  it.each([
    ["a refused microphone, before the create", { permission: "denied" }, "microphone", true],
    ["a failed setup whose cancel was refused", { power: false, cancel: "refused" }, "power", true],
    ["a failed setup whose cancel went unanswered", { power: false, cancel: "unanswered" }, "power", true],
    ["a failed setup whose cancel went through", { power: false, cancel: "ok" }, "power", false],
  ] as const)("the idempotency key after %s", async (_n, fault, reason, kept) => {
    const opts: Parameters<typeof setUp>[0] = { ...fault };
    const { c, keys } = setUp(opts);
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: false, reason });
    expect(c.phase).toBe("idle");
    const held = c.idempotencyKey;
    expect(held !== null).toBe(kept);
    Object.assign(opts, { permission: "granted", power: true, cancel: "ok" });
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: true });
    expect(keys.at(-1) === held).toBe(kept);
    if (keys.length === 2) expect(keys[0] === keys[1]).toBe(kept);
    // A start that went through forgets it, and so does the stop.
    expect(c.idempotencyKey).toBeNull();
    await c.stop();
    expect(c.idempotencyKey).toBeNull();
  });

  it("a refused power request cancels the created recording and answers 'power'", async () => {
    const { c, order } = setUp({ power: false });
    const r = await c.start({ sessionUuid: "s-1" });
    expect(r).toMatchObject({ ok: false, reason: "power", recording: { status: "cancelled" } });
    expect(order).toContain("cancel");
    expect(order).not.toContain("recording_native_capture_start");
    expect(c.idempotencyKey).toBeNull();
  });
});

describe("native controller: bring-up and a second stop", () => {
  beforeEach(() => {
    resetRecordingPowerForTests();
    resetAuthContextForTests();
    resetSessionTokenForTests();
    resetNativeSyncForTests();
  });
  const recording = { uuid: "r-1", status: "recording", created_at: NOW };
  function shell() {
    const env = installFakes({ desktop: true });
    const status = (active: boolean) => ({ active, stream: { device_id: "pulse:mic", device_name: "Mic" }, stats: { canonical_frames: 0, callback_count: 1, stored_segments: 1, stream_error_count: 0, segment_storage_error_count: 0, worker_exit_count: 0, last_error: null } });
    const count = new Map<string, number>();
    const on = (name: string, reply: (args: unknown) => unknown) =>
      env.commands.set(name, (args) => {
        count.set(name, (count.get(name) ?? 0) + 1);
        return reply(args);
      });
    on("plugin:session-store|session_credentials_store", () => null);
    on("plugin:session-store|session_credentials_load", () => null);
    on("recording_native_sync_clear", () => ({ configured: false }));
    on("audio_v3_delivery_clear", () => ({ configured: false }));
    on("recording_microphone_permission_request", () => ({ status: "granted" }));
    on("recording_audio_input_devices", () => nativeListing([{ id: "pulse:mic", name: "Mic" }]));
    on("recording_power_acquire", () => ({ active: true }));
    on("recording_power_release", () => ({ active: false }));
    on("recording_native_capture_start", () => status(true));
    on("recording_native_capture_status", () => status(true));
    on("recording_native_capture_stop", () => status(false));
    on("recording_native_sync_configure", () => ({ configured: true }));
    on("recording_native_sync_worker_start", () => ({ active: true }));
    on("recording_native_sync_worker_stop", () => ({ active: false }));
    on("recording_native_sync_worker_flush_once", () => ({}));
    on("recording_native_outbox_status", () => ({ recording_count: 0, pending_segment_count: 0, recordings: [] }));
    on("recording_audio_storage_get_recording", () => null);
    on("recording_audio_storage_put_recording", () => null);
    on("recording_audio_storage_get_segments", () => []);
    on("recording_audio_storage_delete_segment", () => null);
    on("recording_audio_storage_delete_recording", () => null);
    const calls = { stop: 0 };
    const api = {
      create: async () => ({ data: { ...recording, status: "starting" } }),
      confirm: async () => recording,
      heartbeat: async () => ({ recording, should_continue: true }),
      stopRequest: async () => ({ ...recording, status: "stop_requested" }),
      stop: async () => {
        calls.stop += 1;
        await new Promise((r) => setTimeout(r, 10));
        return { ...recording, status: "stopping" };
      },
      cancel: async () => ({ data: { ...recording, status: "cancelled" } }),
    } as unknown as OlderRecordingApi;
    const c = new NativeOlderRecordingController({ api, store: nativeLocalStore, clientInstanceId: "me" });
    return { env, c, on, count, calls };
  }

  it("a failed sync bring-up fails that start only; the next start brings it up again", async () => {
    const { c, on, count } = shell();
    // Another recording still waits in the native outbox, so the failed start leaves the worker.
    on("recording_native_outbox_status", () => ({ recording_count: 1, pending_segment_count: 2, recordings: [] }));
    await installSessionToken("tok", authSnapshot(), true);
    let configures = 0;
    on("recording_native_sync_configure", () => {
      configures += 1;
      if (configures === 1) throw new CommandError("Native recording sync is busy.");
      return { configured: true };
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: false, reason: "start" });
    expect(c.phase).toBe("idle");
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: true });
    expect(count.get("recording_native_sync_configure")).toBe(2);
    expect(count.get("recording_native_sync_worker_start")).toBe(1);
    expect(await c.stop()).toMatchObject({ ok: true });
  });

  it("a stop while stopping joins the running stop", async () => {
    const { c, count, calls } = shell();
    await installSessionToken("tok", authSnapshot(), true);
    expect(await c.start({ sessionUuid: "s-1" })).toMatchObject({ ok: true });
    const first = c.stop();
    expect(c.phase).toBe("stopping");
    const second = c.stop();
    const [a, b] = await Promise.all([first, second]);
    expect(a).toEqual(b);
    expect(a).toMatchObject({ ok: true });
    expect(calls.stop).toBe(1);
    expect(count.get("recording_native_capture_stop")).toBe(1);
    expect(c.phase).toBe("idle");
  });
});

describe("native store", () => {
  // The shell's store as the bridge carries it: records in the listings, audio only as binary.
  function shell() {
    const env = installFakes({ desktop: true });
    const stored = new Map<string, { entry: Record<string, unknown>; bytes: Uint8Array }>();
    env.commands.set("recording_audio_storage_put_segment", (body) => {
      const raw = new Uint8Array(body as ArrayBuffer);
      const line = raw.indexOf(10);
      const entry = JSON.parse(new TextDecoder().decode(raw.subarray(0, line)));
      stored.set(entry.id, { entry, bytes: raw.slice(line + 1) });
      return null;
    });
    const list = () => [...stored.values()].map((s) => s.entry);
    env.commands.set("recording_audio_storage_get_segments", (args) => list().filter((e) => e.recordingUuid === (args as { recordingUuid: string }).recordingUuid));
    env.commands.set("recording_audio_storage_get_all_segments", list);
    env.commands.set("recording_audio_storage_get_all_recordings", () => []);
    env.commands.set("recording_audio_storage_get_segment_bytes", (args) => {
      const hit = stored.get((args as { segmentId: string }).segmentId);
      return hit ? hit.bytes.slice().buffer : null;
    });
    return { env, stored };
  }

  it("sends a segment as one binary body and lists segments without their audio", async () => {
    const { env, stored } = shell();
    const audio = new Uint8Array([0, 10, 13, 255, 10]);
    await nativeLocalStore.putSegment(await buildSegment(who, 1, audio));
    await nativeLocalStore.putSegment(await buildSegment(who, 0, new Uint8Array()));
    const put = env.calls.find((c) => c.command === "recording_audio_storage_put_segment")!;
    expect(put.contentType).toBe("application/octet-stream");
    expect(put.args).toBeInstanceOf(ArrayBuffer);
    expect(stored.get("r-1:000001")?.bytes).toEqual(audio);
    expect(Object.keys(stored.get("r-1:000001")!.entry)).toEqual(["id", "sessionUuid", "recordingUuid", "segment_index", "byte_size", "duration_ms", "checksum_sha256", "createdAt"]);

    env.calls.length = 0;
    const entries = await nativeLocalStore.getSegmentEntries("r-1");
    expect(entries.map((e) => [e.id, e.byte_size])).toEqual([["r-1:000000", 0], ["r-1:000001", 5]]);
    expect(entries.some((e) => "bytes" in e)).toBe(false);
    expect((await nativeLocalStore.getAllSegmentEntries()).map((e) => e.id)).toEqual(["r-1:000000", "r-1:000001"]);
    await scan(nativeLocalStore, 0);
    expect(env.calls.map((c) => c.command)).not.toContain("recording_audio_storage_get_segment_bytes");

    // Audio is read where it is sent, one segment at a time; one deleted since the listing is left out.
    const withAudio = await nativeLocalStore.getSegments("r-1");
    expect(withAudio.map((s) => [s.id, [...s.bytes]])).toEqual([["r-1:000000", []], ["r-1:000001", [0, 10, 13, 255, 10]]]);
    env.commands.set("recording_audio_storage_get_segment_bytes", () => null);
    expect(await nativeLocalStore.getSegments("r-1")).toEqual([]);
  });
});

describe("shell recovery", () => {
  it("hands stale native records to the worker and never uploads itself", async () => {
    const store = memoryStore();
    store.records.set("r-1", rec({ status: "pending_stop", updatedAt: "2000-01-01T00:00:00Z" }));
    store.records.set("r-2", rec({ id: "r-2", recordingUuid: "r-2", status: "active", lastHeartbeatAt: "2000-01-01T00:00:00Z" }));
    store.segments.set(seg("r-1", 0).id, seg("r-1", 0));
    const ensureWorker = vi.fn(async () => undefined);
    const flushOnce = vi.fn(async () => ({ uploaded_segment_count: 1 }));
    const putSegment = vi.spyOn(store, "deleteSegment");
    const engine = nativeRecoveryEngine(store, { ensureWorker, flushOnce, ownsLiveCapture: (id) => id === "r-2" });
    const candidates = await engine.scan(30_000);
    expect(candidates.map((c) => c.recordingUuid)).toEqual(["r-1"]);
    store.records.delete("r-1"); // the worker's pass delivered it
    expect(await engine.recover(candidates[0], "me")).toMatchObject({ uploadedSegmentCount: 1 });
    expect(flushOnce).toHaveBeenCalledTimes(1);
    expect(putSegment).not.toHaveBeenCalled();
  });
});

