// The recording controllers of the older path: one per page load, the native one in the desktop
// shell and the browser one elsewhere, with the same fields, operations and service protocol.

import { invoke } from "$lib/native/bridge";
import { BrowserCapture } from "./browser-capture.svelte";
import { HeartbeatRuntime } from "./heartbeat";
import { combineRuntime, defaultLiveCapture, liveFromNativeStatus, nativeStatusShowsFault, type LiveCaptureView, type NativeCaptureStatus, type RuntimeStatus } from "./live-capture";
import { deleteRecordingData, type LocalStore } from "./local-store";
import { browserMicrophoneBackend, nativeMicrophoneBackend, OlderMicrophoneStore } from "./microphones.svelte";
import { bringUpNativeSync, flushNativeSyncOnce, NativeSyncAuthError, stopNativeSyncWhenIdle, type OutboxStatus } from "./native-sync";
import { OlderPowerRequest, PowerLockError } from "./power";
import { writeRecord } from "./records";
import { BrowserSegmentStore, RecordingStorageQuotaError, type StorageReadiness } from "./segment-store";
import type { OlderRecordingApi } from "./service";
import { errorMessage, errorName, nowRfc3339, type ServiceRecording } from "./types";

export type Phase = "idle" | "starting" | "recording" | "stopping" | "canceling" | "unhealthy";
export type FailureReason = "already_active" | "microphone" | "power" | "storage" | "start" | "stop" | "cancel" | "network";

export interface OperationResult {
  ok: boolean;
  recording?: ServiceRecording;
  reason?: FailureReason;
  error?: unknown;
}

export type ControllerEvent =
  | { type: "recording-updated"; source: "start" | "confirm" | "heartbeat" | "stop" | "cancel" | "setup_cancel" | "interrupted"; sessionUuid: string | null; recording: ServiceRecording | null }
  | { type: "recording-interrupted" | "heartbeat-lost"; sessionUuid: string | null; recording: ServiceRecording | null }
  | { type: "recording-capture-lost"; reason: string; sessionUuid: string | null; recording: ServiceRecording | null }
  | { type: "recording-capture-stop-failed"; reason: string; error: unknown; sessionUuid: string | null; recording: ServiceRecording | null };

