// Dictation capture in the desktop shell: the native side streams mono samples at the device rate
// over a channel whose messages come as frames of one byte stream (`Channel.streamed`, the samples
// a Float32Array in each); they are resampled to 16 kHz here and handed on.
import { PcmResampler } from "$lib/capture/pcm-resampler";
import { Channel, invoke } from "$lib/native/bridge";

export const NATIVE_DRAIN_TIMEOUT_MS = 5_000;

export type NativeDictationEvent =
  | { type: "pcm"; samples: Float32Array; sampleRate: number; level: number }
  | { type: "error"; code: string }
  | { type: "stopped" };

export interface PlatformCaptureCallbacks {
  onPcm(samples: Int16Array): void;
  onLevel(level: number): void;
  onEnded(): void;
  onMuted(): void;
}

/** A running platform capture: its stop delivers the last samples. */
export interface PlatformCapture {
  stop(): Promise<void>;
}

export class NamedError extends Error {
  constructor(name: string) {
    super(name);
    this.name = name;
  }
}

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `c-${Date.now()}-${Math.floor(Math.random() * 1_000_000_000)}`;
}

export async function startNativeDictationCapture(deviceId: string | null, callbacks: PlatformCaptureCallbacks): Promise<PlatformCapture> {
  const captureId = randomId();
  let resampler: PcmResampler | null = null;
  let ended = false;
  let stopRequested = false;
  let drained: () => void = () => {};
  const drain = new Promise<void>((resolve) => (drained = resolve));

  let channel: Channel<NativeDictationEvent> | null = null;
  const onMessage = (message: NativeDictationEvent) => {
    if (ended || !message || typeof message !== "object") return;
    switch (message.type) {
      case "pcm": {
        resampler ??= new PcmResampler(message.sampleRate);
        const out = resampler.process(message.samples);
        callbacks.onLevel(message.level);
        if (out.length > 0) callbacks.onPcm(out);
        break;
      }
      // After a stop was asked for, an error ends the drain like "stopped": what was captured
      // is kept. Without a stop, either ends the capture.
      case "stopped":
      case "error": {
        const rest = resampler?.flush();
        if (rest && rest.length > 0) callbacks.onPcm(rest);
        ended = true;
        drained();
        channel?.close();
        if (!stopRequested) callbacks.onEnded();
        break;
      }
    }
  };
  try {
    channel = await Channel.streamed(onMessage);
  } catch (error) {
    // Without its stream the channel still works, a script per message.
    console.warn("[dictation] the samples' stream did not open", error);
    channel = new Channel(onMessage);
  }
  const opened = channel;

  try {
    await invoke("dictation_start", { captureId, deviceId, onPcm: opened });
  } catch (refusal) {
    ended = true;
    opened.close();
    // A native refusal is its code, not an error object: the capture reports "CaptureError".
    throw refusal;
  }

  let stopping: Promise<void> | null = null;
  return {
    stop() {
      stopping ??= (async () => {
        stopRequested = true;
        let timer: ReturnType<typeof setTimeout> | undefined;
        try {
          await invoke("dictation_stop", { captureId });
          const timeout = new Promise<never>((_, reject) => {
            timer = setTimeout(() => reject(new NamedError("NativeDrainTimeout")), NATIVE_DRAIN_TIMEOUT_MS);
          });
          await Promise.race([drain, timeout]);
        } finally {
          clearTimeout(timer);
          ended = true;
          opened.close();
        }
      })();
      return stopping;
    },
  };
}
