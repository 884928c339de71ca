// The older path's browser segment store on the real IndexedDB backend (fake-indexeddb): a write
// the database refuses once does not fail the stop once it has been written again, a segment
// never outgrows what the service takes, and a stop fails only while audio is still unstored.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { browserLocalStore, DATABASE_NAME, type LocalStore } from "$lib/older-recording/local-store";
import { BrowserSegmentStore } from "$lib/older-recording/segment-store";
import type { OlderRecordingApi, SegmentBody } from "$lib/older-recording/service";

/** The largest segment the service takes (40 chunks of 4,096 samples). */
const SERVICE_MAX_SEGMENT_BYTES = 327_680;
const CHUNK_BYTES = 8_192;
const who = { sessionUuid: "s-1", recordingUuid: "r-1", ownerClientId: "me" };

function chunk(n: number): Uint8Array {
  return new Uint8Array(CHUNK_BYTES).fill(n % 251);
}

/** The real browser backend, whose segment writes are refused while `refuse` says so. */
function refusingStore(refuse: (call: number) => boolean): LocalStore {
  const real = browserLocalStore();
  let calls = 0;
  return {
    ...real,
    async putSegment(segment) {
      if (refuse(++calls)) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      await real.putSegment(segment);
    },
  };
}

/** A service that takes segments as the development service does, keeping their bytes. */
function service() {
  const received = new Map<number, Uint8Array>();
  const refused: number[] = [];
  const pending = new Map<string, SegmentBody>();
  const api = {
    uploadAddress: vi.fn(async (_uuid: string, body: SegmentBody) => {
      if (body.byte_size > SERVICE_MAX_SEGMENT_BYTES) {
        refused.push(body.segment_index);
        throw new Error(`byte_size must be an even integer of at most ${SERVICE_MAX_SEGMENT_BYTES}.`);
      }
      const url = `http://store/${body.segment_index}`;
      pending.set(url, body);
      return { upload_url: url, method: "PUT", headers: {} };
    }),
    completeSegment: vi.fn(async () => undefined),
  } as unknown as OlderRecordingApi;
  const fetch = (async (url: string, init: RequestInit) => {
    received.set(pending.get(url)!.segment_index, new Uint8Array(init.body as ArrayBuffer));
    return new Response("", { status: 200 });
  }) as unknown as typeof globalThis.fetch;
  return { api, fetch, received, refused };
}

const ready = async () => ({ persistent: true, usageBytes: 0, quotaBytes: 1e12, availableBytes: 1e12, requiredBytes: 432_000_000, sufficient: true, reason: "persistent_granted" });

function joined(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

beforeEach(async () => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  await new Promise<void>((resolve) => {
    const request = indexedDB.deleteDatabase(DATABASE_NAME);
    request.onsuccess = request.onerror = request.onblocked = () => resolve();
  });
});
afterEach(() => vi.restoreAllMocks());

describe("browser segment store of the older path", () => {
  it.each([
    ["the first segment's write is refused once during the recording", (call: number) => call === 1, 95],
    ["two writes in a row are refused during the recording", (call: number) => call === 1 || call === 2, 130],
  ])("%s: the stop succeeds and every byte reaches the service in order", async (_name, refuse, chunks) => {
    const svc = service();
    const local = refusingStore(refuse);
    const segments = new BrowserSegmentStore({ store: local, api: svc.api, fetch: svc.fetch, readiness: ready, sleep: async () => undefined }, who);
    await segments.prepare();
    const appended: Uint8Array[] = [];
    for (let i = 0; i < chunks; i++) {
      appended.push(chunk(i));
      segments.append(chunk(i));
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    const final = await segments.stopAndFinalize();
    await segments.uploadsSettled();
    expect(svc.refused).toEqual([]);
    expect(final.segmentCount).toBe(svc.received.size);
    const sizes = [...svc.received.keys()].sort((a, b) => a - b).map((i) => svc.received.get(i)!.byteLength);
    expect(Math.max(...sizes)).toBeLessThanOrEqual(SERVICE_MAX_SEGMENT_BYTES);
    const delivered = joined([...svc.received.keys()].sort((a, b) => a - b).map((i) => svc.received.get(i)!));
    expect(Buffer.from(delivered).equals(Buffer.from(joined(appended)))).toBe(true);
  });

  it("a stop fails while audio is still unstored, and the next stop stores and delivers it", async () => {
    const svc = service();
    let refusing = true;
    const local = refusingStore(() => refusing);
    const segments = new BrowserSegmentStore({ store: local, api: svc.api, fetch: svc.fetch, readiness: ready, sleep: async () => undefined }, who);
    await segments.prepare();
    for (let i = 0; i < 45; i++) segments.append(chunk(i));
    await expect(segments.stopAndFinalize()).rejects.toMatchObject({ name: "QuotaExceededError" });
    expect(await local.getSegments(who.recordingUuid)).toEqual([]);
    refusing = false;
    const final = await segments.stopAndFinalize();
    await segments.uploadsSettled();
    expect(final.segmentCount).toBe(2);
    expect([...svc.received.values()].map((b) => b.byteLength)).toEqual([SERVICE_MAX_SEGMENT_BYTES, 5 * CHUNK_BYTES]);
    expect((await local.getRecording(who.recordingUuid))?.expectedSegmentCount).toBe(2);
  });
});
