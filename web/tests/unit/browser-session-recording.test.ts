// The browser's session recording end to end on fake-indexeddb: the real engine, delivery and
// store behind the real orchestrator, with a capture that is fed by hand and a service in memory
// that keeps the development service's rules (segments confirmed one by one, closed once the
// declared count is confirmed). What is stored stays claimed and is delivered however long the
// service is away; a page that opens later takes over what a closed page was still delivering.
import "fake-indexeddb/auto";
import { Blob as NodeBlob } from "node:buffer";
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ApiClient } from "$lib/api/client";
import type { BrowserCapture } from "$lib/capture/browser-capture";
import { BackgroundDeliveries, resumeStoppedRecordings, type DeliveryDependencies } from "$lib/browser-recording/delivery.svelte";
import { BrowserSessionEngine, type BrowserEngineOptions, type StartCapture } from "$lib/browser-recording/engine.svelte";
import { CLAIM_PREFIX, liveRecordingIds, purgeUnclaimedRecordings } from "$lib/browser-recording/liveness";
import * as store from "$lib/browser-recording/store";
import { WAV_HEADER_BYTES } from "$lib/browser-recording/wav";
import { MicrophoneModel } from "$lib/microphone/model.svelte";
import { createBrowserRecordingPath } from "$lib/recording/browser-path";
import { RecordingOrchestrator } from "$lib/recording/orchestrator.svelte";

globalThis.Blob = NodeBlob as unknown as typeof Blob;

const SESSION = "5e55a0d1-0000-4000-8000-000000000002";
const SEGMENT_SAMPLES = 160_000;

