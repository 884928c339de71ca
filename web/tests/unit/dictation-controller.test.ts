// The dictation controller's state machine with its collaborators replaced: sequences, modes,
// timers, the capture claim and what happens to late replies.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureClaim } from "$lib/capture/claim.svelte";
import { DictationController, type DictationPresentation } from "$lib/dictation/controller.svelte";
import type { DictationMode } from "$lib/dictation/modes";
import type { DictationAuthorization } from "$lib/dictation/service";
import { createDictationTransport } from "$lib/dictation/transport";
import { authorization, FakeSocket, ManualCapture } from "./dictation-fakes";

class RecordingPresentation implements DictationPresentation {
  events: Array<[string, ...string[]]> = [];
  interim(text: string) {
    this.events.push(["interim", text]);
  }
  final(key: string, text: string) {
    this.events.push(["final", key, text]);
  }
  result(text: string) {
    this.events.push(["result", text]);
  }
  destroy() {
    this.events.push(["destroy"]);
  }
}

let now = 0;
let presentation: RecordingPresentation;
let abandon: ReturnType<typeof vi.fn<(sessionUuid: string, dictationId: string) => void>>;
let releaseOther: (() => void) | null = null;
const made: DictationController[] = [];

function controller(options: { grant?: Partial<DictationAuthorization>; authorize?: () => Promise<DictationAuthorization> } = {}) {
  presentation = new RecordingPresentation();
  abandon = vi.fn<(sessionUuid: string, dictationId: string) => void>();
  const made_ = new DictationController({
    sessionUuid: "s-1",
    claim: captureClaim,
    now: () => now,
    presentation: () => presentation,
    authorize: options.authorize ?? (async (_, mode) => authorization({ mode, ...options.grant })),
    abandon,
    capture: (callbacks) => new ManualCapture(callbacks),
    transport: (auth, onMessage, onFailure) =>
      createDictationTransport({ authorization: auth, onMessage, onFailure, socketFactory: (url) => new FakeSocket(url), socketOrigin: () => "ws://x" }),
  });
  made.push(made_);
  return made_;
}

async function settle() {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
}

/** Starts and brings the dictation to "recording". */
async function recording(mode: DictationMode = "live_raw", grant: Partial<DictationAuthorization> = {}) {
  const c = controller({ grant });
  const started = c.start(mode);
  await settle();
  if (!FakeSocket.last) throw new Error(`no socket: ${c.status} ${c.errorCode}`);
  const socket = FakeSocket.last!;
  socket.accept();
  socket.receive({ dictation_id: "d-1", type: "ready" });
  await started;
  await settle();
  expect(c.status).toBe("recording");
  return { c, socket, capture: ManualCapture.last! };
}

const say = (socket: FakeSocket, message: Record<string, unknown>) => socket.receive({ dictation_id: "d-1", ...message });

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.reset();
  now = 0;
});
afterEach(async () => {
  for (const c of made.splice(0)) c.destroy();
  releaseOther?.();
  releaseOther = null;
  await settle();
  vi.useRealTimers();
});

describe("segments", () => {
  it("ignores a repeated sequence and fails on a gap", async () => {
    const { c, socket } = await recording();
    say(socket, { type: "segment", text: "one", sequence: 1 });
    say(socket, { type: "segment", text: "one again", sequence: 1 });
    expect(presentation.events).toEqual([["final", "1", "one"]]);
    say(socket, { type: "segment", text: "three", sequence: 3 });
    expect(c.status).toBe("error");
    expect(c.errorCode).toBe("invalid_result");
    expect(abandon).toHaveBeenCalledWith("s-1", "d-1");
    expect(socket.texts()).toEqual([{ type: "cancel" }]);
  });

  it("refuses segment text beyond 100,000 characters in all", async () => {
    const { c, socket } = await recording();
    say(socket, { type: "segment", text: "x".repeat(60_000), sequence: 1 });
    say(socket, { type: "segment", text: "y".repeat(40_000), sequence: 2 });
    expect(c.status).toBe("recording");
    say(socket, { type: "segment", text: "z", sequence: 3 });
    expect(c.errorCode).toBe("invalid_result");
  });
});

