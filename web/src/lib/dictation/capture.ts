// The capture object of one dictation: the microphone start (permission, device list, the saved
// microphone) and then the platform's capture, native in the desktop shell, a worklet in a
// browser.
import { startBrowserCapture } from "$lib/capture/browser-capture";
import { isDesktopShell } from "$lib/native/bridge";
import type { CaptureCallbacks, DictationCapture } from "./controller.svelte";
import { startNativeDictationCapture, type PlatformCapture, type PlatformCaptureCallbacks } from "./native-capture";

/** What the microphone start decides: the device to capture, or the reason for refusing. */
export type MicrophoneDecision = { deviceId: string | null } | { refused: string };

export interface MicrophoneStart {
  /** Asks for permission, refreshes the devices and picks the one to capture. */
  prepare(): Promise<MicrophoneDecision>;
  /** Drops a preparation still under way. */
  cancel(): void;
  /** The microphone model's error name, if any. */
  readonly errorName?: string | null;
}

export type PlatformStart = (deviceId: string | null, callbacks: PlatformCaptureCallbacks) => Promise<PlatformCapture>;

/** The platform capture of this page: native in the shell, the worklet (drained on stop) elsewhere. */
export function platformStart(): PlatformStart {
  if (isDesktopShell()) return startNativeDictationCapture;
  return async (deviceId, callbacks) => startBrowserCapture(deviceId, callbacks, { drainWorklet: true });
}

function nameOf(error: unknown): string {
  return error instanceof Error && error.name ? error.name : "CaptureError";
}

export function createDictationCapture(
  callbacks: CaptureCallbacks,
  microphone: MicrophoneStart,
  start: PlatformStart = platformStart(),
): DictationCapture {
  let cancelled = false;
  let level: number | null = null;
  let errorName: string | null = null;
  let refusal: string | null = null;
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

  async function run(): Promise<boolean> {
    const decision = await microphone.prepare();
    if ("refused" in decision) {
      refusal = decision.refused;
      return false;
    }
    if (cancelled) return false;
    let capture: PlatformCapture;
    try {
      capture = await start(decision.deviceId, guarded);
    } catch (error) {
      errorName = nameOf(error);
      return false;
    }
    if (cancelled) {
      await capture.stop().catch(() => undefined);
      return false;
    }
    running = capture;
    return true;
  }

  async function stopRunning(): Promise<void> {
    const capture = running;
    running = null;
    if (capture) await capture.stop();
  }

  return {
    start() {
      pending ??= run().catch((error) => {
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
      microphone.cancel();
      await stopRunning();
    },
    get level() {
      return level;
    },
    get errorName() {
      return refusal ?? microphone.errorName ?? errorName;
    },
  };
}
