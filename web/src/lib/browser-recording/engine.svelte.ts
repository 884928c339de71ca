// The session engine of a browser: captures through the page's own audio pipeline, cuts the 16 kHz
// signal into 10-second WAV segments and keeps them in IndexedDB for the delivery to upload.
import { startBrowserCapture, type BrowserCapture } from "$lib/capture/browser-capture";
import { PcmWatchdog } from "$lib/capture/pcm-watchdog.svelte";
import { makeRecordingId } from "$lib/recording/ids";
import type { SessionEngine, SessionEngineHooks, SessionEngineStatus } from "$lib/recording/types";
import * as store from "./store";
import { Segmenter } from "./wav";

/** Free storage a recording needs to start: 13,500 s of 16 kHz 16-bit audio. */
export const REQUIRED_FREE_BYTES = 432_000_000;

export type StartCapture = typeof startBrowserCapture;
type Store = Pick<typeof store, "createRecording" | "appendSegment" | "finalizeRecording">;

function named(name: string, message: string): Error {
  const error = new Error(message);
  error.name = name;
  return error;
}

function nameOf(error: unknown, fallback: string): string {
  return error instanceof Error ? error.name || fallback : fallback;
}

/** Refuses a start when the site's storage has too little room left. */
export async function checkStorageQuota(): Promise<void> {
  const storage = typeof navigator === "undefined" ? undefined : navigator.storage;
  if (!storage) return;
  try {
    await storage.persist?.();
  } catch (error) {
    console.warn("[audio-v3] navigator.storage.persist() failed:", error);
  }
  let estimate: StorageEstimate;
  try {
    estimate = await storage.estimate();
  } catch (error) {
    console.warn("[audio-v3] navigator.storage.estimate() failed:", error);
    return;
  }
  const available = Math.max(0, (estimate.quota ?? 0) - (estimate.usage ?? 0));
  if (available < REQUIRED_FREE_BYTES) {
    throw named(
      "RecordingStorageQuotaError",
      `Insufficient local storage to start a recording: ${available} bytes available, ${REQUIRED_FREE_BYTES} bytes required.`,
    );
  }
}

/** Writes one recording's segments in order; the first failure closes it for good. */
export class RecordingWriter {
  readonly recordingId: string;
  readonly #segmenter = new Segmenter();
  readonly #store: Store;
  readonly #onError: (error: unknown) => void;
  #queue: Promise<void> = Promise.resolve();
  closed = false;
  failed = false;

  constructor(recordingId: string, onError: (error: unknown) => void, storeImpl: Store = store) {
    this.recordingId = recordingId;
    this.#onError = onError;
    this.#store = storeImpl;
  }

  open(): Promise<void> {
    return this.#store.createRecording(this.recordingId);
  }

  write(samples: Int16Array): void {
    if (this.closed) return;
    for (const segment of this.#segmenter.push(samples)) this.#enqueue(segment);
  }

  #enqueue(segment: ReturnType<Segmenter["flush"]>[number]): void {
    this.#queue = this.#queue.then(async () => {
      if (this.failed) return;
      try {
        await this.#store.appendSegment(this.recordingId, segment);
      } catch (error) {
        this.failed = true;
        this.closed = true;
        this.#onError(error);
      }
    });
  }

  /**
   * Seals the rest and waits for the writes; a stopped recording is marked so (a later page
   * delivers it), a cancelled one is not (a later page removes it).
   */
  async finalize(markStopped = true): Promise<void> {
    if (!this.closed) {
      this.closed = true;
      for (const segment of this.#segmenter.flush()) this.#enqueue(segment);
    }
    await this.#queue;
    if (!this.failed && markStopped) await this.#store.finalizeRecording(this.recordingId);
  }
}

export interface BrowserEngineOptions {
  startCapture?: StartCapture;
  store?: Store;
  checkQuota?: () => Promise<void>;
}