describe("mode rules", () => {
  it.each<[string, DictationMode, Array<Record<string, unknown>>, "idle" | "error", string | null]>([
    ["completed while recording", "deferred_raw", [{ type: "completed", text: "x" }], "error", "invalid_result"],
    ["formatting in deferred_raw", "deferred_raw", [{ type: "stop" }, { type: "formatting" }], "error", "invalid_result"],
    ["formatting in deferred_formatted", "deferred_formatted", [{ type: "stop" }, { type: "formatting" }], "error", null],
    ["completed without text in deferred_formatted", "deferred_formatted", [{ type: "stop" }, { type: "completed" }], "error", "invalid_result"],
    ["an error message", "live_raw", [{ type: "error", code: "stt_unavailable" }], "error", "stt_unavailable"],
    ["cancelled by the service", "live_raw", [{ type: "cancelled" }], "idle", null],
  ])("%s", async (_, mode, steps, status, code) => {
    const { c, socket } = await recording(mode);
    for (const step of steps) {
      if (step.type === "stop") await c.stop();
      else say(socket, step);
    }
    if (code === null && status === "error") {
      expect(c.status).toBe("formatting");
      return;
    }
    expect(c.status).toBe(status);
    expect(c.errorCode).toBe(code);
    expect(c.active).toBe(false);
  });

  it("deferred_raw inserts the collected segments joined by one space once after the stop", async () => {
    const { c, socket, capture } = await recording("deferred_raw");
    say(socket, { type: "interim", text: "ignored by the presentation" });
    say(socket, { type: "segment", text: "first part", sequence: 1 });
    say(socket, { type: "segment", text: "second", sequence: 2 });
    await c.stop();
    expect(capture.stopped).toBe(1);
    expect(socket.texts()).toEqual([{ type: "stop" }]);
    expect(c.status).toBe("finalizing");
    say(socket, { type: "completed" });
    expect(c.status).toBe("idle");
    expect(c.emptyResult).toBe(false);
    expect(presentation.events.filter(([k]) => k === "result")).toEqual([["result", "first part second"]]);
    expect(abandon).not.toHaveBeenCalled();
  });

  it.each<[DictationMode, Array<Record<string, unknown>>, boolean, string]>([
    ["live_raw", [{ type: "completed", text: "ignored" }], true, ""],
    ["live_raw", [{ type: "segment", text: "   ", sequence: 1 }, { type: "completed" }], false, ""],
    ["deferred_formatted", [{ type: "formatting" }, { type: "completed", text: "  " }], true, "  "],
    ["deferred_formatted", [{ type: "formatting" }, { type: "completed", text: "Hello." }], false, "Hello."],
  ])("%s result %j: emptyResult %s", async (mode, steps, empty, result) => {
    const { c, socket } = await recording(mode);
    const segment = steps.find((s) => s.type === "segment");
    if (segment) say(socket, segment);
    await c.stop();
    for (const step of steps) if (step.type !== "segment") say(socket, step);
    expect(c.status).toBe("idle");
    expect(c.emptyResult).toBe(empty);
    expect(presentation.events.filter(([k]) => k === "result")).toEqual([["result", mode === "live_raw" ? "" : result]]);
  });
});

