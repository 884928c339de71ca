// The recording orchestrator on the shell's own bridge script with a scripted native side and
// service: the desktop start order, the failure paths, the level replies and loss handling.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError, installFakes, json, type FakeEnvironment } from "./fake-shell";

const context = await import("$lib/auth/context");
const tokens = await import("$lib/auth/session-token");
const pipeline = await import("$lib/auth/pipeline");
const { captureClaim } = await import("$lib/capture/claim.svelte");
const { RecordingOrchestrator } = await import("$lib/recording/orchestrator.svelte");
const { createNativeRecordingPath } = await import("$lib/recording/orchestrator");
const { AudioHealthDetector } = await import("$lib/recording/health.svelte");
const { createMicrophoneModel } = await import("$lib/microphone/model.svelte");

const SESSION = "5e55a0d1-0000-4000-8000-000000000001";

interface Scenario {
  declare: () => Response;
  contextFailures: number;
  level: () => unknown;
}

let env: FakeEnvironment;
let scenario: Scenario;

function levelReply(fields: Partial<Record<"active" | "capture_lost" | "server_invalidated" | "storage_failing", boolean>> & { level?: number } = {}) {
  return { active: true, level: 0.25, capture_lost: false, server_invalidated: false, storage_failing: false, ...fields };
}

function setUp(): void {
  env = installFakes({ desktop: true });
  scenario = { declare: () => json(201, { status: "recording" }), contextFailures: 0, level: () => levelReply() };
  let contextCalls = 0;
  const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };
  const table: Record<string, (args: unknown) => unknown> = {
    "plugin:session-store|session_credentials_load": () => null,
    "plugin:session-store|session_credentials_store": () => null,
    recording_native_sync_clear: () => ({ configured: false }),
    audio_v3_delivery_clear: () => ({ configured: false }),
    audio_v3_microphone_permission_request: () => permission,
    audio_v3_microphone_permission_status: () => permission,
    audio_v3_audio_input_devices: () => ({ supported: true, platform: "linux", devices: [{ id: "pulse:mic", name: "Mic" }] }),
    audio_v3_recorder_start: () => levelReply({ level: 0 }),
    audio_v3_recorder_level: () => scenario.level(),
    audio_v3_recorder_stop: () => "/data/recordings/x",
    audio_v3_recorder_cancel: () => "/data/recordings/x",
    audio_v3_recorder_discard_recording: () => null,
    audio_v3_recording_set_delivery_context: () => {
      contextCalls += 1;
      if (contextCalls <= scenario.contextFailures) throw new CommandError("Failed to write file: disk full");
      return null;
    },
    audio_v3_delivery_configure: () => ({ configured: true }),
    audio_v3_delivery_worker_start: () => ({ active: true }),
  };
  for (const [name, handler] of Object.entries(table)) env.commands.set(name, handler);
  env.service = (request) => {
    const path = new URL(request.url).pathname;
    if (path === `/api/v3/sessions/${SESSION}/recordings/`) return scenario.declare();
    if (path.endsWith("/incidents/")) return json(201, { accepted: true });
    if (path.endsWith("/cancel/")) return json(200, { status: "cancelled" });
    return json(404, { code: "not_found" });
  };
}

function newOrchestrator() {
  return new RecordingOrchestrator({ path: createNativeRecordingPath, clientInstanceId: "client-1", mic: createMicrophoneModel() });
}

/** The ordered log of native commands and service requests (method and path). */
function log(): string[] {
  const out: string[] = [];
  // Commands and requests are recorded in two lists; merge them by the fetch order.
  const fetchMock = globalThis.fetch as unknown as { mock: { calls: Array<[RequestInfo | URL]> } };
  for (const [input] of fetchMock.mock.calls) {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (url.startsWith("ipc://localhost/")) out.push(decodeURIComponent(url.slice("ipc://localhost/".length)));
    else out.push(`${new URL(url).pathname}`);
  }
  return out.filter((entry) => !entry.startsWith("plugin:session-store") && entry !== "audio_v3_recorder_level");
}

