// The capture object of one dictation: the microphone start (permission, device list, the saved
// microphone) and then the platform's capture, native in the desktop shell, a worklet in a
// browser.
import { startBrowserCapture } from "$lib/capture/browser-capture";
import { createMicrophoneModel, MicrophoneStartController, type MicrophoneModel } from "$lib/microphone/model.svelte";
import { isDesktopShell } from "$lib/native/bridge";
import type { CaptureCallbacks, DictationCapture } from "./controller.svelte";
import { startNativeDictationCapture, type PlatformCapture, type PlatformCaptureCallbacks } from "./native-capture";

export type PlatformStart = (deviceId: string | null, callbacks: PlatformCaptureCallbacks) => Promise<PlatformCapture>;

/** The platform capture of this page: native in the shell, the worklet (drained on stop) elsewhere. */
export function platformStart(): PlatformStart {
  if (isDesktopShell()) return startNativeDictationCapture;
  return async (deviceId, callbacks) => startBrowserCapture(deviceId, callbacks, { drainWorklet: true });
}

function nameOf(error: unknown): string {
  return error instanceof Error && error.name ? error.name : "CaptureError";
}

export interface DictationCaptureOptions {
  /** The microphone model of this capture (a fresh one, with the saved choice, by default). */
  mic?: MicrophoneModel;
  start?: PlatformStart;
}

export function createDictationCapture(callbacks: CaptureCallbacks, options: DictationCaptureOptions = {}): DictationCapture {
  const mic = options.mic ?? createMicrophoneModel();
  const platform = options.start ?? platformStart();
  let cancelled = false;
  let level: number | null = null;
  let errorName: string | null = null;
  let running: PlatformCapture | null = null;
  let pending: Promise<boolean> | null = null;

  const guarded: PlatformCaptureCallbacks = {
    onPcm: (samples) => {
      if (!cancelled) callbacks.onPcm(samples);
    },
    onLevel: (value) => {
      if (cancelled) return;
      level = value;
      callbacks.onLevel(value);
    },
    onEnded: () => {
      if (!cancelled) callbacks.onEnded();
    },
    onMuted: () => {
      if (!cancelled) callbacks.onMuted();
    },
  };

  async function stopRunning(): Promise<void> {
    const capture = running;
    running = null;
    if (capture) await capture.stop();
  }

  const starter = new MicrophoneStartController(mic, {
    async start(deviceId) {
      if (cancelled) return false;
      let capture: PlatformCapture;
      try {
        capture = await platform(deviceId, guarded);
      } catch (error) {
        errorName = nameOf(error);
        return false;
      }
      if (cancelled) {
        // A start that completes after a cancel stops the new capture at once.
        await capture.stop().catch(() => undefined);
        return false;
      }
      running = capture;
      return true;
    },
    stop: () => stopRunning().catch(() => undefined),
  });

  return {
    start() {
      pending ??= starter.start().catch((error) => {
        errorName = nameOf(error);
        return false;
      });
      return pending;
    },
    async stop() {
      if (pending) await pending;
      try {
        await stopRunning();
      } finally {
        level = null;
      }
    },
    async cancel() {
      cancelled = true;
      starter.cancel();
      await stopRunning();
    },
    get level() {
      return level;
    },
    get errorName() {
      return starter.startRefusalReason ?? mic.errorName ?? errorName;
    },
  };
}
