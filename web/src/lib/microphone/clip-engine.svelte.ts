// The microphone check's clip recorder: a clip of at most 60 s, played back on the page. The
// shell form records natively; the browser form with a media recorder.

import { invoke } from "$lib/native/bridge";
import { errorNameOf } from "./adapters";

export const CLIP_LIMIT_MS = 60_000;
const LEVEL_POLL_MS = 100;
const ELAPSED_TICK_MS = 200;

export type ClipStatus = "idle" | "starting" | "recording" | "stopping" | "ready" | "error";

export interface ClipRecording {
  url: string;
  mimeType: string;
  durationMs: number;
}

export interface ClipEngine {
  readonly status: ClipStatus;
  readonly level: number;
  readonly elapsedMs: number;
  readonly errorName: string | null;
  readonly recording: ClipRecording | null;
  start(deviceId: string | null): Promise<boolean>;
  stop(): Promise<void>;
  discard(): Promise<boolean>;
}

interface ClipRecorderStatus {
  active: boolean;
  level: number;
}

/** A plain-text failure (a native reply) has no name of its own. */
function nameOr(error: unknown, fallback: string): string {
  const name = errorNameOf(error);
  return name === "UnknownError" && (typeof error === "string" || !error) ? fallback : name;
}

abstract class ClipEngineBase implements ClipEngine {
  status = $state<ClipStatus>("idle");
  level = $state(0);
  elapsedMs = $state(0);
  errorName = $state<string | null>(null);
  recording = $state<ClipRecording | null>(null);
  protected attempt = 0;
  protected startedAt = 0;
  protected stopping: Promise<void> | null = null;
  #elapsedTimer: ReturnType<typeof setInterval> | null = null;

  abstract start(deviceId: string | null): Promise<boolean>;
  abstract stop(): Promise<void>;
  abstract discard(): Promise<boolean>;

  protected startElapsed(): void {
    this.startedAt = performance.now();
    this.#elapsedTimer = setInterval(() => {
      this.elapsedMs = Math.min(CLIP_LIMIT_MS, performance.now() - this.startedAt);
      if (performance.now() - this.startedAt >= CLIP_LIMIT_MS) void this.stop();
    }, ELAPSED_TICK_MS);
  }

  protected stopTimers(): void {
    if (this.#elapsedTimer !== null) clearInterval(this.#elapsedTimer);
    this.#elapsedTimer = null;
  }

  protected clipLength(): number {
    return Math.min(CLIP_LIMIT_MS, Math.max(0, performance.now() - this.startedAt));
  }

  protected revokeClip(): void {
    if (this.recording) URL.revokeObjectURL(this.recording.url);
    this.recording = null;
  }

  /** A start while a stop runs waits for it; then the old clip goes. False when it could not. */
  protected async settleBeforeStart(): Promise<boolean | "running"> {
    if (this.status === "starting" || this.status === "recording") return "running";
    if (this.status === "stopping" && this.stopping) await this.stopping.catch(() => {});
    return this.discard();
  }
}

export class ShellClipEngine extends ClipEngineBase {
  // Every native call waits for the previous one, so a discard never overtakes a start or stop.
  #chain: Promise<unknown> = Promise.resolve();
  #levelTimer: ReturnType<typeof setInterval> | null = null;