function bodies(pathEnd: string): unknown[] {
  return env.requests.filter((r) => new URL(r.url).pathname.endsWith(pathEnd)).map((r) => JSON.parse(r.body ?? "null"));
}

beforeEach(() => {
  context.resetAuthContextForTests();
  tokens.resetSessionTokenForTests();
  pipeline.resetAuthPipelineForTests();
  setUp();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("start", () => {
  it("runs the desktop steps in order and records", async () => {
    await tokens.installSessionToken("token-1", context.authSnapshot(), true);
    const o = newOrchestrator();
    const startCalls = env.calls.length;
    expect(await o.start(SESSION)).toBe(true);
    expect(o.status).toBe("recording");
    expect(captureClaim.owner).toBe("recording");
    const order = log().slice(log().indexOf("audio_v3_microphone_permission_request"));
    expect(order).toEqual([
      "audio_v3_microphone_permission_request",
      "audio_v3_microphone_permission_status",
      "audio_v3_audio_input_devices",
      "audio_v3_recorder_start",
      `/api/v3/sessions/${SESSION}/recordings/`,
      "audio_v3_recording_set_delivery_context",
      "audio_v3_delivery_configure",
      "audio_v3_delivery_worker_start",
    ]);
    const start = env.calls.slice(startCalls).find((c) => c.command === "audio_v3_recorder_start")!;
    const recordingId = (start.args as { options: { recording_id: string } }).options.recording_id;
    expect(start.args).toEqual({ options: { device_id: null, recording_id: recordingId } });
    expect(o.recordingUuid).toBe(recordingId);
    expect(bodies("/recordings/")).toEqual([{ recording_uuid: recordingId, client_instance_id: "client-1" }]);
    expect(env.calls.find((c) => c.command === "audio_v3_recording_set_delivery_context")!.args).toEqual({
      options: { recording_id: recordingId, session_uuid: SESSION, client_instance_id: "client-1" },
    });
    const configure = env.calls.find((c) => c.command === "audio_v3_delivery_configure")!.args as { config: Record<string, string> };
    expect(configure.config.session_token).toBe("token-1");
    expect(configure.config.api_base_url).toMatch(/^https?:\/\/[^/]+$/);

    // Starting again while recording does nothing more.
    expect(await o.start(SESSION)).toBe(true);
    expect(env.calls.filter((c) => c.command === "audio_v3_recorder_start")).toHaveLength(1);

    await o.stop();
    expect(o.status).toBe("idle");
    expect(o.sessionUuid).toBeNull();
    expect(captureClaim.owner).toBeNull();
    expect(log().slice(-1)).toEqual(["audio_v3_recorder_stop"]);
  });

  it("starts twice quickly with one native start", async () => {
    const o = newOrchestrator();
    const [a, b] = await Promise.all([o.start(SESSION), o.start(SESSION)]);
    expect([a, b]).toEqual([true, true]);
    expect(env.calls.filter((c) => c.command === "audio_v3_recorder_start")).toHaveLength(1);
    // No token installed: the recording runs, and delivery is not configured yet.
    expect(env.calls.some((c) => c.command === "audio_v3_delivery_configure")).toBe(false);
    await o.stop();
  });

  it.each([
    { name: "offline", online: false, declare: null, error: "ConnectionUnavailable", commands: [] as string[] },
    {
      name: "declaration answered 409",
      online: true,
      declare: () => json(409, { code: "recording_already_active" }),
      error: "RecordingAlreadyActive",
      commands: ["audio_v3_recorder_start", "audio_v3_recorder_stop", "audio_v3_recorder_discard_recording"],
    },
    {
      name: "declaration answered 500",
      online: true,
      declare: () => json(500, { code: "server_error" }),
      error: "DeclareError",
      commands: ["audio_v3_recorder_start", "audio_v3_recorder_stop", "audio_v3_recorder_discard_recording"],
    },
    {
      name: "declaration without an answer",
      online: true,
      declare: () => {
        throw new TypeError("Failed to fetch");
      },
      error: "ConnectionUnavailable",
      commands: ["audio_v3_recorder_start", "audio_v3_recorder_stop", "audio_v3_recorder_discard_recording"],
    },
  ])("$name ends in error $error", async ({ online, declare, error, commands }) => {
    if (declare) scenario.declare = declare;
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const o = new RecordingOrchestrator({ path: createNativeRecordingPath, clientInstanceId: "client-1", online: () => online });
    expect(await o.start(SESSION)).toBe(false);
    expect(o.status).toBe("error");
    expect(o.errorName).toBe(error);
    expect(o.recordingUuid).toBeNull();
    expect(o.sessionUuid).toBe(SESSION);
    expect(captureClaim.owner).toBeNull();
    const recorder = env.calls.filter((c) => c.command.startsWith("audio_v3_recorder_"));
    expect(recorder.map((c) => c.command)).toEqual(commands);
    if (commands.length > 0) {
      const started = (recorder[0].args as { options: { recording_id: string } }).options.recording_id;
      expect(recorder[2].args).toEqual({ options: { recording_id: started } });
    } else {
      expect(env.calls).toEqual([]);
    }
  });

  it.each([
    { failures: 3, started: true, waitedMs: 2_100 },
    { failures: 4, started: false, waitedMs: 2_100 },
  ])("a delivery context failing $failures times: started $started", async ({ failures, started, waitedMs }) => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    scenario.contextFailures = failures;
    const o = newOrchestrator();
    let result: boolean | null = null;
    void o.start(SESSION).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(waitedMs - 1);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(result).not.toBeNull());
    expect(result).toBe(started);
    expect(env.calls.filter((c) => c.command === "audio_v3_recording_set_delivery_context")).toHaveLength(4);
    if (started) {
      expect(o.status).toBe("recording");
      await o.stop();
      return;
    }
    expect(o.status).toBe("error");
    expect(o.errorName).toBe("DeliveryBeginFailed");
    const tail = log().slice(log().lastIndexOf("audio_v3_recording_set_delivery_context") + 1);
    const recordingId = (env.calls.find((c) => c.command === "audio_v3_recorder_start")!.args as { options: { recording_id: string } })
      .options.recording_id;
    // The incident is posted without waiting for it; the rest runs in this order.
    expect(tail).toContain(`/api/v3/recordings/${recordingId}/incidents/`);
    expect(tail.filter((entry) => !entry.endsWith("/incidents/"))).toEqual([
      "audio_v3_recorder_cancel",
      `/api/v3/recordings/${recordingId}/cancel/`,
      "audio_v3_recorder_discard_recording",
    ]);
    expect(bodies("/incidents/")).toEqual([
      { source: "tauri", code: "delivery_begin_failed", occurred_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/), details: { error_name: "Error" } },
    ]);
    expect(bodies("/cancel/")).toEqual([{ client_instance_id: "client-1" }]);
    expect(captureClaim.owner).toBeNull();
  });

  it("refuses while a dictation holds the capture claim", async () => {
    const release = captureClaim.take("dictation")!;
    const o = newOrchestrator();
    expect(await o.start(SESSION)).toBe(false);
    expect(o.errorName).toBe("CaptureBusy");
    expect(env.calls.filter((c) => c.command.startsWith("audio_v3_recorder"))).toEqual([]);
    release();
  });

  it("refuses a saved microphone that is gone, without a native start", async () => {
    localStorage.setItem(
      "sarvo:recordings:preferred-desktop-microphone:v1",
      JSON.stringify({ deviceId: "pulse:usb", groupId: "", label: "USB Headset", savedAt: "2026-01-01T00:00:00.000Z" }),
    );
    const o = newOrchestrator();
    expect(await o.start(SESSION)).toBe(false);
    expect(o.errorName).toBe("PreferredMicrophoneUnavailable");
    expect(env.calls.some((c) => c.command === "audio_v3_recorder_start")).toBe(false);
    expect(captureClaim.owner).toBeNull();
  });

  it("a failing native start leaves error with UnknownError, stops, and gives the claim back", async () => {
    env.commands.set("audio_v3_recorder_start", () => {
      throw new CommandError("Selected input device is unavailable.");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const o = newOrchestrator();
    expect(await o.start(SESSION)).toBe(false);
    expect(o.status).toBe("error");
    expect(o.errorName).toBe("UnknownError");
    expect(env.calls.map((c) => c.command).filter((c) => c.startsWith("audio_v3_recorder"))).toEqual([
      "audio_v3_recorder_start",
      "audio_v3_recorder_stop",
    ]);
    expect(captureClaim.owner).toBeNull();
  });
});

describe("a stop or cancel while starting", () => {
  function held() {
    let release!: () => void;
    const promise = new Promise<void>((resolve) => (release = resolve));
    return { promise, release };
  }
  const recorderCommands = () => env.calls.map((c) => c.command).filter((c) => c.startsWith("audio_v3_recorder_") || c.startsWith("audio_v3_recording_"));

  // The close guard stops a capture that is still starting: the stop wins, the recording is
  // stopped only once its delivery context is written (so the native worker delivers it and
  // declares its stop), and a later start starts afresh.
  it.each([
    {
      end: "stop" as const,
      tail: ["audio_v3_recorder_start", "audio_v3_recording_set_delivery_context", "audio_v3_recorder_stop"],
    },
    {
      end: "cancel" as const,
      tail: ["audio_v3_recorder_start", "audio_v3_recording_set_delivery_context", "audio_v3_recorder_cancel"],
    },
  ])("a $end during the declaration ends the capture after the delivery context", async ({ end, tail }) => {
    await tokens.installSessionToken("token-1", context.authSnapshot(), true);
    const declaration = held();
    const service = env.service;
    env.service = async (request) => {
      if (new URL(request.url).pathname === `/api/v3/sessions/${SESSION}/recordings/`) await declaration.promise;
      return service(request);
    };
    const o = newOrchestrator();
    const started = o.start(SESSION);
    await vi.waitFor(() => expect(bodies("/recordings/")).toHaveLength(1));
    expect(o.status).toBe("starting");
    const ended = o[end]();
    let endedYet = false;
    void ended.then(() => (endedYet = true));
    await new Promise((r) => setTimeout(r, 20));
    // Nothing is stopped before the service knows the recording and its delivery context exists.
    expect(recorderCommands()).toEqual(["audio_v3_recorder_start"]);
    expect(endedYet).toBe(false);
    declaration.release();
    expect(await started).toBe(false);
    await ended;
    expect(recorderCommands()).toEqual(tail);
    expect(log().indexOf("audio_v3_delivery_worker_start")).toBeLessThan(log().lastIndexOf(tail[2]));
    expect(o.status).toBe("idle");
    expect(o.hasActiveCapture).toBe(false);
    expect(o.recordingUuid).toBeNull();
    expect(captureClaim.owner).toBeNull();

    // A later start records again.
    expect(await o.start(SESSION)).toBe(true);
    expect(o.status).toBe("recording");
    expect(env.calls.filter((c) => c.command === "audio_v3_recorder_start")).toHaveLength(2);
    await o.stop();
  });

  it("a stop while the native start runs drops the start, removes what it recorded and declares nothing", async () => {
    const nativeStart = held();
    env.commands.set("audio_v3_recorder_start", async () => {
      await nativeStart.promise;
      return levelReply({ level: 0 });
    });
    const o = newOrchestrator();
    const started = o.start(SESSION);
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "audio_v3_recorder_start")).toBe(true));
    const stopped = o.stop();
    expect(o.status).toBe("stopping");
    nativeStart.release();
    expect(await started).toBe(false);
    await stopped;
    const recordingId = (env.calls.find((c) => c.command === "audio_v3_recorder_start")!.args as { options: { recording_id: string } }).options
      .recording_id;
    // (The dropped start is stopped by the start controller and again by the engine's stop.)
    const commands = recorderCommands();
    expect(commands[0]).toBe("audio_v3_recorder_start");
    expect(commands.at(-1)).toBe("audio_v3_recorder_discard_recording");
    expect(new Set(commands.slice(1, -1))).toEqual(new Set(["audio_v3_recorder_stop"]));
    expect(env.calls.find((c) => c.command === "audio_v3_recorder_discard_recording")!.args).toEqual({ options: { recording_id: recordingId } });
    expect(bodies("/recordings/")).toEqual([]);
    expect(o.status).toBe("idle");
    expect(o.errorName).toBeNull();
    expect(o.hasActiveCapture).toBe(false);
    expect(captureClaim.owner).toBeNull();
    expect(await o.start(SESSION)).toBe(true);
    await o.stop();
  });

  it("a stop before the native start leaves the previous recording alone", async () => {
    const o = newOrchestrator();
    expect(await o.start(SESSION)).toBe(true);
    await o.stop();
    const permission = held();
    const answer = env.commands.get("audio_v3_microphone_permission_request")!;
    env.commands.set("audio_v3_microphone_permission_request", async (args, request) => {
      await permission.promise;
      return answer(args, request);
    });
    const before = env.calls.length;
    const started = o.start(SESSION);
    await vi.waitFor(() => expect(env.calls.length).toBeGreaterThan(before));
    const stopped = o.stop();
    permission.release();
    expect(await started).toBe(false);
    await stopped;
    const after = env.calls.slice(before).map((c) => c.command);
    expect(after).not.toContain("audio_v3_recorder_start");
    expect(after).not.toContain("audio_v3_recorder_discard_recording");
    expect(bodies("/recordings/")).toHaveLength(1);
    expect(o.status).toBe("idle");
    expect(o.hasActiveCapture).toBe(false);
  });
});

