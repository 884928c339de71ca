// The microphone model (selection, matching, re-attachment), the browser adapter's list, the start
// controller's supersession and the shell clip engine's chain and time limit.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError, installFakes, type FakeEnvironment } from "./fake-shell";
import { browserMicrophoneAdapter, type DeviceEntry, type MicrophoneAdapter } from "$lib/microphone/adapters";
import { MicrophoneModel, MicrophoneStartController } from "$lib/microphone/model.svelte";
import { DEFAULT_MICROPHONE_VALUE, readSavedMicrophone } from "$lib/microphone/saved-microphone";
import { CLIP_LIMIT_MS, ShellClipEngine } from "$lib/microphone/clip-engine.svelte";

const KEY = "test:microphone";

function fakeAdapter(devices: DeviceEntry[], permission: "granted" | "denied" = "granted"): MicrophoneAdapter & { list: DeviceEntry[] } {
  const adapter = {
    storageKey: KEY,
    labelsRequirePermission: false,
    list: devices,
    async enumerate() {
      return { kind: "ok" as const, devices: adapter.list, permissionStatus: "granted" as const };
    },
    async requestPermission() {
      return permission === "granted" ? { kind: "granted" as const } : { kind: "denied" as const, errorName: "NotAllowedError" };
    },
    subscribeDeviceChanges: () => () => {},
  };
  return adapter;
}

const usb = { deviceId: "pulse:usb-1", groupId: "g", label: "USB Headset" };
const builtIn = { deviceId: "pulse:builtin", groupId: "", label: "Built-in" };
const saved = (fields: Record<string, unknown>) => localStorage.setItem(KEY, JSON.stringify(fields));

describe("saved microphone record", () => {
  it.each([
    [JSON.stringify({ deviceId: "a", groupId: "g", label: "L", savedAt: "t" }), { deviceId: "a", groupId: "g", label: "L", savedAt: "t" }],
    [JSON.stringify({ deviceId: "a", label: 3 }), { deviceId: "a", groupId: "", label: "", savedAt: "" }],
    [JSON.stringify({ deviceId: "   " }), null],
    [JSON.stringify({ deviceId: 7 }), null],
    ["{not json", null],
    [JSON.stringify(["a"]), null],
  ])("%s reads as %o", (raw, expected) => {
    localStorage.setItem(KEY, raw);
    expect(readSavedMicrophone(KEY)).toEqual(expected);
  });
});

