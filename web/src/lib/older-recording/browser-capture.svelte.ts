// Browser capture of the older path: the microphone through the "pcm-processor" worklet, with the
// chunk accounting, the gap check, the audio context's state and the screen wake lock.

import { breadcrumb } from "./breadcrumbs";
import { defaultLiveCapture, type LiveCaptureView, type WakeLockStatus } from "./live-capture";

export const WORKLET_URL = "/pcm-processor.worklet.js";
const GAP_CHECK_MS = 1_000;
const NO_CHUNK_GAP_MS = 3_000;
const DEFICIT_GAP_MS = 5_000;
const FALLBACK_ERRORS = new Set(["NotFoundError", "NotReadableError", "OverconstrainedError"]);

export interface CaptureStartResult {
  requestedDeviceId: string | null;
  actualDeviceId: string | null;
  actualDeviceLabel: string;
  usedFallback: boolean;
}

function namedError(name: string, message: string): Error {
  const e = new Error(message);
  e.name = name;
  return e;
}

/** Expected samples since the start (16 per ms) against those received, in whole milliseconds. */
export function sampleDeficitMs(elapsedMs: number, receivedSamples: number): number {
  const expected = Math.floor(elapsedMs * 16);
  const missing = Math.max(0, expected - receivedSamples);
  return Math.floor((missing / 16_000) * 1_000);
}

export class BrowserCapture {
  state: LiveCaptureView = $state(defaultLiveCapture());
  #stream: MediaStream | null = null;
  #context: AudioContext | null = null;
  #source: MediaStreamAudioSourceNode | null = null;
  #node: AudioWorkletNode | null = null;
  #wakeLock: WakeLockSentinel | null = null;
  #gapTimer: ReturnType<typeof setInterval> | null = null;
  #startedAt = 0;
  #lastChunkAt = 0;
  #received = 0;
  #inGap = false;
  #onChunk: ((pcm: ArrayBuffer) => void) | null = null;
  #onLost: ((reason: string) => void) | null = null;
  #device: CaptureStartResult | null = null;
  #visibility = () => void this.#onVisibility();

  onChunk(listener: ((pcm: ArrayBuffer) => void) | null): void {
    this.#onChunk = listener;
  }
  onCaptureLost(listener: ((reason: string) => void) | null): void {
    this.#onLost = listener;
  }

  async start(deviceId?: string | null): Promise<CaptureStartResult> {
    if (this.state.isRecording && this.#device) return this.#device;
    try {
      return await this.#open(deviceId ?? null, false);
    } catch (error) {
      const name = (error as { name?: string })?.name ?? "";
      if (deviceId && FALLBACK_ERRORS.has(name)) return this.#open(null, true, deviceId);
      throw error;
    }
  }

  async #open(deviceId: string | null, usedFallback: boolean, requested: string | null = deviceId): Promise<CaptureStartResult> {
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw namedError("NotSupportedError", "Microphone capture is not supported.");
      const Context = globalThis.AudioContext ?? (globalThis as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
      if (!Context) throw namedError("NotSupportedError", "AudioContext is not supported.");
      const audio: MediaTrackConstraints = { sampleRate: { ideal: 16_000 }, channelCount: { ideal: 1 }, echoCancellation: true, noiseSuppression: true };
      if (deviceId) audio.deviceId = { exact: deviceId };
      const stream = await navigator.mediaDevices.getUserMedia({ audio });
      this.#stream = stream;
      const track = stream.getAudioTracks()[0];
      const settings = track?.getSettings?.() ?? {};
      const result: CaptureStartResult = {
        requestedDeviceId: requested,
        actualDeviceId: settings.deviceId ?? deviceId ?? null,
        actualDeviceLabel: track?.label ?? "",
        usedFallback,
      };
      this.#reset();
      this.state.deviceLabel = result.actualDeviceLabel;
      this.#startedAt = performance.now();
      track?.addEventListener("ended", () => {
        this.state.deviceDisconnected = true;
        this.state.signalLost = true;
        breadcrumb("recording_microphone_track_ended", { context_state: this.state.audioContextState, deficit_ms: this.state.sampleDeficitMs }, "warning");
        this.#onLost?.("microphone_disconnected");
      });
      const context = new Context({ sampleRate: 16_000 });
      this.#context = context;
      this.state.audioContextState = context.state;
      context.onstatechange = () => this.#onContextState(context.state);
      await context.audioWorklet.addModule(WORKLET_URL);
      this.#source = context.createMediaStreamSource(stream);
      this.#node = new AudioWorkletNode(context, "pcm-processor", { processorOptions: { sampleRate: context.sampleRate } });
      this.#node.port.onmessage = (event: MessageEvent) => {
        const data = event.data as { type: string; level?: number; pcm?: ArrayBuffer };
        if (data.type === "audio" && data.pcm) {
          this.#account(data.pcm);
          this.#onChunk?.(data.pcm);
        } else if (data.type === "level") this.state.audioLevel = data.level ?? 0;
      };
      this.#source.connect(this.#node);
      this.#gapTimer = setInterval(() => this.#checkGap(), GAP_CHECK_MS);
      this.state.isRecording = true;
      this.state.runtimeStatus = "live";
      document.addEventListener("visibilitychange", this.#visibility);
      void this.#requestWakeLock();
      breadcrumb("recording_capture_started", {
        requested_device: requested ? "selected" : "default",
        actual_device_known: !!result.actualDeviceId,
        used_fallback: usedFallback,
        sample_rate: context.sampleRate,
      });
      this.#device = result;
      return result;
    } catch (error) {
      await this.stop();
      throw error;
    }
  }