describe("level replies", () => {
  it.each([
    { reply: levelReply({ server_invalidated: true, capture_lost: true }), reason: "RecordingInvalidated", code: "tauri_server_invalidated_recording" },
    { reply: levelReply({ server_invalidated: true }), reason: "RecordingInvalidated", code: "tauri_server_invalidated_recording" },
    { reply: levelReply({ capture_lost: true }), reason: "CaptureLost", code: "tauri_capture_lost" },
    { reply: levelReply({ active: false, level: 0 }), reason: "CaptureLost", code: "tauri_capture_lost" },
    { reply: levelReply({ storage_failing: true }), reason: null, code: null },
    { reply: levelReply({ level: 0.5 }), reason: null, code: null },
  ])("$reply.active/$reply.capture_lost/$reply.server_invalidated/$reply.storage_failing → $reason", async ({ reply, reason, code }) => {
    vi.useFakeTimers();
    const o = newOrchestrator();
    expect(await o.start(SESSION)).toBe(true);
    const recordingId = o.recordingUuid;
    scenario.level = () => reply;
    await vi.advanceTimersByTimeAsync(100);
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "audio_v3_recorder_level")).toBe(true));
    if (reason === null) {
      await vi.waitFor(() => expect(o.level).toBe(reply.level));
      expect(o.status).toBe("recording");
      expect(o.storageFailing).toBe(reply.storage_failing);
      await o.stop();
      return;
    }
    await vi.waitFor(() => expect(o.status).toBe("capture-lost"));
    expect(o.errorName).toBe(reason);
    expect(o.recordingUuid).toBeNull();
    expect(o.sessionUuid).toBe(SESSION);
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "audio_v3_recorder_stop")).toBe(true));
    await vi.waitFor(() => expect(bodies("/incidents/")).toHaveLength(1));
    expect(bodies("/incidents/")[0]).toMatchObject({ source: "tauri", code, details: { reason } });
    expect(env.requests.find((r) => r.url.endsWith("/incidents/"))!.url).toContain(`/api/v3/recordings/${recordingId}/incidents/`);
    await vi.waitFor(() => expect(captureClaim.owner).toBeNull());
    // Polling ended with the capture.
    const polls = env.calls.filter((c) => c.command === "audio_v3_recorder_level").length;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(env.calls.filter((c) => c.command === "audio_v3_recorder_level").length).toBe(polls);
    // Stop and cancel after a loss leave the status and clear the session.
    await o.stop();
    expect(o.status).toBe("capture-lost");
    expect(o.sessionUuid).toBeNull();
  });

  it("a loss while starting is reported when the start ends, and the start returns false", async () => {
    let releaseDeclare!: () => void;
    const held = new Promise<void>((r) => (releaseDeclare = r));
    scenario.declare = () => json(201, {});
    const service = env.service;
    env.service = async (request) => {
      if (request.url.endsWith("/recordings/")) await held;
      return service(request);
    };
    vi.useFakeTimers();
    const o = newOrchestrator();
    const started = o.start(SESSION);
    await vi.waitFor(() => expect(env.requests.some((r) => r.url.endsWith("/recordings/"))).toBe(true));
    scenario.level = () => levelReply({ capture_lost: true });
    await vi.advanceTimersByTimeAsync(100);
    await vi.waitFor(() => expect(env.calls.some((c) => c.command === "audio_v3_recorder_level")).toBe(true));
    expect(o.status).toBe("starting");
    expect(bodies("/incidents/")).toEqual([]);
    releaseDeclare();
    expect(await started).toBe(false);
    expect(o.status).toBe("capture-lost");
    expect(o.errorName).toBe("CaptureLost");
    await vi.waitFor(() => expect(bodies("/incidents/")).toHaveLength(1));
  });
});