describe("timers", () => {
  it("fails with connection_timeout when the socket is not ready within 10 s", async () => {
    const c = controller();
    void c.start("live_raw");
    await settle();
    FakeSocket.last!.accept();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(c.status).toBe("starting");
    await vi.advanceTimersByTimeAsync(1);
    expect(c.errorCode).toBe("connection_timeout");
  });

  it("fails with activation_timeout when the create call hangs", async () => {
    const c = controller({ authorize: () => new Promise(() => {}) });
    void c.start("live_raw");
    await vi.advanceTimersByTimeAsync(59_999);
    expect(c.status).toBe("starting");
    await vi.advanceTimersByTimeAsync(1);
    expect(c.errorCode).toBe("activation_timeout");
    expect(c.canStart).toBe(true);
  });

  it("fails with capture_lost after more than 3 s without PCM", async () => {
    const { c, capture } = await recording();
    now = 2_000;
    capture.feed();
    now = 5_000;
    await vi.advanceTimersByTimeAsync(250);
    expect(c.status).toBe("recording");
    now = 5_001;
    await vi.advanceTimersByTimeAsync(250);
    expect(c.errorCode).toBe("capture_lost");
  });

  it("stops at 300 s even when 600 s are granted", async () => {
    const { c, socket, capture } = await recording("live_raw", { max_duration_seconds: 600 });
    expect(c.maximumSeconds).toBe(300);
    for (now = 250; now < 299_000; now += 250) {
      capture.feed();
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(c.status).toBe("recording");
    expect(c.elapsedSeconds).toBe(298);
    for (; now <= 300_000; now += 250) {
      capture.feed();
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(c.status).toBe("finalizing");
    expect(c.elapsedSeconds).toBe(300);
    expect(socket.texts()).toEqual([{ type: "stop" }]);
  });

  it.each([
    [undefined, 45_000],
    [5, 5_000],
  ])("fails with result_timeout %s s after the stop (%i ms)", async (seconds, ms) => {
    const { c } = await recording("deferred_raw", { result_timeout_seconds: seconds });
    await c.stop();
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(c.status).toBe("finalizing");
    await vi.advanceTimersByTimeAsync(1);
    expect(c.errorCode).toBe("result_timeout");
  });

  it("the service's finalizing stops the capture and sends stop", async () => {
    const { c, socket, capture } = await recording();
    say(socket, { type: "finalizing" });
    await settle();
    expect(c.status).toBe("finalizing");
    expect(capture.stopped).toBe(1);
    expect(socket.texts()).toEqual([{ type: "stop" }]);
  });
});

describe("start and its races", () => {
  it("a create reply after a cancel abandons that dictation and opens no socket", async () => {
    let grant!: (a: DictationAuthorization) => void;
    const c = controller({ authorize: () => new Promise((resolve) => (grant = resolve)) });
    const started = c.start("live_raw");
    c.cancel();
    expect(c.status).toBe("idle");
    grant(authorization());
    await started;
    expect(abandon).toHaveBeenCalledWith("s-1", "d-1");
    expect(FakeSocket.all).toHaveLength(0);
  });

  it("a recording holding the claim refuses the start without a service call", async () => {
    releaseOther = captureClaim.take("recording");
    const authorize = vi.fn();
    const c = controller({ authorize });
    await c.start("live_raw");
    expect(c.status).toBe("error");
    expect(c.errorCode).toBe("CaptureBusy");
    expect(authorize).not.toHaveBeenCalled();
    releaseOther!();
    releaseOther = null;
    expect(captureClaim.owner).toBeNull();
  });

  it("holds the claim until the capture is cancelled after the end", async () => {
    const { c } = await recording();
    expect(captureClaim.owner).toBe("dictation");
    c.cancel();
    expect(c.canStart).toBe(false);
    await settle();
    expect(captureClaim.owner).toBeNull();
    expect(c.canStart).toBe(true);
  });

  it("a granted mode other than the one asked for fails with invalid_result", async () => {
    const c = controller({ authorize: async () => authorization({ mode: "deferred_raw" }) });
    await c.start("live_raw");
    expect(c.errorCode).toBe("invalid_result");
    expect(abandon).toHaveBeenCalledWith("s-1", "d-1");
  });

  it("a send that throws fails with audio_transport_failed", async () => {
    const { c, socket, capture } = await recording();
    socket.bufferedAmount = 300_000;
    capture.feed();
    expect(c.errorCode).toBe("audio_transport_failed");
  });

  it.each([
    [null, "microphone_unavailable"],
    ["NotAllowedError", "NotAllowedError"],
  ])("a capture that did not start (error name %s) fails with %s", async (errorName, code) => {
    ManualCapture.next = { start: false, errorName };
    const c = controller();
    const started = c.start("live_raw");
    await settle();
    FakeSocket.last!.accept();
    FakeSocket.last!.receive({ dictation_id: "d-1", type: "ready" });
    await started;
    expect(c.errorCode).toBe(code);
    expect(abandon).toHaveBeenCalledWith("s-1", "d-1");
  });

  it("after destroy no start is accepted", async () => {
    const c = controller();
    c.destroy();
    await c.start("live_raw");
    expect(c.status).toBe("idle");
    expect(captureClaim.owner).toBeNull();
  });
});
