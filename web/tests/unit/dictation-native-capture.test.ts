// Dictation capture in the shell: the channel's samples resampled to 16 kHz, the stop's drain
// with its 5 s limit, and the activity flag's queue.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { syncDictationActivity } from "$lib/dictation/activity";
import { createDictationCapture } from "$lib/dictation/capture";
import { startNativeDictationCapture } from "$lib/dictation/native-capture";
import { captureClaim } from "$lib/capture/claim.svelte";
import { DictationController } from "$lib/dictation/controller.svelte";
import { createDictationTransport } from "$lib/dictation/transport";
import { authorization, FakeSocket } from "./dictation-fakes";
import { CommandError, installFakes, type FakeEnvironment } from "./fake-shell";

let env: FakeEnvironment;

function channelId(): number {
  const start = env.calls.find((c) => c.command === "dictation_start")!;
  return Number(String((start.args as { onPcm: string }).onPcm).split(":")[1]);
}

function callbacks() {
  const pcm: Int16Array[] = [];
  return {
    pcm,
    onPcm: vi.fn((s: Int16Array) => pcm.push(s)),
    onLevel: vi.fn(),
    onEnded: vi.fn(),
    onMuted: vi.fn(),
  };
}

beforeEach(() => {
  env = installFakes({ desktop: true });
  env.commands.set("dictation_start", () => null);
  env.commands.set("dictation_stop", () => null);
});
afterEach(() => vi.useRealTimers());

describe("native dictation capture", () => {
  it("resamples the channel's 48 kHz samples to 16 kHz and flushes the tail at the stop", async () => {
    const cb = callbacks();
    const capture = await startNativeDictationCapture("pulse:mic", cb);
    const start = env.calls.find((c) => c.command === "dictation_start")!.args as Record<string, unknown>;
    expect(start.deviceId).toBe("pulse:mic");
    expect(String(start.captureId)).toMatch(/^[0-9a-f-]{36}$/);
    const id = channelId();
    // The samples come through the channel's stream, opened before the start.
    expect(env.streamsOpened).toEqual([id]);
    for (let i = 0; i < 6; i++) env.dispatchSamples(id, { type: "pcm", samples: null, sampleRate: 48_000, level: 0.5 }, "samples", new Array(8_000).fill(0.5));
    await env.delivered();
    expect(cb.onLevel).toHaveBeenCalledWith(0.5);
    const stopping = capture.stop();
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "dictation_stop")).toBe(true));
    env.dispatch(id, { type: "stopped" });
    await stopping;
    const total = cb.pcm.reduce((n, s) => n + s.length, 0);
    expect(total).toBe(16_016);
    expect(cb.pcm[1][10]).toBe(Math.round(0.5 * 32_767));
    expect(cb.onEnded).not.toHaveBeenCalled();
    expect(env.calls.find((c) => c.command === "dictation_stop")!.args).toEqual({ captureId: start.captureId });
  });

  it("without its stream the channel still carries the samples, as scripts", async () => {
    const original = vi.mocked(fetch).getMockImplementation()!;
    vi.mocked(fetch).mockImplementation(async (input, init) =>
      String(input).startsWith("ipc://localhost/channel/") ? new Response(null, { status: 500 }) : original(input, init),
    );
    const cb = callbacks();
    const capture = await startNativeDictationCapture(null, cb);
    const id = channelId();
    expect(env.streamsOpened).toEqual([]);
    env.dispatchSamples(id, { type: "pcm", samples: null, sampleRate: 16_000, level: 0.3 }, "samples", new Array(1_000).fill(0.25));
    expect(cb.onLevel).toHaveBeenCalledWith(0.3);
    const stopping = capture.stop();
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "dictation_stop")).toBe(true));
    env.dispatch(id, { type: "stopped" });
    await stopping;
    expect(cb.pcm.reduce((n, s) => n + s.length, 0)).toBe(1_016); // with the flush's half window
  });

  it("fails the stop with NativeDrainTimeout when stopped does not come within 5 s", async () => {
    vi.useFakeTimers();
    const capture = await startNativeDictationCapture(null, callbacks());
    const outcome = capture.stop().catch((e: Error) => e.name);
    await vi.advanceTimersByTimeAsync(4_999);
    const second = capture.stop().catch((e: Error) => e.name);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("NativeDrainTimeout");
    expect(await second).toBe("NativeDrainTimeout");
    expect(env.calls.filter((c) => c.command === "dictation_stop")).toHaveLength(1);
  });

  it.each([
    ["an error message", { type: "error", code: "capture_lost" }],
    ["a stopped message nobody asked for", { type: "stopped" }],
  ])("reports the end on %s and ignores what follows", async (_, message) => {
    const cb = callbacks();
    await startNativeDictationCapture(null, cb);
    env.dispatch(channelId(), message);
    env.dispatchSamples(channelId(), { type: "pcm", samples: null, sampleRate: 16_000, level: 0.1 }, "samples", [0.1]);
    await env.delivered();
    expect(cb.onEnded).toHaveBeenCalledTimes(1);
    expect(cb.onLevel).not.toHaveBeenCalled();
    // The page let go of the channel's stream: the native side's next message finds it closed.
    expect(env.streamsClosed).toEqual([channelId()]);
    expect(env.streamsEnded).toEqual([channelId()]);
  });

  it("a refused dictation_start gives the capture the error name CaptureError", async () => {
    env.commands.set("dictation_start", () => {
      throw new CommandError("capture_busy");
    });
    for (const command of ["audio_v3_microphone_permission_request", "audio_v3_microphone_permission_status", "audio_v3_audio_input_devices"]) {
      env.commands.set(command, () =>
        command.endsWith("devices")
          ? { supported: true, platform: "linux", devices: [], skipped_device_errors: [] }
          : { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false },
      );
    }
    const capture = createDictationCapture(callbacks());
    expect(await capture.start()).toBe(false);
    expect(capture.errorName).toBe("CaptureError");
    expect(env.calls.map((c) => c.command)).toEqual([
      "audio_v3_microphone_permission_request",
      "audio_v3_microphone_permission_status",
      "audio_v3_audio_input_devices",
      "dictation_start",
    ]);
  });
});