describe("AudioHealthDetector", () => {
  const quiet = 0.0017; // just under -55 dBFS
  const loud = 0.0018;
  function feed(detector: InstanceType<typeof AudioHealthDetector>, fromMs: number, toMs: number, level: (t: number) => number) {
    let issues: unknown[] = [];
    for (let t = fromMs; t <= toMs; t += 100) issues = detector.observe(level(t), t);
    return issues;
  }
  const issue = [{ code: "sustained_low_activity", confidence: "low" }];

  it.each([
    { name: "60 s of silence", to: 60_000, level: () => quiet, issues: issue },
    { name: "59.9 s of silence", to: 59_900, level: () => quiet, issues: [] },
    { name: "1 s of sound in the last 60 s", to: 70_000, level: (t: number) => (t >= 65_000 && t < 66_000 ? loud : quiet), issues: [] },
    { name: "0.9 s of sound in the last 60 s", to: 70_000, level: (t: number) => (t >= 65_000 && t < 65_900 ? loud : quiet), issues: issue },
    { name: "sound that left the window", to: 125_000, level: (t: number) => (t < 2_000 ? loud : quiet), issues: issue },
    { name: "non-finite levels count as silence", to: 60_000, level: () => Number.NaN, issues: issue },
  ])("$name", ({ to, level, issues }) => {
    expect(feed(new AudioHealthDetector(), 0, to, level)).toEqual(issues);
  });

  it("starts the count again after a gap of more than a second", () => {
    const d = new AudioHealthDetector();
    expect(feed(d, 0, 50_000, () => quiet)).toEqual([]);
    // Suspended for 1.1 s: the 60 s count starts again at 51,100.
    expect(feed(d, 51_100, 111_000, () => quiet)).toEqual([]);
    expect(d.observe(quiet, 111_100)).toEqual(issue);
  });

  it("refuses non-positive windows and non-finite times", () => {
    expect(() => new AudioHealthDetector(0, 1_000)).toThrow("Audio health detector requires positive time windows.");
    expect(() => new AudioHealthDetector(60_000, -1)).toThrow("Audio health detector requires positive time windows.");
    expect(() => new AudioHealthDetector().observe(0.5, Number.NaN)).toThrow("Audio health observation requires a finite monotonic time.");
  });
});
