// The browser's recording store and uploads: segments and WAV bytes, the IndexedDB store (on
// fake-indexeddb), liveness claims and the purge, segment uploads and the background stop.
import "fake-indexeddb/auto";
import { Blob as NodeBlob } from "node:buffer";
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackgroundDeliveries, uploadSegment, type DeliveryDependencies } from "$lib/browser-recording/delivery.svelte";
import { RecordingWriter } from "$lib/browser-recording/engine.svelte";
import { CLAIM_PREFIX, claimRecording, liveRecordingIds, purgeUnclaimedRecordings, releaseRecording } from "$lib/browser-recording/liveness";
import * as store from "$lib/browser-recording/store";
import { Segmenter, wavFile } from "$lib/browser-recording/wav";

async function drop(): Promise<void> {
  await store.closeRecordingDatabase();
  await new Promise<void>((resolve) => {
    const request = indexedDB.deleteDatabase(store.DATABASE_NAME);
    request.onsuccess = request.onerror = request.onblocked = () => resolve();
  });
}

// The store keeps Blobs; the structured clone of the fake database keeps Node's own.
globalThis.Blob = NodeBlob as unknown as typeof Blob;

beforeEach(drop);
afterEach(() => vi.useRealTimers());

describe("segmenter", () => {
  it.each([
    [[400_000], [160_000, 160_000, 80_000]],
    [[320_000], [160_000, 160_000]],
    [[100_000, 100_000, 0, 120_000], [160_000, 160_000]],
    [[1], [1]],
    [[], []],
  ])("chunks %j give segments %j", (chunks, sizes) => {
    const segmenter = new Segmenter();
    const out = chunks.flatMap((n) => segmenter.push(new Int16Array(n))).concat(segmenter.flush());
    expect(out.map((s) => s.sampleCount)).toEqual(sizes);
    expect(out.map((s) => s.index)).toEqual(sizes.map((_, i) => i));
  });

  it("keeps the samples in arrival order across chunks, and the last segment's duration", () => {
    const segmenter = new Segmenter();
    const first = Int16Array.from({ length: 100_000 }, (_, i) => i % 1000);
    const second = Int16Array.from({ length: 140_000 }, (_, i) => -(i % 1000));
    const out = [...segmenter.push(first), ...segmenter.push(second), ...segmenter.flush()];
    const view = new DataView(out[0].wav.buffer);
    expect(view.getInt16(44 + 99_999 * 2, true)).toBe(999);
    expect(view.getInt16(44 + 100_001 * 2, true)).toBe(-1);
    expect(out[1].sampleCount).toBe(80_000);
    expect(out[1].durationMs).toBe(5_000);
  });

  it("writes the 44-byte header of 16 kHz mono 16-bit PCM", () => {
    const wav = wavFile(new Int16Array(160_000));
    expect(wav.byteLength).toBe(320_044);
    const v = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([text(0), v.getUint32(4, true), text(8), text(12), v.getUint32(16, true)]).toEqual(["RIFF", 320_036, "WAVE", "fmt ", 16]);
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true)]).toEqual([1, 1, 16_000, 32_000]);
    expect([v.getUint16(32, true), v.getUint16(34, true), text(36), v.getUint32(40, true)]).toEqual([2, 16, "data", 320_000]);
  });
});