describe("MicrophoneModel", () => {
  it.each([
    { name: "nothing saved", saved: null, devices: [usb, builtIn], capture: null, unavailable: false, value: DEFAULT_MICROPHONE_VALUE },
    { name: "saved and listed", saved: usb, devices: [usb, builtIn], capture: usb.deviceId, unavailable: false, value: usb.deviceId },
    {
      name: "saved, gone, others listed",
      saved: usb,
      devices: [builtIn],
      capture: null,
      unavailable: true,
      value: usb.deviceId,
    },
    { name: "saved with an empty list", saved: usb, devices: [], capture: usb.deviceId, unavailable: false, value: usb.deviceId },
    {
      name: "saved without a label, id gone",
      saved: { ...usb, label: "" },
      devices: [{ ...usb, deviceId: "pulse:usb-2", label: "" }],
      capture: null,
      unavailable: true,
      value: usb.deviceId,
    },
  ])("$name", async (c) => {
    if (c.saved) saved({ ...c.saved, savedAt: "2026-01-01T00:00:00.000Z" });
    const model = new MicrophoneModel(fakeAdapter(c.devices));
    expect(await model.refresh()).toBe(true);
    expect(model.status).toBe("ready");
    expect(model.captureDeviceId).toBe(c.capture);
    expect(model.preferredUnavailable).toBe(c.unavailable);
    expect(model.selectedValue).toBe(c.value);
  });

  it("re-attaches a saved microphone whose id changed by its label and writes it back", async () => {
    saved({ deviceId: "pulse:usb-old", groupId: "g-old", label: " USB Headset ", savedAt: "2026-01-01T00:00:00.000Z" });
    const model = new MicrophoneModel(fakeAdapter([builtIn, usb]));
    await model.refresh();
    expect(model.captureDeviceId).toBe(usb.deviceId);
    expect(model.preferredUnavailable).toBe(false);
    expect(readSavedMicrophone(KEY)).toEqual({ deviceId: usb.deviceId, groupId: "g-old", label: "USB Headset", savedAt: "2026-01-01T00:00:00.000Z" });
  });

  it("saves a chosen device, forgets it for the default, and ignores unknown values", async () => {
    const model = new MicrophoneModel(fakeAdapter([usb, builtIn]));
    await model.refresh();
    model.selectedValue = builtIn.deviceId;
    expect(readSavedMicrophone(KEY)).toMatchObject({ deviceId: builtIn.deviceId, groupId: "", label: "Built-in" });
    expect(readSavedMicrophone(KEY)!.savedAt).toMatch(/^\d{4}-\d\d-\d\dT.*Z$/);
    model.selectedValue = "pulse:nowhere";
    expect(model.selectedValue).toBe(builtIn.deviceId);
    model.selectedValue = DEFAULT_MICROPHONE_VALUE;
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(model.captureDeviceId).toBeNull();
  });

  it("a list that cannot be read keeps the old devices and the saved choice", async () => {
    saved({ deviceId: usb.deviceId, label: usb.label });
    const adapter = fakeAdapter([usb]);
    const model = new MicrophoneModel(adapter);
    await model.refresh();
    adapter.enumerate = async () => ({ kind: "error", errorName: "NotReadableError" });
    expect(await model.refresh()).toBe(false);
    expect(model.status).toBe("error");
    expect(model.errorName).toBe("NotReadableError");
    expect(model.devices).toEqual([usb]);
    expect(readSavedMicrophone(KEY)?.deviceId).toBe(usb.deviceId);
  });

  it("the browser adapter skips default, communications and repeated ids", async () => {
    const devices = [
      { kind: "audioinput", deviceId: "default", groupId: "a", label: "Default" },
      { kind: "audioinput", deviceId: "communications", groupId: "a", label: "Comms" },
      { kind: "audioinput", deviceId: "mic-1", groupId: "a", label: " Mic one " },
      { kind: "audioinput", deviceId: "mic-1", groupId: "a", label: "Mic one again" },
      { kind: "audiooutput", deviceId: "spk", groupId: "a", label: "Speaker" },
      { kind: "audioinput", deviceId: "", groupId: "a", label: "" },
    ];
    Object.defineProperty(navigator, "mediaDevices", { value: { enumerateDevices: async () => devices }, configurable: true });
    expect(await browserMicrophoneAdapter.enumerate()).toEqual({
      kind: "ok",
      devices: [{ deviceId: "mic-1", groupId: "a", label: "Mic one" }],
      permissionStatus: "granted",
    });
  });
});

describe("MicrophoneStartController", () => {
  it("a cancel during the permission step drops the start; one during the engine start stops the engine", async () => {
    const model = new MicrophoneModel(fakeAdapter([usb]));
    let releaseEngine!: (v: boolean) => void;
    const engine = { start: vi.fn(() => new Promise<boolean>((r) => (releaseEngine = r))), stop: vi.fn(async () => {}) };
    const controller = new MicrophoneStartController(model, engine);
    const first = controller.start();
    expect(await controller.start()).toBe(true); // already starting
    controller.cancel();
    expect(await first).toBe(false);
    expect(engine.start).not.toHaveBeenCalled();

    const second = controller.start();
    await vi.waitFor(() => expect(engine.start).toHaveBeenCalledWith(null));
    controller.cancel();
    releaseEngine(true);
    expect(await second).toBe(false);
    expect(engine.stop).toHaveBeenCalledTimes(1);
    expect(controller.starting).toBe(false);
  });

  it("a denied permission refuses without starting", async () => {
    const model = new MicrophoneModel(fakeAdapter([usb], "denied"));
    const engine = { start: vi.fn(async () => true), stop: vi.fn() };
    expect(await new MicrophoneStartController(model, engine).start()).toBe(false);
    expect(model.status).toBe("permission_denied");
    expect(model.permissionStatus).toBe("denied");
    expect(engine.start).not.toHaveBeenCalled();
  });
});