  #call<T>(command: string, args?: unknown): Promise<T> {
    const run = this.#chain.then(
      () => invoke<T>(command, args),
      () => invoke<T>(command, args),
    );
    this.#chain = run.catch(() => {});
    return run;
  }

  protected override stopTimers(): void {
    super.stopTimers();
    if (this.#levelTimer !== null) clearInterval(this.#levelTimer);
    this.#levelTimer = null;
  }

  async start(deviceId: string | null): Promise<boolean> {
    const settled = await this.settleBeforeStart();
    if (settled === "running") return true;
    if (!settled) return false;
    const attempt = ++this.attempt;
    this.status = "starting";
    this.errorName = null;
    this.elapsedMs = 0;
    try {
      const reply = await this.#call<ClipRecorderStatus>("audio_v3_clip_recorder_start", { options: { device_id: deviceId } });
      if (attempt !== this.attempt) {
        await this.#call("audio_v3_clip_recorder_discard").catch((error) =>
          console.warn("[microphone-check] Unable to discard a cancelled native start:", error),
        );
        return false;
      }
      if (!reply?.active) {
        this.errorName = "NativeRecorderInactive";
        this.status = "error";
        return false;
      }
      this.level = reply.level ?? 0;
      this.status = "recording";
      this.startElapsed();
      this.#levelTimer = setInterval(() => void this.#pollLevel(attempt), LEVEL_POLL_MS);
      return true;
    } catch (error) {
      const name = errorNameOf(error);
      this.stopTimers();
      await this.#call("audio_v3_clip_recorder_discard").catch((e) =>
        console.warn("[microphone-check] Native cleanup after start failure failed:", e),
      );
      if (attempt === this.attempt) {
        this.errorName = name;
        this.status = "error";
      }
      return false;
    }
  }

  async #pollLevel(attempt: number): Promise<void> {
    try {
      const reply = await invoke<ClipRecorderStatus>("audio_v3_clip_recorder_level");
      if (attempt !== this.attempt || this.status !== "recording") return;
      if (!reply.active) {
        this.errorName = "NativeRecorderInactive";
        this.status = "error";
        this.level = 0;
        this.stopTimers();
        return;
      }
      this.level = reply.level;
    } catch (error) {
      if (attempt === this.attempt) this.errorName = errorNameOf(error);
    }
  }

  stop(): Promise<void> {
    if (this.status === "stopping" && this.stopping) return this.stopping;
    if (this.status !== "recording") return Promise.resolve();
    const attempt = this.attempt;
    const length = this.clipLength();
    this.status = "stopping";
    this.stopTimers();
    this.level = 0;
    this.elapsedMs = length;
    const run = (async () => {
      try {
        const bytes = await this.#call<ArrayBuffer>("audio_v3_clip_recorder_stop");
        if (attempt !== this.attempt) return;
        const blob = new Blob([bytes], { type: "audio/wav" });
        this.recording = { url: URL.createObjectURL(blob), mimeType: "audio/wav", durationMs: length };
        this.status = "ready";
      } catch (error) {
        if (attempt !== this.attempt) return;
        this.errorName = errorNameOf(error);
        this.status = "error";
      }
    })();
    const guarded: Promise<void> = run.finally(() => {
      if (this.stopping === guarded) this.stopping = null;
    });
    this.stopping = guarded;
    return guarded;
  }

  async discard(): Promise<boolean> {
    const attempt = ++this.attempt;
    this.stopTimers();
    this.level = 0;
    this.elapsedMs = 0;
    this.revokeClip();
    this.errorName = null;
    this.status = "idle";
    try {
      await this.#call("audio_v3_clip_recorder_discard");
      return true;
    } catch (error) {
      console.warn("[microphone-check] Unable to discard the clip:", error);
      if (attempt === this.attempt) {
        this.errorName = nameOr(error, "NativeDiscardError");
        this.status = "error";
      }
      return false;
    }
  }
}

export class BrowserClipEngine extends ClipEngineBase {
  #stream: MediaStream | null = null;
  #context: AudioContext | null = null;
  #recorder: MediaRecorder | null = null;
  #chunks: Blob[] = [];
  #frame: number | null = null;