describe("IndexedDB store", () => {
  it("keeps recordings and segments until they are discarded", async () => {
    await store.createRecording("r-1");
    await store.createRecording("r-2");
    const segmenter = new Segmenter();
    for (const s of [...segmenter.push(new Int16Array(170_000).fill(7)), ...segmenter.flush()]) await store.appendSegment("r-1", s);
    await store.appendSegment("r-2", { index: 0, wav: wavFile(new Int16Array(10)), sampleCount: 10, durationMs: 1 });
    expect(await store.segmentCount("r-1")).toBe(2);
    expect(await store.segmentCount("unknown")).toBe(0);
    const pending = await store.listPending("r-1");
    expect(pending.map((p) => p.index)).toEqual([0, 1]);
    const wav = await pending[1].wav();
    expect(wav.byteLength).toBe(44 + 20_000);
    expect(new DataView(wav.buffer).getInt16(44, true)).toBe(7);
    await store.discardSegment("r-1", 0);
    expect((await store.listPending("r-1")).map((p) => p.index)).toEqual([1]);
    await store.finalizeRecording("r-1");
    await store.discardRecording("r-1");
    expect(await store.listRecordings()).toEqual(["r-2"]);
    expect(await store.listPending("r-1")).toEqual([]);
    expect((await store.listPending("r-2")).length).toBe(1);
  });

  it("the writer seals the rest at finalize and marks the recording stopped", async () => {
    const onError = vi.fn();
    const writer = new RecordingWriter("r-w", onError);
    await writer.open();
    writer.write(new Int16Array(200_000));
    await writer.finalize();
    writer.write(new Int16Array(5));
    expect(await store.segmentCount("r-w")).toBe(2);
    const db = await new Promise<IDBDatabase>((resolve) => {
      const r = indexedDB.open(store.DATABASE_NAME);
      r.onsuccess = () => resolve(r.result);
    });
    const record = await new Promise<store.RecordingRecord>((resolve) => {
      const r = db.transaction("recordings").objectStore("recordings").get("r-w");
      r.onsuccess = () => resolve(r.result);
    });
    db.close();
    expect(record).toMatchObject({ status: "stopped", segmentCount: 2 });
    expect(onError).not.toHaveBeenCalled();
  });

  it("the writer reports its first failure once and writes nothing more", async () => {
    const appended: number[] = [];
    const failing = {
      createRecording: async () => {},
      finalizeRecording: vi.fn(async () => {}),
      appendSegment: async (_: string, s: { index: number }) => {
        if (s.index === 1) throw new DOMException("quota", "QuotaExceededError");
        appended.push(s.index);
      },
    };
    const onError = vi.fn();
    const writer = new RecordingWriter("r-f", onError, failing);
    writer.write(new Int16Array(480_000));
    await writer.finalize();
    expect(appended).toEqual([0]);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(onError.mock.calls[0][0].name).toBe("QuotaExceededError");
    expect(failing.finalizeRecording).not.toHaveBeenCalled();
  });
});

describe("liveness and purge", () => {
  it.each([
    ["fresh", { recordingId: "a", clientInstanceId: "c", updatedAt: 1_000_000 - 180_000 }, true],
    ["too old", { recordingId: "a", clientInstanceId: "c", updatedAt: 1_000_000 - 180_001 }, false],
    ["without a client", { recordingId: "a", updatedAt: 1_000_000 }, false],
    ["with a text time", { recordingId: "a", clientInstanceId: "c", updatedAt: "1" }, false],
  ])("a %s claim", (_, value, live) => {
    window.localStorage.setItem(CLAIM_PREFIX + "a", JSON.stringify(value));
    window.localStorage.setItem(CLAIM_PREFIX + "b", "{not json");
    expect([...liveRecordingIds(1_000_000)!]).toEqual(live ? ["a"] : []);
  });

  it("refreshes a claim every 2 s and removes it on release", () => {
    vi.useFakeTimers({ now: 5_000 });
    claimRecording("r-9", "client");
    vi.advanceTimersByTime(2_000);
    expect(JSON.parse(window.localStorage.getItem(CLAIM_PREFIX + "r-9")!)).toEqual({ recordingId: "r-9", clientInstanceId: "client", updatedAt: 7_000 });
    releaseRecording("r-9");
    vi.advanceTimersByTime(4_000);
    expect(window.localStorage.getItem(CLAIM_PREFIX + "r-9")).toBeNull();
  });

  it("the purge removes what no page keeps alive, and nothing when storage is unreadable", async () => {
    await store.createRecording("mine");
    await store.createRecording("orphan");
    window.localStorage.setItem(CLAIM_PREFIX + "mine", JSON.stringify({ recordingId: "mine", clientInstanceId: "other-page", updatedAt: Date.now() }));
    const getItem = vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await purgeUnclaimedRecordings();
    expect((await store.listRecordings()).sort()).toEqual(["mine", "orphan"]);
    getItem.mockRestore();
    await purgeUnclaimedRecordings();
    expect(await store.listRecordings()).toEqual(["mine"]);
  });
});