export class BrowserSessionEngine implements SessionEngine {
  status = $state<SessionEngineStatus>("idle");
  level = $state(0);
  errorName = $state<string | null>(null);
  readonly storageFailing = false;
  recordingId = $state<string | null>(null);
  #muted = $state(false);
  readonly #watchdog = new PcmWatchdog();
  #capture: BrowserCapture | null = null;
  #writer: RecordingWriter | null = null;
  #stopping: Promise<void> | null = null;
  readonly #hooks: SessionEngineHooks;
  readonly #options: Required<BrowserEngineOptions>;

  constructor(hooks: SessionEngineHooks, options: BrowserEngineOptions = {}) {
    this.#hooks = hooks;
    this.#options = {
      startCapture: options.startCapture ?? startBrowserCapture,
      store: options.store ?? store,
      checkQuota: options.checkQuota ?? checkStorageQuota,
    };
  }

  get signalLost(): boolean {
    return this.#muted || this.#watchdog.lost;
  }

  async #stopCapture(): Promise<void> {
    const capture = this.#capture;
    this.#capture = null;
    this.level = 0;
    this.#watchdog.stop();
    this.#muted = false;
    if (capture) await capture.stop().catch((error: unknown) => console.warn("[audio-v3] browser capture stop failed:", error));
  }

  async start(deviceId: string | null): Promise<boolean> {
    if (this.status === "active" || this.status === "starting") return true;
    if (this.#stopping) await this.#stopping;
    await this.#stopCapture();
    this.#writer = null;
    this.status = "starting";
    this.errorName = null;
    const recordingId = makeRecordingId();
    this.recordingId = recordingId;
    try {
      await this.#options.checkQuota();
      const writer = new RecordingWriter(recordingId, (error) => void this.#writerFailed(writer, error), this.#options.store);
      this.#writer = writer;
      await writer.open();
      this.#capture = await this.#options.startCapture(deviceId, {
        onLevel: (level) => {
          this.level = level;
        },
        onPcm: (samples) => {
          this.#watchdog.notePcm();
          this.#writer?.write(samples);
        },
        onEnded: () => {
          void this.stop().then(() => this.#hooks.onLoss("CaptureLost"));
        },
        onMuted: () => {
          this.#muted = true;
          this.#hooks.onIncident("microphone_track_muted", { track_state: "muted" });
        },
        onUnmuted: () => {
          this.#muted = false;
          this.#hooks.onIncident("microphone_track_unmuted", { track_state: "unmuted" });
        },
      });
    } catch (error) {
      this.errorName = error instanceof Error ? error.name || "UnknownError" : "UnknownError";
      this.#writer = null;
      await this.#stopCapture();
      this.status = "error";
      return false;
    }
    this.#watchdog.start();
    this.status = "active";
    return true;
  }

  async #writerFailed(writer: RecordingWriter, error: unknown): Promise<void> {
    if (this.#writer !== writer) return;
    this.errorName = nameOf(error, "IndexedDBWriteError");
    this.status = "error";
    this.#writer = null;
    await this.#stopCapture();
    this.#hooks.onLoss("BrowserPersistenceFailed");
  }

  stop(): Promise<void> {
    return this.#end(true);
  }

  #end(markStopped: boolean): Promise<void> {
    if (this.#stopping) return this.#stopping;
    this.#stopping = (async () => {
      const capture = this.#capture;
      const writer = this.#writer;
      if (!capture && !writer) {
        this.level = 0;
        if (this.status !== "error") this.status = "idle";
        return;
      }
      // The capture's stop flushes its resampler into the writer before the writer closes.
      await this.#stopCapture();
      this.#writer = null;
      try {
        await writer?.finalize(markStopped);
      } catch (error) {
        this.errorName = nameOf(error, "FinalizeError");
        this.status = "error";
        return;
      }
      if (this.status !== "error") this.status = "idle";
    })().finally(() => {
      this.#stopping = null;
    });
    return this.#stopping;
  }

  cancel(): Promise<void> {
    return this.#end(false);
  }
}