describe("ShellClipEngine", () => {
  let env: FakeEnvironment;
  let stopGate: Promise<void>;
  let openGate: () => void;
  const wav = () => new Uint8Array([82, 73, 70, 70]).buffer;

  beforeEach(() => {
    env = installFakes({ desktop: true });
    stopGate = Promise.resolve();
    env.commands.set("audio_v3_clip_recorder_start", () => ({ active: true, level: 0 }));
    env.commands.set("audio_v3_clip_recorder_level", () => ({ active: true, level: 0.3 }));
    env.commands.set("audio_v3_clip_recorder_stop", async () => {
      await stopGate;
      return wav();
    });
    env.commands.set("audio_v3_clip_recorder_discard", () => null);
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: vi.fn(() => "blob:clip"), revokeObjectURL: vi.fn() }));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const clipCommands = () => env.calls.map((c) => c.command).filter((c) => c !== "audio_v3_clip_recorder_level");

  it("a start while a stop runs waits for the stop, discards the old clip, then starts", async () => {
    const engine = new ShellClipEngine();
    expect(await engine.start("pulse:mic")).toBe(true);
    // Every start first discards what an earlier clip left.
    expect(env.calls.slice(0, 2).map((c) => [c.command, c.args])).toEqual([
      ["audio_v3_clip_recorder_discard", {}],
      ["audio_v3_clip_recorder_start", { options: { device_id: "pulse:mic" } }],
    ]);
    stopGate = new Promise<void>((r) => (openGate = r));
    const stopping = engine.stop();
    expect(engine.status).toBe("stopping");
    const restarted = engine.start(null);
    await new Promise((r) => setTimeout(r, 10));
    expect(clipCommands()).toEqual(["audio_v3_clip_recorder_discard", "audio_v3_clip_recorder_start", "audio_v3_clip_recorder_stop"]);
    openGate();
    await stopping;
    expect(await restarted).toBe(true);
    expect(clipCommands()).toEqual([
      "audio_v3_clip_recorder_discard",
      "audio_v3_clip_recorder_start",
      "audio_v3_clip_recorder_stop",
      "audio_v3_clip_recorder_discard",
      "audio_v3_clip_recorder_start",
    ]);
    expect(engine.status).toBe("recording");
    expect(engine.recording).toBeNull();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:clip");
    await engine.discard();
  });

  it("stops by itself at 60 s with a clip of exactly 60,000 ms", async () => {
    vi.useFakeTimers();
    const engine = new ShellClipEngine();
    expect(await engine.start(null)).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(engine.level).toBe(0.3);
    expect(engine.elapsedMs).toBe(200);
    await vi.advanceTimersByTimeAsync(CLIP_LIMIT_MS - 200);
    await vi.waitFor(() => expect(engine.status).toBe("ready"));
    expect(engine.recording).toEqual({ url: "blob:clip", mimeType: "audio/wav", durationMs: 60_000 });
    expect(engine.elapsedMs).toBe(60_000);
    expect(clipCommands()).toEqual(["audio_v3_clip_recorder_discard", "audio_v3_clip_recorder_start", "audio_v3_clip_recorder_stop"]);
  });

  it.each([
    { name: "an inactive start", start: () => ({ active: false, level: 0 }), error: "NativeRecorderInactive", discards: 1 },
    {
      name: "a failed start",
      start: () => {
        throw new CommandError("Selected input device is unavailable.");
      },
      error: "UnknownError",
      discards: 2,
    },
  ])("$name gives $error", async ({ start, error, discards }) => {
    env.commands.set("audio_v3_clip_recorder_start", start);
    const engine = new ShellClipEngine();
    expect(await engine.start(null)).toBe(false);
    expect(engine.status).toBe("error");
    expect(engine.errorName).toBe(error);
    expect(env.calls.filter((c) => c.command === "audio_v3_clip_recorder_discard")).toHaveLength(discards);
  });

  it("a level reply saying inactive ends the clip in error", async () => {
    vi.useFakeTimers();
    const engine = new ShellClipEngine();
    await engine.start(null);
    env.commands.set("audio_v3_clip_recorder_level", () => ({ active: false, level: 0 }));
    await vi.advanceTimersByTimeAsync(100);
    await vi.waitFor(() => expect(engine.status).toBe("error"));
    expect(engine.errorName).toBe("NativeRecorderInactive");
  });
});
