// Capture of the microphone in a plain browser: a media stream into the "audio-v3-capture"
// worklet, resampled to 16 kHz signed 16-bit samples on the page's thread.

import { PcmResampler } from "./pcm-resampler";

export const AUDIO_DRAIN_TIMEOUT_MS = 2_000;

/** The worklet module, an immutable asset loaded by its address relative to this module. */
export const captureWorkletUrl = new URL("./audio-v3-capture.worklet.js", import.meta.url).href;

export interface BrowserCaptureCallbacks {
  onLevel: (level: number) => void;
  onPcm: (samples: Int16Array) => void;
  onEnded?: () => void;
  onMuted?: () => void;
  onUnmuted?: () => void;
}

export interface BrowserCaptureOptions {
  /** Wait for the worklet's last samples on stop (the dictation does, the session recording not). */
  drainWorklet?: boolean;
}

export interface BrowserCapture {
  readonly inputSampleRate: number;
  stop(): Promise<void>;
}

type WorkletMessage = { type: "level"; level: number } | { type: "audio"; samples: ArrayBuffer } | { type: "stopped" };

function drainTimeoutError(): Error {
  const error = new Error("AudioDrainTimeout");
  error.name = "AudioDrainTimeout";
  return error;
}

export async function startBrowserCapture(
  deviceId: string | null,
  callbacks: BrowserCaptureCallbacks,
  options: BrowserCaptureOptions = {},
): Promise<BrowserCapture> {
  let stream: MediaStream | null = null;
  let context: AudioContext | null = null;
  let removeResumeWatcher = () => {};
  try {
    const audio: MediaTrackConstraints = {
      channelCount: { ideal: 1 },
      echoCancellation: false,
      noiseSuppression: false,
      autoGainControl: false,
    };
    if (deviceId) audio.deviceId = { exact: deviceId };
    stream = await navigator.mediaDevices.getUserMedia({ audio });
    for (const track of stream.getAudioTracks()) {
      if (callbacks.onEnded) track.addEventListener("ended", callbacks.onEnded);
      if (callbacks.onMuted) track.addEventListener("mute", callbacks.onMuted);
      if (callbacks.onUnmuted) track.addEventListener("unmute", callbacks.onUnmuted);
    }

    const ctx = new AudioContext();
    context = ctx;
    await ctx.resume();
    const resumeIfNeeded = () => {
      if (document.visibilityState === "visible" && ctx.state === "suspended") {
        ctx.resume().catch((error) => console.warn("[audio-v3] AudioContext resume failed:", error));
      }
    };
    document.addEventListener("visibilitychange", resumeIfNeeded);
    ctx.addEventListener("statechange", resumeIfNeeded);
    removeResumeWatcher = () => {
      document.removeEventListener("visibilitychange", resumeIfNeeded);
      ctx.removeEventListener("statechange", resumeIfNeeded);
    };

    await ctx.audioWorklet.addModule(captureWorkletUrl);
    const resampler = new PcmResampler(ctx.sampleRate);
    const source = ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(ctx, "audio-v3-capture");
    source.connect(node);

    let drained: (() => void) | null = null;
    node.port.onmessage = (event: MessageEvent<WorkletMessage>) => {
      const message = event.data;
      if (message.type === "stopped") {
        drained?.();
      } else if (message.type === "level") {
        callbacks.onLevel(message.level);
      } else if (message.type === "audio") {
        const pcm = resampler.process(new Float32Array(message.samples));
        if (pcm.length > 0) callbacks.onPcm(pcm);
      }
    };

    const tracks = stream;
    let stopping: Promise<void> | null = null;
    const stop = (): Promise<void> => {
      stopping ??= (async () => {
        removeResumeWatcher();
        for (const track of tracks.getTracks()) track.stop();
        let timer: ReturnType<typeof setTimeout> | null = null;
        try {
          if (options.drainWorklet) {
            await new Promise<void>((resolve, reject) => {
              drained = resolve;
              timer = setTimeout(() => reject(drainTimeoutError()), AUDIO_DRAIN_TIMEOUT_MS);
              node.port.postMessage({ type: "stop" });
            });
          }
          const rest = resampler.flush();
          if (rest.length > 0) callbacks.onPcm(rest);
        } finally {
          if (timer !== null) clearTimeout(timer);
          drained = null;
          node.port.onmessage = null;
          source.disconnect();
          node.disconnect();
          await ctx.close().catch(() => {});
        }
      })();
      return stopping;
    };
    return { inputSampleRate: ctx.sampleRate, stop };
  } catch (error) {
    removeResumeWatcher();
    for (const track of stream?.getTracks() ?? []) track.stop();
    await context?.close().catch(() => {});
    throw error;
  }
}