  async start(deviceId: string | null): Promise<boolean> {
    const settled = await this.settleBeforeStart();
    if (settled === "running") return true;
    if (!settled) return false;
    const attempt = ++this.attempt;
    this.status = "starting";
    this.errorName = null;
    this.elapsedMs = 0;
    try {
      const audio: MediaTrackConstraints = { channelCount: { ideal: 1 }, echoCancellation: true, noiseSuppression: true };
      if (deviceId) audio.deviceId = { exact: deviceId };
      const stream = await navigator.mediaDevices.getUserMedia({ audio });
      if (attempt !== this.attempt) {
        for (const track of stream.getTracks()) track.stop();
        return false;
      }
      this.#stream = stream;
      const context = new AudioContext();
      this.#context = context;
      await context.resume();
      if (attempt !== this.attempt) {
        await this.#cleanUp();
        return false;
      }
      const analyser = context.createAnalyser();
      analyser.fftSize = 512;
      context.createMediaStreamSource(stream).connect(analyser);
      const recorder = new MediaRecorder(stream);
      this.#recorder = recorder;
      this.#chunks = [];
      recorder.addEventListener("dataavailable", (event) => {
        if (event.data && event.data.size > 0) this.#chunks.push(event.data);
      });
      for (const track of stream.getTracks()) track.addEventListener("ended", () => void this.stop());
      recorder.start();
      this.status = "recording";
      this.startElapsed();
      const bytes = new Uint8Array(analyser.fftSize);
      const measure = () => {
        if (attempt !== this.attempt || this.status !== "recording") return;
        analyser.getByteTimeDomainData(bytes);
        let sum = 0;
        for (const b of bytes) {
          const x = (b - 128) / 128;
          sum += x * x;
        }
        this.level = Math.sqrt(sum / bytes.length);
        this.#frame = requestAnimationFrame(measure);
      };
      this.#frame = requestAnimationFrame(measure);
      return true;
    } catch (error) {
      await this.#cleanUp();
      if (attempt === this.attempt) {
        this.errorName = errorNameOf(error);
        this.status = "error";
      }
      return false;
    }
  }

  stop(): Promise<void> {
    if (this.status === "stopping" && this.stopping) return this.stopping;
    if (this.status !== "recording") return Promise.resolve();
    const attempt = this.attempt;
    const length = this.clipLength();
    this.status = "stopping";
    this.stopTimers();
    this.level = 0;
    this.elapsedMs = length;
    const recorder = this.#recorder;
    const run = (async () => {
      const outcome = await new Promise<{ error: unknown } | null>((resolve) => {
        if (!recorder || recorder.state === "inactive") return resolve(null);
        recorder.addEventListener("stop", () => resolve(null), { once: true });
        recorder.addEventListener("error", (event) => resolve({ error: (event as ErrorEvent).error ?? event }), { once: true });
        recorder.stop();
      });
      await this.#cleanUp();
      if (attempt !== this.attempt) return;
      if (outcome) {
        const name = errorNameOf(outcome.error);
        this.errorName = name === "UnknownError" ? "MediaRecorderError" : name;
        this.status = "error";
        return;
      }
      const mimeType = recorder?.mimeType || "audio/webm";
      const blob = new Blob(this.#chunks, { type: mimeType });
      this.recording = { url: URL.createObjectURL(blob), mimeType, durationMs: length };
      this.status = "ready";
    })();
    const guarded: Promise<void> = run.finally(() => {
      if (this.stopping === guarded) this.stopping = null;
    });
    this.stopping = guarded;
    return guarded;
  }

  async discard(): Promise<boolean> {
    this.attempt++;
    this.stopTimers();
    const recorder = this.#recorder;
    if (recorder && recorder.state !== "inactive") {
      try {
        recorder.stop();
      } catch (error) {
        console.warn("[microphone-check] Unable to stop the discarded MediaRecorder:", error);
      }
    }
    await this.#cleanUp();
    this.revokeClip();
    this.level = 0;
    this.elapsedMs = 0;
    this.errorName = null;
    this.status = "idle";
    return true;
  }

  async #cleanUp(): Promise<void> {
    if (this.#frame !== null) cancelAnimationFrame(this.#frame);
    this.#frame = null;
    for (const track of this.#stream?.getTracks() ?? []) track.stop();
    this.#stream = null;
    this.#recorder = null;
    const context = this.#context;
    this.#context = null;
    if (context) {
      await context.close().catch((error) => console.warn("[microphone-check] Unable to close the browser audio context:", error));
    }
  }
}