describe("uploads", () => {
  type Reply = { data?: unknown; error?: unknown };
  function deps(replies: Record<string, Array<Reply | (() => Reply)>>, put: number[] = []) {
    const calls: string[] = [];
    const bodies: unknown[] = [];
    const discard = vi.fn(async () => {});
    const d: DeliveryDependencies = {
      client: () => ({
        POST: (async (path: string, options: { body?: unknown }) => {
          const name = path.split("/").filter(Boolean).pop()!;
          calls.push(name);
          bodies.push(options.body);
          const next = replies[name]?.shift() ?? { data: { ok: true } };
          const reply = typeof next === "function" ? next() : next;
          return { ...reply, response: new Response(null) };
        }) as never,
      }),
      store: {
        listPending: async () => [],
        discardSegment: discard,
        discardRecording: vi.fn(async () => {}),
        segmentCount: async () => 3,
        finalizeRecording: vi.fn(async () => {}),
      },
      fetch: () =>
        (async () => {
          calls.push("PUT");
          return new Response(null, { status: put.shift() ?? 200 });
        }) as typeof fetch,
      incident: vi.fn(),
      // Settles at once, so that fake timers alone decide the retries' order.
      sha256: async (bytes) => createHash("sha256").update(bytes).digest("hex"),
    };
    return { d, calls, bodies, discard };
  }
  const address = { data: { upload_url: "http://store/x", method: "PUT", headers: { "content-type": "audio/L16" } } };
  const segment = { index: 4, wav: async () => wavFile(new Int16Array(160_000).fill(1)) };

  it("asks for an address with the PCM's size and checksum, uploads and confirms", async () => {
    const { d, calls, bodies, discard } = deps({ "upload-url": [address] });
    await uploadSegment("rec", "client", segment, d);
    expect(calls).toEqual(["upload-url", "PUT", "complete"]);
    const body = bodies[0] as Record<string, unknown>;
    expect(body).toMatchObject({ client_instance_id: "client", segment_index: 4, byte_size: 320_000 });
    expect(body.checksum_sha256).toMatch(/^[0-9a-f]{64}$/);
    expect(bodies[1]).toEqual(body);
    expect(discard).toHaveBeenCalledWith("rec", 4);
  });

  it("retries after 300, 600 and 1,200 ms and gives up with the last error", async () => {
    vi.useFakeTimers();
    const { d, calls } = deps({ "upload-url": [address, address, address, address] }, [500, 500, 500, 503]);
    const outcome = uploadSegment("rec", "client", segment, d).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(2_099);
    expect(calls.filter((c) => c === "PUT")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("Segment S3 PUT failed with 503.");
  });

  it("does not retry a closed recording", async () => {
    const closed = { error: { code: "recording_segments_closed", message: "closed" } };
    const { d, calls } = deps({ "upload-url": [closed] });
    await expect(uploadSegment("rec", "client", segment, d)).rejects.toMatchObject({ name: "TerminalSegmentError", message: "closed" });
    expect(calls).toEqual(["upload-url"]);
  });

  it("uploads again a segment whose local removal failed", async () => {
    const { d, calls, discard } = deps({ "upload-url": [address, address] });
    discard.mockRejectedValueOnce(new Error("IndexedDB discardSegment failed"));
    vi.useFakeTimers();
    const done = uploadSegment("rec", "client", segment, d);
    await vi.advanceTimersByTimeAsync(300);
    await done;
    expect(calls).toEqual(["upload-url", "PUT", "complete", "upload-url", "PUT", "complete"]);
  });

  it("a stop refused three times drains after 3.5 s of waits, then removes the recording", async () => {
    vi.useFakeTimers();
    const refused = { error: { code: "server_error" } };
    const { d, calls } = deps({ "stop": [refused, refused, refused] });
    const background = new BackgroundDeliveries(d);
    claimRecording("rec", "client");
    const done = background.stopAndDrain("rec", "client");
    void background.stopAndDrain("rec", "client");
    expect(background.inFlightCount).toBe(1);
    await vi.advanceTimersByTimeAsync(3_499);
    expect(calls.filter((c) => c === "stop")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(calls.filter((c) => c === "stop")).toHaveLength(4);
    expect(d.store.discardRecording).toHaveBeenCalledWith("rec");
    expect(background.inFlightCount).toBe(0);
    expect(window.localStorage.getItem(CLAIM_PREFIX + "rec")).toBeNull();
    expect(d.incident).not.toHaveBeenCalled();
  });

  it("a cancel refused four times reports its incident and keeps the data", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const refused = { error: { code: "server_error" } };
    const { d } = deps({ "cancel": [refused, refused, refused, refused] });
    const background = new BackgroundDeliveries(d);
    const done = background.cancelAndDiscard("rec", "client");
    await vi.advanceTimersByTimeAsync(3_500);
    await done;
    expect(d.incident).toHaveBeenCalledWith("rec", "browser_cancel_delivery_failed", { phase: "cancel_and_discard" });
    expect(d.store.discardRecording).not.toHaveBeenCalled();
  });
});