  #reset(): void {
    this.#received = 0;
    this.#lastChunkAt = 0;
    this.#inGap = false;
    Object.assign(this.state, defaultLiveCapture());
  }

  #account(pcm: ArrayBuffer): void {
    this.state.hasReceivedSignal = true;
    this.#lastChunkAt = performance.now();
    this.#received += pcm.byteLength / 2;
    this.state.duration = Math.floor(this.#received / 16_000);
    this.state.sampleDeficitMs = sampleDeficitMs(this.#lastChunkAt - this.#startedAt, this.#received);
    this.state.signalLost = false;
  }

  #checkGap(): void {
    if (!this.state.isRecording || this.state.deviceDisconnected) return;
    const now = performance.now();
    this.state.sampleDeficitMs = sampleDeficitMs(now - this.#startedAt, this.#received);
    const noChunk = now - (this.#lastChunkAt || this.#startedAt) > NO_CHUNK_GAP_MS;
    const gap = noChunk || this.state.sampleDeficitMs > DEFICIT_GAP_MS;
    if (gap && !this.#inGap) {
      this.state.audioSuspensionCount += 1;
      console.warn("Audio capture gap detected.", { deficitMs: this.state.sampleDeficitMs, noChunk, contextState: this.state.audioContextState });
      breadcrumb("recording_audio_gap_detected", { deficit_ms: this.state.sampleDeficitMs, no_chunk: noChunk, context_state: this.state.audioContextState }, "warning");
    }
    this.#inGap = gap;
    this.state.signalLost = gap;
  }

  #onContextState(state: string): void {
    this.state.audioContextState = state;
    breadcrumb("recording_audio_context_state_changed", { state }, state === "suspended" ? "warning" : "info");
    if (state === "suspended" && this.state.isRecording) {
      this.state.audioSuspensionCount += 1;
      console.warn("AudioContext suspended during recording.");
    }
  }

  async #onVisibility(): Promise<void> {
    breadcrumb("recording_visibility_changed", { visibility: document.visibilityState, context_state: this.state.audioContextState, wake_lock_status: this.state.wakeLockStatus });
    if (document.visibilityState !== "visible") return;
    if (this.#context?.state === "suspended") {
      try {
        await this.#context.resume();
        breadcrumb("recording_audio_context_resumed", { state: this.#context.state });
      } catch (error) {
        console.warn("AudioContext resume failed.", error);
        breadcrumb("recording_audio_context_resume_failed", {}, "warning");
      }
    }
    void this.#requestWakeLock();
  }

  #setWake(status: WakeLockStatus): void {
    this.state.wakeLockStatus = status;
  }

  async #requestWakeLock(): Promise<void> {
    if (!this.state.isRecording || this.#wakeLock) return;
    const wl = (navigator as Navigator & { wakeLock?: WakeLock }).wakeLock;
    if (!wl) {
      this.#setWake("unsupported");
      breadcrumb("recording_browser_wake_lock_unsupported");
      return;
    }
    if (document.visibilityState !== "visible") return;
    this.#setWake("requesting");
    try {
      const sentinel = await wl.request("screen");
      this.#wakeLock = sentinel;
      this.#setWake(sentinel.released ? "released" : "active");
      breadcrumb("recording_browser_wake_lock_acquired", { status: this.state.wakeLockStatus });
      sentinel.addEventListener("release", () => {
        if (this.#wakeLock === sentinel) this.#wakeLock = null;
        const recording = this.state.isRecording;
        this.#setWake(recording ? "lost" : "released");
        if (recording) breadcrumb("recording_browser_wake_lock_lost", { recording }, "warning");
        else breadcrumb("recording_browser_wake_lock_released");
      });
    } catch (error) {
      this.#setWake("denied");
      console.warn("Screen Wake Lock request failed.", error);
      breadcrumb("recording_browser_wake_lock_failed", {}, "warning");
    }
  }

  async stop(): Promise<void> {
    if (this.#gapTimer) clearInterval(this.#gapTimer);
    this.#gapTimer = null;
    document.removeEventListener("visibilitychange", this.#visibility);
    const lock = this.#wakeLock;
    this.#wakeLock = null;
    this.state.isRecording = false;
    if (lock) {
      try {
        await lock.release();
      } catch {
        /* already released */
      }
    }
    try {
      this.#source?.disconnect();
      if (this.#node) {
        this.#node.port.onmessage = null;
        this.#node.port.close();
        this.#node.disconnect();
      }
    } catch {
      /* already disconnected */
    }
    const context = this.#context;
    this.#context = null;
    this.#source = null;
    this.#node = null;
    if (context && context.state !== "closed") {
      try {
        await context.close();
      } catch {
        /* closing twice */
      }
    }
    for (const track of this.#stream?.getTracks() ?? []) track.stop();
    this.#stream = null;
    this.#device = null;
    Object.assign(this.state, defaultLiveCapture(), { wakeLockStatus: lock ? "released" : "idle" });
  }
}