describe("a native error during the final drain", () => {
  // The real controller over the shell's capture: a stop was asked for, the native side then
  // reports an error instead of "stopped". The drain ends, the stop goes to the service, and what
  // was transcribed is inserted.
  it.each(["deferred_raw", "live_raw"] as const)("%s keeps and inserts what was transcribed", async (mode) => {
    for (const command of ["audio_v3_microphone_permission_request", "audio_v3_microphone_permission_status", "audio_v3_audio_input_devices"]) {
      env.commands.set(command, () =>
        command.endsWith("devices")
          ? { supported: true, platform: "linux", devices: [{ id: "pulse:mic", name: "Mic" }], skipped_device_errors: [] }
          : { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false },
      );
    }
    FakeSocket.reset();
    const results: string[] = [];
    const finals: string[] = [];
    const abandon = vi.fn();
    const controller = new DictationController({
      sessionUuid: "s-1",
      claim: captureClaim,
      presentation: () => ({ interim() {}, final: (_key, text) => void finals.push(text), result: (text) => void results.push(text), destroy() {} }),
      authorize: async () => authorization({ mode }),
      abandon,
      capture: (callbacks) => createDictationCapture(callbacks),
      transport: (auth, onMessage, onFailure) =>
        createDictationTransport({ authorization: auth, onMessage, onFailure, socketFactory: (url) => new FakeSocket(url), socketOrigin: () => "ws://x" }),
    });
    const started = controller.start(mode);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    const socket = FakeSocket.last!;
    socket.accept();
    socket.receive({ dictation_id: "d-1", type: "ready" });
    await started;
    await vi.waitFor(() => expect(controller.status).toBe("recording"));
    const id = channelId();
    env.dispatchSamples(id, { type: "pcm", samples: null, sampleRate: 48_000, level: 0.25 }, "samples", new Array(4_800).fill(0.25));
    socket.receive({ dictation_id: "d-1", type: "segment", sequence: 1, text: "patient slept well" });

    const stopping = controller.stop();
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "dictation_stop")).toBe(true));
    env.dispatch(id, { type: "error", code: "capture_lost" });
    await stopping;
    expect(controller.status).toBe("finalizing");
    expect(socket.texts()).toContainEqual({ type: "stop" });
    socket.receive({ dictation_id: "d-1", type: "completed" });
    expect(controller.status).toBe("idle");
    expect(controller.errorCode).toBeNull();
    expect(abandon).not.toHaveBeenCalled();
    expect(finals).toEqual(["patient slept well"]);
    expect(results).toEqual([mode === "deferred_raw" ? "patient slept well" : ""]);
    controller.destroy();
  });
});

describe("activity flag", () => {
  it("sends the changes one after another, a failure not stopping the queue", async () => {
    const order: boolean[] = [];
    let calls = 0;
    env.commands.set("dictation_set_active", async (args) => {
      calls++;
      if (calls === 1) {
        await new Promise((r) => setTimeout(r, 20));
        throw new CommandError("lock poisoned");
      }
      order.push((args as { active: boolean }).active);
      return null;
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    void syncDictationActivity(true);
    void syncDictationActivity(false);
    await syncDictationActivity(true);
    expect(order).toEqual([false, true]);
    expect(warn).toHaveBeenCalledWith("[dictation] native activity synchronization failed", "lock poisoned");
  });
});