/** The v3 recording calls as the development service answers them, in memory. */
function fakeService() {
  interface Segment {
    checksum: string;
    bytes: Uint8Array | null;
    confirmed: boolean;
  }
  interface Rec {
    status: string;
    declaredCount: number | null;
    stopClient?: string;
    closed: boolean;
    segments: Map<number, Segment>;
  }
  const recordings = new Map<string, Rec>();
  const uploads = new Map<string, { id: string; index: number }>();
  const state = { down: false, calls: 0 };
  const reply = (status: number, data?: unknown, error?: unknown) => ({ data, error, response: new Response(null, { status }) });
  const closed = () => reply(409, undefined, { code: "recording_segments_closed", message: "The recording's audio segments are closed." });
  const maybeClose = (rec: Rec) => {
    if (rec.closed || rec.declaredCount === null) return;
    for (let i = 0; i < rec.declaredCount; i++) if (!rec.segments.get(i)?.confirmed) return;
    rec.closed = true;
    rec.status = "stopped";
  };
  async function POST(path: string, options: { params: { path: { uuid: string } }; body: Record<string, unknown> }) {
    state.calls += 1;
    if (state.down) return reply(503, undefined, { code: "server_error", message: "Service unavailable." });
    const uuid = options.params.path.uuid;
    const body = options.body;
    if (path === "/api/v3/sessions/{uuid}/recordings/") {
      recordings.set(body.recording_uuid as string, { status: "recording", declaredCount: null, closed: false, segments: new Map() });
      return reply(201, { status: "recording" });
    }
    if (path.endsWith("/incidents/")) return reply(201, { accepted: true });
    const rec = recordings.get(uuid);
    if (!rec) return reply(404, undefined, { code: "not_found", message: "Recording not found." });
    const step = path.slice("/api/v3/recordings/{uuid}/".length);
    const index = body.segment_index as number;
    switch (step) {
      case "heartbeat/":
        return reply(200, { status: rec.status });
      case "segments/upload-url/": {
        if (rec.closed || rec.status === "cancelled") return closed();
        const known = rec.segments.get(index);
        if (!known?.confirmed) rec.segments.set(index, { checksum: body.checksum_sha256 as string, bytes: known?.bytes ?? null, confirmed: false });
        const token = `t${uploads.size}`;
        uploads.set(token, { id: uuid, index });
        return reply(200, { upload_url: `http://127.0.0.1/__upload/${token}`, method: "PUT", headers: { "content-type": "audio/L16; rate=16000; channels=1" } });
      }
      case "segments/complete/": {
        const segment = rec.segments.get(index);
        if (segment?.confirmed) return reply(200, { confirmed: true });
        if (rec.closed || rec.status === "cancelled") return closed();
        if (!segment?.bytes) return reply(409, undefined, { code: "segment_not_uploaded", message: "The segment's audio has not arrived." });
        segment.confirmed = true;
        maybeClose(rec);
        return reply(200, { confirmed: true });
      }
      case "stop/":
        if (rec.closed || rec.status === "cancelled") return closed();
        rec.declaredCount = body.segment_count as number;
        rec.stopClient = body.client_instance_id as string;
        rec.status = "stopping";
        maybeClose(rec);
        return reply(200, { status: rec.status });
      case "cancel/":
        rec.status = "cancelled";
        rec.closed = true;
        return reply(200, { status: "cancelled" });
    }
    return reply(404, undefined, { code: "not_found" });
  }
  const fetch = (async (url: string, init: RequestInit) => {
    if (state.down) throw new TypeError("Failed to fetch");
    const slot = uploads.get(url.split("/").pop()!);
    const segment = slot && recordings.get(slot.id)?.segments.get(slot.index);
    const bytes = new Uint8Array(init.body as ArrayBuffer);
    if (!segment || createHash("sha256").update(bytes).digest("hex") !== segment.checksum) return new Response(null, { status: 400 });
    segment.bytes = bytes;
    return new Response(null, { status: 200 });
  }) as unknown as typeof globalThis.fetch;
  const client = { POST } as unknown as ApiClient;
  const deps: DeliveryDependencies = {
    client: () => client,
    store,
    fetch: () => fetch,
    incident: vi.fn(),
    sha256: async (bytes) => createHash("sha256").update(bytes).digest("hex"),
    // The waits the drain asks for, each one a turn of the event loop.
    wait: async (ms) => {
      waits.push(ms);
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
  };
  const waits: number[] = [];
  return { client, deps, recordings, state, waits };
}

/** A capture fed by hand: the test pushes 16 kHz samples and can end the track. */
function handCapture() {
  const fed: { onPcm?: (samples: Int16Array) => void; onEnded?: () => void } = {};
  const start: StartCapture = async (_device, callbacks) => {
    fed.onPcm = callbacks.onPcm;
    fed.onEnded = callbacks.onEnded;
    return { inputSampleRate: 16_000, stop: async () => undefined } as unknown as BrowserCapture;
  };
  return { start, fed };
}

function microphone(): MicrophoneModel {
  return new MicrophoneModel({
    storageKey: "test.microphone",
    labelsRequirePermission: false,
    enumerate: async () => ({ kind: "ok", devices: [{ deviceId: "mic", groupId: "g", label: "Mic" }] }),
    requestPermission: async () => ({ kind: "granted" }),
    subscribeDeviceChanges: () => () => undefined,
  });
}

function tone(samples: number, value: number): Int16Array {
  return new Int16Array(samples).fill(value);
}

async function until(what: string, condition: () => boolean | Promise<boolean>, turns = 5_000): Promise<void> {
  for (let i = 0; i < turns; i++) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  throw new Error(`timed out waiting for: ${what}`);
}

function setUp(engineStore?: BrowserEngineOptions["store"]) {
  const svc = fakeService();
  const capture = handCapture();
  const background = new BackgroundDeliveries(svc.deps);
  const orchestrator = new RecordingOrchestrator({
    path: (hooks) =>
      createBrowserRecordingPath(hooks, { engine: { startCapture: capture.start, checkQuota: async () => undefined, store: engineStore }, background, deliveryDeps: svc.deps }),
    api: svc.client,
    clientInstanceId: "page-1",
    mic: microphone(),
  });
  return { svc, capture, background, orchestrator };
}

beforeEach(async () => {
  // The orchestrator's own incident reports go to the page's service, which answers them.
  vi.stubGlobal("fetch", async () => new Response("{}", { status: 201, headers: { "Content-Type": "application/json" } }));
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  await store.closeRecordingDatabase();
  await new Promise<void>((resolve) => {
    const request = indexedDB.deleteDatabase(store.DATABASE_NAME);
    request.onsuccess = request.onerror = request.onblocked = () => resolve();
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("browser session recording", () => {
  it("after a capture loss the recording stays claimed until the drain has ended, a purge keeps it, and the drain outlasts the outage", async () => {
    const { svc, capture, background, orchestrator } = setUp();
    expect(await orchestrator.start(SESSION)).toBe(true);
    const id = orchestrator.recordingUuid!;
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES, 11));
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES, 22));
    svc.state.down = true;
    capture.fed.onEnded!();
    await until("the loss", () => orchestrator.status === "capture-lost");
    await until("the first rounds of the drain", () => svc.waits.filter((ms) => ms === 60_000).length >= 3);
    // Far past the four attempts of old: the drain is still on, the recording still claimed.
    expect(background.inFlightCount).toBe(1);
    expect(liveRecordingIds()?.has(id)).toBe(true);
    // A page that opens now leaves the two stored segments alone.
    await purgeUnclaimedRecordings();
    expect((await store.listPending(id)).map((s) => s.index)).toEqual([0, 1]);
    svc.state.down = false;
    await until("the drain's end", () => background.inFlightCount === 0);
    const rec = svc.recordings.get(id)!;
    expect(rec).toMatchObject({ declaredCount: 2, closed: true });
    expect([0, 1].map((i) => new DataView(rec.segments.get(i)!.bytes!.buffer).getInt16(0, true))).toEqual([11, 22]);
    expect(await store.listRecordings()).toEqual([]);
    expect(window.localStorage.getItem(CLAIM_PREFIX + id)).toBeNull();
    expect(svc.deps.incident).toHaveBeenCalledTimes(1);
  });

  it("a page that opens after a page closed during the drain delivers the stopped recording instead of removing it", async () => {
    const { svc, capture, orchestrator } = setUp();
    expect(await orchestrator.start(SESSION)).toBe(true);
    const id = orchestrator.recordingUuid!;
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES + 8_000, 5));
    svc.state.down = true;
    await orchestrator.stop();
    expect(orchestrator.status).toBe("idle");
    await until("a failed round", () => svc.waits.includes(2_000));
    // The page goes away for good (a reload or a closed tab): its claims go with it.
    window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false }));
    expect(liveRecordingIds()?.has(id)).toBe(false);
    svc.state.down = false;
    // The next page's start-up: the recording is delivered under the client it was made by.
    const next = new BackgroundDeliveries(svc.deps);
    await resumeStoppedRecordings(next, "page-2");
    expect(next.inFlightCount).toBe(1);
    await until("the resumed drain", () => next.inFlightCount === 0);
    expect(svc.recordings.get(id)).toMatchObject({ declaredCount: 2, closed: true, stopClient: "page-1" });
    expect(await store.listRecordings()).toEqual([]);
    expect(window.localStorage.getItem(CLAIM_PREFIX + id)).toBeNull();
  });

  it("a write the database refuses ends the recording as a loss, and what was stored before it is delivered", async () => {
    const refusing = {
      ...store,
      appendSegment: async (id: string, segment: Parameters<typeof store.appendSegment>[1]) => {
        if (segment.index === 1) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
        await store.appendSegment(id, segment);
      },
    };
    const { svc, capture, background, orchestrator } = setUp(refusing);
    expect(await orchestrator.start(SESSION)).toBe(true);
    const id = orchestrator.recordingUuid!;
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES, 7));
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES, 8));
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES, 9));
    await until("the loss", () => orchestrator.status === "capture-lost");
    expect(orchestrator.errorName).toBe("BrowserPersistenceFailed");
    await until("the drain's end", () => background.inFlightCount === 0 && svc.recordings.get(id)!.closed);
    const rec = svc.recordings.get(id)!;
    expect(rec.declaredCount).toBe(1);
    expect(new DataView(rec.segments.get(0)!.bytes!.buffer).getInt16(0, true)).toBe(7);
    expect(await store.listRecordings()).toEqual([]);
  });

  it("a recording the user cancelled is not delivered by a later page, and one the service has closed is dropped", async () => {
    const { svc, capture, orchestrator } = setUp();
    expect(await orchestrator.start(SESSION)).toBe(true);
    const cancelled = orchestrator.recordingUuid!;
    capture.fed.onPcm!(tone(SEGMENT_SAMPLES, 3));
    svc.state.down = true;
    await orchestrator.cancel();
    await until("the cancel's attempts", () => svc.state.calls >= 5);
    window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false }));
    // A stopped recording the service already closed (everything confirmed before the page went).
    svc.state.down = false;
    const engine = new BrowserSessionEngine({ onLoss: () => undefined, onIncident: () => undefined }, { startCapture: capture.start, checkQuota: async () => undefined });
    expect(await engine.start(null)).toBe(true);
    const done = engine.recordingId!;
    await svc.client.POST("/api/v3/sessions/{uuid}/recordings/", { params: { path: { uuid: SESSION } }, body: { recording_uuid: done, client_instance_id: "c" } } as never);
    await svc.client.POST("/api/v3/recordings/{uuid}/stop/", { params: { path: { uuid: done } }, body: { segment_count: 0, client_instance_id: "c" } } as never);
    capture.fed.onPcm!(tone(100, 1));
    await engine.stop();
    const next = new BackgroundDeliveries(svc.deps);
    await resumeStoppedRecordings(next, "page-2");
    await until("the start-up's end", async () => next.inFlightCount === 0 && (await store.listRecordings()).length === 0);
    expect(svc.recordings.get(cancelled)!.declaredCount).toBeNull();
    expect(svc.recordings.get(done)!.segments.size).toBe(0);
  });
});

describe("leaving the page during a drain", () => {
  it("asks before unloading while a stop is still being delivered, and lets the page go once it has ended", async () => {
    const { backgroundDeliveries } = await import("$lib/browser-recording/delivery.svelte");
    await import("$lib/recording/orchestrator");
    const { mountApplicationCloseGuards } = await import("$lib/close-guards/guards");
    let answer!: () => void;
    const held = new Promise<void>((resolve) => (answer = resolve));
    vi.stubGlobal("fetch", async () => {
      await held;
      return new Response("{}", { status: 200, headers: { "Content-Type": "application/json" } });
    });
    const app = mountApplicationCloseGuards();
    const unload = () => {
      const event = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    await store.createRecording("r-drain");
    const drain = backgroundDeliveries.stopAndDrain("r-drain", "page-1");
    expect(unload()).toBe(true);
    answer();
    await drain;
    expect(unload()).toBe(false);
    app.dispose();
  });
});