/** A version-4 UUID (from random bytes when the platform has no generator). */
export function randomUuid(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  if (!c?.getRandomValues) throw new Error("crypto.getRandomValues is required to create recording ids.");
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const NATIVE_AUDIO_LIBRARY = "pulse";
const NATIVE_MIC_NAMES = new Set(["notallowederror", "securityerror", "notfounderror", "notreadableerror"]);
const NATIVE_MIC_WORDS = ["microphone", "input device", "input stream", "audio input", NATIVE_AUDIO_LIBRARY];
const BROWSER_MIC_NAMES = new Set(["AbortError", "NotAllowedError", "NotFoundError", "NotReadableError", "NotSupportedError", "SecurityError"]);

/** The class of a failed native start. */
export function classifyNativeStartFailure(error: unknown): FailureReason {
  if (error instanceof PowerLockError) return "power";
  if (error instanceof NativeSyncAuthError) return "start";
  const name = errorName(error).toLowerCase();
  const message = errorMessage(error).toLowerCase();
  if (NATIVE_MIC_NAMES.has(name) || NATIVE_MIC_WORDS.some((w) => message.includes(w))) return "microphone";
  return "start";
}

/** The class of a failed browser start. */
export function classifyBrowserStartFailure(error: unknown): FailureReason {
  if (BROWSER_MIC_NAMES.has(errorName(error))) return "microphone";
  if (error instanceof PowerLockError) return "power";
  if (error instanceof RecordingStorageQuotaError) return "storage";
  return "start";
}

type Listener = (event: ControllerEvent) => void;

/** What the close guards and the status bar read of the controller. */
export interface OlderRecordingStatus {
  phase: Phase;
  hasActiveCapture: boolean;
  sessionUuid: string | null;
  recording: ServiceRecording | null;
  clientInstanceId: string;
}

export interface ControllerDeps {
  api: OlderRecordingApi;
  store: LocalStore;
  clientInstanceId?: string;
}

abstract class OlderRecordingControllerBase {
  phase: Phase = $state("idle");
  sessionUuid: string | null = $state(null);
  recording: ServiceRecording | null = $state(null);
  lastFailureReason: FailureReason | "interrupted" | "connection_lost" | null = $state(null);
  heartbeatStatus: RuntimeStatus = $state("idle");
  readonly clientInstanceId: string;
  readonly microphones: OlderMicrophoneStore;
  protected readonly api: OlderRecordingApi;
  protected readonly store: LocalStore;
  protected readonly runtime: HeartbeatRuntime;
  /** Kept for the next start while the service may have made the recording. */
  idempotencyKey: string | null = null;
  #listeners = new Set<Listener>();
  #mounts = 0;
  #unwatch: (() => void) | null = null;
  #lost: Promise<void> | null = null;

  constructor(deps: ControllerDeps, microphones: OlderMicrophoneStore) {
    this.api = deps.api;
    this.store = deps.store;
    this.clientInstanceId = deps.clientInstanceId ?? randomUuid();
    this.microphones = microphones;
    this.runtime = new HeartbeatRuntime(this.api, Date.now, (s) => (this.heartbeatStatus = s));
  }

  abstract get liveCapture(): LiveCaptureView;
  abstract start(args: { sessionUuid: string }): Promise<OperationResult>;
  abstract stop(): Promise<OperationResult>;
  abstract cancel(): Promise<OperationResult>;
  protected abstract onShouldStop(recording: ServiceRecording): Promise<void>;
  protected abstract onHeartbeatLost(): Promise<void>;

  get actionPending(): boolean {
    return this.phase === "starting" || this.phase === "stopping" || this.phase === "canceling";
  }
  get hasActiveCapture(): boolean {
    return this.actionPending || this.phase === "recording";
  }
  get canStop(): boolean {
    return this.phase === "recording" && this.liveCapture.isRecording;
  }
  get canCancel(): boolean {
    return !!this.recording && (this.phase === "recording" || this.phase === "unhealthy");
  }

  status(): OlderRecordingStatus {
    return { phase: this.phase, hasActiveCapture: this.hasActiveCapture, sessionUuid: this.sessionUuid, recording: this.recording, clientInstanceId: this.clientInstanceId };
  }

  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  protected emit(event: ControllerEvent): void {
    for (const l of [...this.#listeners]) {
      try {
        l(event);
      } catch (error) {
        console.error("Recording event listener failed:", error);
      }
    }
  }

  protected keep(recording: ServiceRecording | null | undefined, source: Extract<ControllerEvent, { type: "recording-updated" }>["source"]): void {
    if (!recording) return;
    this.recording = recording;
    this.emit({ type: "recording-updated", source, sessionUuid: this.sessionUuid, recording });
  }

  mount(): () => void {
    this.#mounts += 1;
    if (this.#mounts === 1) {
      void this.microphones.refresh();
      this.#unwatch = this.microphones.watch();
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.#mounts -= 1;
      if (this.#mounts === 0) {
        this.#unwatch?.();
        this.#unwatch = null;
      }
    };
  }

  protected takeKey(): string {
    this.idempotencyKey ??= randomUuid();
    return this.idempotencyKey;
  }
  protected forgetKey(): void {
    this.idempotencyKey = null;
  }

  protected startRuntime(recording: ServiceRecording): void {
    this.runtime.start(recording, this.clientInstanceId, {
      onRecording: (r) => this.keep(r, "heartbeat"),
      onShouldStop: (r) => void this.onShouldStop(r),
      onLost: () => void this.onHeartbeatLost(),
    });
  }

  /** Creates the recording; an answer tells whether to keep the key. */
  protected async create(sessionUuid: string, key: string): Promise<{ recording?: ServiceRecording; result?: OperationResult }> {
    let reply: { data?: ServiceRecording; error?: unknown };
    try {
      reply = await this.api.create(sessionUuid, key, this.clientInstanceId);
    } catch (error) {
      // No answer: the service may have made it; the same key finds it again.
      return { result: { ok: false, reason: "network", error } };
    }
    if (reply.error || !reply.data) {
      const code = (reply.error as { code?: string } | undefined)?.code;
      if (code !== "server_error") this.forgetKey();
      return { result: { ok: false, reason: code === "conflict" ? "already_active" : "start", error: reply.error } };
    }
    return { recording: reply.data };
  }

  /** Cancels a recording whose setup failed; answers the cancelled recording when it worked. */
  protected async cancelAfterFailedSetup(recording: ServiceRecording): Promise<ServiceRecording | undefined> {
    try {
      const r = await this.api.cancel(recording.uuid, this.clientInstanceId);
      if (r.error || !r.data) {
        console.error("Cancel of a failed recording setup was refused:", r.error);
        return undefined;
      }
      this.keep(r.data, "setup_cancel");
      this.forgetKey();
      return r.data;
    } catch (error) {
      console.error("Cancel of a failed recording setup failed:", error);
      return undefined;
    }
  }

  protected resetToIdle(): void {
    this.phase = "idle";
  }

  /** Capture lost: single-flight; only while recording. */
  handleCaptureLost(reason: string): Promise<void> {
    if (this.#lost) return this.#lost;
    if (this.phase !== "recording") return Promise.resolve();
    this.#lost = (async () => {
      this.emit({ type: "recording-capture-lost", reason, sessionUuid: this.sessionUuid, recording: this.recording });
      const result = await this.stop();
      if (!result.ok) this.emit({ type: "recording-capture-stop-failed", reason, error: result.error, sessionUuid: this.sessionUuid, recording: this.recording });
    })().finally(() => (this.#lost = null));
    return this.#lost;
  }
}

// ---------------------------------------------------------------------------------------------

export interface NativeControllerDeps extends ControllerDeps {
  power?: OlderPowerRequest;
  bringUpSync?: () => Promise<void>;
  flushOnce?: () => Promise<unknown>;
  stopSyncWhenIdle?: (outbox?: () => Promise<OutboxStatus>) => Promise<boolean>;
}

export class NativeOlderRecordingController extends OlderRecordingControllerBase {
  nativeStatus: NativeCaptureStatus | null = $state(null);
  readonly power: OlderPowerRequest;
  #poll: ReturnType<typeof setInterval> | null = null;
  #bringUpSync: () => Promise<void>;
  #flushOnce: () => Promise<unknown>;
  #stopSyncWhenIdle: () => Promise<boolean>;
  #stopping: Promise<OperationResult> | null = null;

  constructor(deps: NativeControllerDeps) {
    super(deps, new OlderMicrophoneStore(nativeMicrophoneBackend));
    this.power = deps.power ?? new OlderPowerRequest();
    this.#bringUpSync = deps.bringUpSync ?? bringUpNativeSync;
    this.#flushOnce = deps.flushOnce ?? flushNativeSyncOnce;
    this.#stopSyncWhenIdle = deps.stopSyncWhenIdle ?? (() => stopNativeSyncWhenIdle());
  }

  get liveCapture(): LiveCaptureView {
    const view = liveFromNativeStatus(this.nativeStatus);
    return { ...view, runtimeStatus: combineRuntime(view.runtimeStatus, this.heartbeatStatus) };
  }

  /** Whether this window's native capture writes the given record right now. */
  ownsLiveCapture(recordingUuid: string): boolean {
    return !!this.nativeStatus?.active && this.recording?.uuid === recordingUuid;
  }

  #startPolling(): void {
    this.#stopPolling();
    this.#poll = setInterval(() => void this.pollOnce(), 1_000);
  }
  #stopPolling(): void {
    if (this.#poll) clearInterval(this.#poll);
    this.#poll = null;
  }

  async pollOnce(): Promise<void> {
    try {
      const status = await invoke<NativeCaptureStatus>("recording_native_capture_status");
      this.nativeStatus = status;
      if (this.phase === "recording" && (!status.active || nativeStatusShowsFault(status))) void this.handleCaptureLost("native_capture_error");
    } catch (error) {
      console.warn("Native capture status failed:", error);
    }
  }

  async start({ sessionUuid }: { sessionUuid: string }): Promise<OperationResult> {
    if (this.phase !== "idle") return { ok: false, reason: "already_active", recording: this.recording ?? undefined };
    const key = this.takeKey();
    this.phase = "starting";
    this.sessionUuid = sessionUuid;
    this.lastFailureReason = null;
    let created: ServiceRecording | undefined;
    try {
      if (!(await this.microphones.prepareForStart())) {
        this.resetToIdle();
        return { ok: false, reason: "microphone" };
      }
      const made = await this.create(sessionUuid, key);
      if (made.result) {
        this.resetToIdle();
        return made.result;
      }
      created = made.recording!;
      this.keep(created, "start");
      await this.power.acquire();
      const status = await invoke<NativeCaptureStatus>("recording_native_capture_start", {
        options: {
          device_id: this.microphones.captureDeviceId,
          storage: { session_uuid: sessionUuid, recording_uuid: created.uuid, owner_client_id: this.clientInstanceId },
        },
      });
      this.nativeStatus = status;
      this.#startPolling();
      this.microphones.noteDeviceUsed(status.stream?.device_id ?? null, status.stream?.device_name ?? "", false);
      const confirmed = await this.api.confirm(created.uuid, this.clientInstanceId);
      this.keep(confirmed, "confirm");
      await this.#bringUpSync();
      this.startRuntime(confirmed);
      this.phase = "recording";
      this.forgetKey();
      void this.microphones.refresh();
      return { ok: true, recording: confirmed };
    } catch (error) {
      console.error("Start recording setup failed:", error);
      const reason = classifyNativeStartFailure(error);
      if (reason === "microphone") this.microphones.noteFailure(errorName(error) || "NotReadableError");
      await this.#cleanUp(true, created?.uuid);
      let recording: ServiceRecording | undefined;
      if (created) recording = await this.cancelAfterFailedSetup(created);
      this.resetToIdle();
      return { ok: false, reason, error, recording };
    }
  }

  /** Stops what runs; with `discard` also deletes the local data and lets the worker go. */
  async #cleanUp(discard: boolean, recordingUuid = this.recording?.uuid): Promise<void> {
    this.runtime.stop();
    this.#stopPolling();
    if (this.nativeStatus?.active) {
      try {
        this.nativeStatus = await invoke<NativeCaptureStatus>("recording_native_capture_stop");
      } catch (error) {
        console.warn("Native capture stop failed:", error);
      }
    }
    if (discard) {
      if (recordingUuid) {
        try {
          await deleteRecordingData(this.store, recordingUuid);
        } catch (error) {
          console.warn("Deleting local recording data failed:", error);
        }
      }
      await this.#stopSyncWhenIdle();
    }
    await this.power.release();
  }

  /** A stop while one runs (the close guard's, the capture-lost handling's) joins it. */
  stop(): Promise<OperationResult> {
    if (this.#stopping) return this.#stopping;
    const run = this.#stop();
    this.#stopping = run;
    const settled = () => {
      if (this.#stopping === run) this.#stopping = null;
    };
    void run.then(settled, settled);
    return run;
  }

  async #stop(): Promise<OperationResult> {
    const recording = this.recording;
    if (!recording || !this.sessionUuid || this.phase === "idle") return { ok: false, reason: "stop" };
    this.phase = "stopping";
    this.lastFailureReason = null;
    this.runtime.stop();
    this.#stopPolling();
    this.api
      .stopRequest(recording.uuid, this.clientInstanceId)
      .then((r) => {
        if (this.phase === "stopping" && this.recording?.uuid === recording.uuid) this.keep(r, "stop");
      })
      .catch((e) => console.warn("Recording stop request failed:", e));
    try {
      const status = await invoke<NativeCaptureStatus>("recording_native_capture_stop");
      this.nativeStatus = status;
      const local = await this.store.getRecording(recording.uuid);
      const closedAt = local?.captureClosedAt ?? nowRfc3339();
      const count = local?.expectedSegmentCount ?? status?.stats?.stored_segments ?? 0;
      const declared = await this.api.stop(recording.uuid, this.clientInstanceId, count, closedAt);
      await writeRecord(this.store, { sessionUuid: this.sessionUuid, recordingUuid: recording.uuid, ownerClientId: this.clientInstanceId }, { kind: "stop_declared" });
      try {
        await this.#flushOnce();
      } catch (error) {
        console.warn("Native recording sync pass failed:", error);
      }
      if ((await this.store.getSegmentEntries(recording.uuid)).length === 0) {
        await deleteRecordingData(this.store, recording.uuid);
        await this.#stopSyncWhenIdle();
      }
      this.keep(declared, "stop");
      this.forgetKey();
      await this.power.release();
      this.phase = "idle";
      return { ok: true, recording: declared };
    } catch (error) {
      console.error("Stop recording request failed:", error);
      const reason: FailureReason = errorMessage(error).toLowerCase().includes("storage") ? "storage" : "network";
      this.lastFailureReason = reason;
      this.phase = "unhealthy";
      await this.power.release();
      return { ok: false, reason, error };
    }
  }

  async cancel(): Promise<OperationResult> {
    const recording = this.recording;
    if (!recording || this.phase === "idle") return { ok: false, reason: "cancel" };
    this.phase = "canceling";
    this.lastFailureReason = null;
    const back = () => (this.phase = this.nativeStatus?.active ? "recording" : "unhealthy");
    try {
      const r = await this.api.cancel(recording.uuid, this.clientInstanceId);
      if (r.error || !r.data) {
        back();
        return { ok: false, reason: r.error ? "cancel" : "network", error: r.error };
      }
      this.keep(r.data, "cancel");
      this.forgetKey();
      await this.#cleanUp(true, recording.uuid);
      this.phase = "idle";
      return { ok: true, recording: r.data };
    } catch (error) {
      console.error("Cancel recording request failed:", error);
      back();
      return { ok: false, reason: "network", error };
    }
  }

  protected async onShouldStop(recording: ServiceRecording): Promise<void> {
    this.keep(recording, "interrupted");
    await this.#cleanUp(false);
    this.phase = "unhealthy";
    this.lastFailureReason = "interrupted";
    this.emit({ type: "recording-interrupted", sessionUuid: this.sessionUuid, recording: this.recording });
  }

  protected async onHeartbeatLost(): Promise<void> {
    this.phase = this.nativeStatus?.active ? "recording" : "unhealthy";
    this.lastFailureReason = "connection_lost";
    this.emit({ type: "heartbeat-lost", sessionUuid: this.sessionUuid, recording: this.recording });
  }
}

// ---------------------------------------------------------------------------------------------

export interface BrowserControllerDeps extends ControllerDeps {
  capture?: BrowserCapture;
  readiness?: () => Promise<StorageReadiness>;
}

export class BrowserOlderRecordingController extends OlderRecordingControllerBase {
  readonly capture: BrowserCapture;
  segmentStore: BrowserSegmentStore | null = null;
  #readiness?: () => Promise<StorageReadiness>;

  constructor(deps: BrowserControllerDeps) {
    super(deps, new OlderMicrophoneStore(browserMicrophoneBackend));
    this.capture = deps.capture ?? new BrowserCapture();
    this.#readiness = deps.readiness;
  }

  get liveCapture(): LiveCaptureView {
    const view = this.capture.state ?? defaultLiveCapture();
    return { ...view, runtimeStatus: combineRuntime(view.runtimeStatus, this.heartbeatStatus) };
  }

  ownsLiveCapture(recordingUuid: string): boolean {
    return this.capture.state.isRecording && this.recording?.uuid === recordingUuid;
  }

  async start({ sessionUuid }: { sessionUuid: string }): Promise<OperationResult> {
    if (this.phase !== "idle") return { ok: false, reason: "already_active", recording: this.recording ?? undefined };
    const key = this.takeKey();
    this.phase = "starting";
    this.sessionUuid = sessionUuid;
    this.lastFailureReason = null;
    let created: ServiceRecording | undefined;
    try {
      const made = await this.create(sessionUuid, key);
      if (made.result) {
        this.resetToIdle();
        return made.result;
      }
      created = made.recording!;
      this.keep(created, "start");
      const segments = new BrowserSegmentStore(
        { store: this.store, api: this.api, readiness: this.#readiness },
        { sessionUuid, recordingUuid: created.uuid, ownerClientId: this.clientInstanceId },
      );
      this.segmentStore = segments;
      await segments.prepare();
      this.capture.onChunk((pcm) => segments.append(pcm));
      this.capture.onCaptureLost((reason) => void this.handleCaptureLost(reason));
      const device = await this.capture.start(this.microphones.captureDeviceId);
      this.microphones.noteDeviceUsed(device.actualDeviceId, device.actualDeviceLabel, device.usedFallback);
      const confirmed = await this.api.confirm(created.uuid, this.clientInstanceId);
      this.keep(confirmed, "confirm");
      segments.enableUploads();
      this.startRuntime(confirmed);
      this.phase = "recording";
      this.forgetKey();
      void this.microphones.refresh();
      return { ok: true, recording: confirmed };
    } catch (error) {
      console.error("Start recording setup failed:", error);
      const reason = classifyBrowserStartFailure(error);
      if (reason === "microphone") this.microphones.noteFailure(errorName(error));
      this.runtime.stop();
      await this.capture.stop();
      this.capture.onChunk(null);
      try {
        await this.segmentStore?.abort();
      } catch (e) {
        console.warn("Deleting local recording data failed:", e);
      }
      this.segmentStore = null;
      let recording: ServiceRecording | undefined;
      if (created) recording = await this.cancelAfterFailedSetup(created);
      this.resetToIdle();
      return { ok: false, reason, error, recording };
    }
  }

  async stop(): Promise<OperationResult> {
    const recording = this.recording;
    if (!recording || !this.sessionUuid || this.phase === "idle") return { ok: false, reason: "stop" };
    this.phase = "stopping";
    this.lastFailureReason = null;
    const stoppedAt = nowRfc3339();
    await this.capture.stop();
    this.runtime.stop();
    const who = { sessionUuid: this.sessionUuid, recordingUuid: recording.uuid, ownerClientId: this.clientInstanceId };
    try {
      try {
        await writeRecord(this.store, who, { kind: "stop_requested", at: stoppedAt });
      } catch (error) {
        console.error("Failed to persist local stop request marker:", error);
        throw error;
      }
      this.api
        .stopRequest(recording.uuid, this.clientInstanceId)
        .then((r) => {
          if (this.phase === "stopping" && this.recording?.uuid === recording.uuid) this.keep(r, "stop");
        })
        .catch((e) => console.warn("Recording stop request failed:", e));
      const segments = this.segmentStore;
      const final = segments ? await segments.stopAndFinalize() : { segmentCount: 0, captureClosedAt: stoppedAt };
      const declared = await this.api.stop(recording.uuid, this.clientInstanceId, final.segmentCount, final.captureClosedAt);
      if (segments) await segments.stopDeclared();
      else await writeRecord(this.store, who, { kind: "stop_declared" });
      this.keep(declared, "stop");
      segments?.release();
      this.capture.onChunk(null);
      this.forgetKey();
      this.phase = "idle";
      return { ok: true, recording: declared };
    } catch (error) {
      console.error("Stop recording request failed:", error);
      this.phase = this.capture.state.isRecording ? "recording" : "unhealthy";
      this.lastFailureReason = "network";
      return { ok: false, reason: "network", error };
    }
  }

  async cancel(): Promise<OperationResult> {
    const recording = this.recording;
    if (!recording || this.phase === "idle") return { ok: false, reason: "cancel" };
    this.phase = "canceling";
    this.lastFailureReason = null;
    const back = () => (this.phase = this.capture.state.isRecording ? "recording" : "unhealthy");
    try {
      const r = await this.api.cancel(recording.uuid, this.clientInstanceId);
      if (r.error || !r.data) {
        back();
        return { ok: false, reason: r.error ? "cancel" : "network", error: r.error };
      }
      this.keep(r.data, "cancel");
      this.forgetKey();
      this.runtime.stop();
      await this.capture.stop();
      this.capture.onChunk(null);
      try {
        if (this.segmentStore) await this.segmentStore.abort();
        else await deleteRecordingData(this.store, recording.uuid);
      } catch (error) {
        console.warn("Deleting local recording data failed:", error);
      }
      this.segmentStore = null;
      this.phase = "idle";
      return { ok: true, recording: r.data };
    } catch (error) {
      console.error("Cancel recording request failed:", error);
      back();
      return { ok: false, reason: "network", error };
    }
  }

  protected async onShouldStop(recording: ServiceRecording): Promise<void> {
    this.keep(recording, "interrupted");
    this.segmentStore?.release();
    await this.capture.stop();
    this.phase = "unhealthy";
    this.lastFailureReason = "interrupted";
    this.emit({ type: "recording-interrupted", sessionUuid: this.sessionUuid, recording: this.recording });
  }

  protected async onHeartbeatLost(): Promise<void> {
    await this.capture.stop();
    this.segmentStore?.release();
    this.phase = "unhealthy";
    this.lastFailureReason = "connection_lost";
    this.emit({ type: "heartbeat-lost", sessionUuid: this.sessionUuid, recording: this.recording });
  }
}

export type OlderRecordingController = NativeOlderRecordingController | BrowserOlderRecordingController;
