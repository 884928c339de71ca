// One dictation at a time for one notes editor: asks the service for a dictation, opens its
// socket, captures the microphone, streams the audio and hands the text to the presentation.
// Every callback, timer, reply and message of an operation checks that the operation is still the
// current one; ending an operation advances the generation, so late events of the old one do
// nothing.
import type { DictationMode } from "./modes";
import type { ServiceMessage } from "./protocol";
import { abandonDictation, createDictation, DictationError, type DictationAuthorization } from "./service";
import { createDictationTransport, type DictationTransport } from "./transport";

export const ACTIVATION_TIMEOUT_MS = 60_000;
export const TICK_MS = 250;
export const PCM_GAP_MS = 3_000;
export const MAXIMUM_SECONDS = 300;
export const DEFAULT_RESULT_TIMEOUT_SECONDS = 45;
export const MAX_SEGMENT_TEXT = 100_000;

export type DictationStatus = "idle" | "starting" | "recording" | "finalizing" | "formatting" | "error";

/** Where the text goes: one per operation, built for the operation's mode. */
export interface DictationPresentation {
  interim(text: string): void;
  final(key: string, text: string): void;
  result(text: string): void;
  destroy(): void;
}

export interface CaptureCallbacks {
  onPcm(samples: Int16Array): void;
  onLevel(level: number): void;
  onEnded(): void;
  onMuted(): void;
}

export interface DictationCapture {
  start(): Promise<boolean>;
  stop(): Promise<void>;
  cancel(): Promise<void>;
  readonly level: number | null;
  readonly errorName: string | null;
}

export interface CaptureClaimApi {
  take(owner: string): (() => void) | null | undefined;
}

export interface DictationCollaborators {
  authorize: (sessionUuid: string, mode: DictationMode) => Promise<DictationAuthorization>;
  abandon: (sessionUuid: string, dictationId: string) => void;
  capture: (callbacks: CaptureCallbacks) => DictationCapture;
  transport: (
    authorization: DictationAuthorization,
    onMessage: (message: ServiceMessage) => void,
    onFailure: (code: string) => void,
  ) => DictationTransport;
}

export interface DictationControllerOptions extends Partial<DictationCollaborators> {
  sessionUuid: string;
  presentation: (mode: DictationMode) => DictationPresentation;
  /** The capture claim shared with the session recording. */
  claim: CaptureClaimApi;
  now?: () => number;
}

interface Operation {
  generation: number;
  mode: DictationMode;
  release: () => void;
  presentation: DictationPresentation;
  authorization: DictationAuthorization | null;
  transport: DictationTransport | null;
  capture: DictationCapture | null;
  startedAt?: number;
  lastPcmAt?: number;
  stoppedAt?: number;
  lastSequence: number;
  segments: string[];
  textLength: number;
}

const CODE_PATTERN = /^[A-Za-z_]{1,64}$/;

function codeOf(error: unknown, fallback: string): string {
  if (error instanceof DictationError) return error.code;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

export class DictationController {
  status = $state<DictationStatus>("idle");
  errorCode = $state<string | null>(null);
  emptyResult = $state(false);
  elapsedSeconds = $state(0);
  maximumSeconds = $state(MAXIMUM_SECONDS);
  level = $state<number | null>(null);
  cleaningUp = $state(false);
  #operation = $state.raw<Operation | null>(null);
  #destroyed = $state(false);

  #generation = 0;
  #activationTimer: ReturnType<typeof setTimeout> | null = null;
  #resultTimer: ReturnType<typeof setTimeout> | null = null;
  #tick: ReturnType<typeof setInterval> | null = null;
  readonly #options: DictationControllerOptions;
  readonly #collaborators: DictationCollaborators;
  readonly #now: () => number;

  constructor(options: DictationControllerOptions) {
    this.#options = options;
    this.#now = options.now ?? (() => performance.now());
    this.#collaborators = {
      authorize: options.authorize ?? ((session, mode) => createDictation(session, mode)),
      abandon: options.abandon ?? ((session, id) => void abandonDictation(session, id)),
      capture:
        options.capture ??
        (() => {
          throw new DictationError("microphone_unavailable");
        }),
      transport:
        options.transport ?? ((authorization, onMessage, onFailure) => createDictationTransport({ authorization, onMessage, onFailure })),
    };
  }

  get active(): boolean {
    return this.#operation !== null;
  }

  get canStart(): boolean {
    return !this.#destroyed && this.#operation === null && !this.cleaningUp;
  }

  get destroyed(): boolean {
    return this.#destroyed;
  }

  #current(operation: Operation): boolean {
    return !this.#destroyed && this.#operation === operation && operation.generation === this.#generation;
  }

  async start(mode: DictationMode): Promise<void> {
    if (!this.canStart) return;
    const release = this.#options.claim.take("dictation");
    if (!release) {
      this.status = "error";
      this.errorCode = "CaptureBusy";
      return;
    }
    let presentation: DictationPresentation;
    try {
      presentation = this.#options.presentation(mode);
    } catch {
      release();
      this.status = "error";
      this.errorCode = "editor_unavailable";
      return;
    }
    this.status = "starting";
    this.errorCode = null;
    this.emptyResult = false;
    this.elapsedSeconds = 0;
    const operation: Operation = {
      generation: ++this.#generation,
      mode,
      release,
      presentation,
      authorization: null,
      transport: null,
      capture: null,
      lastSequence: 0,
      segments: [],
      textLength: 0,
    };
    this.#operation = operation;
    this.#activationTimer = setTimeout(() => this.#fail(operation, "activation_timeout"), ACTIVATION_TIMEOUT_MS);

    try {
      const authorization = await this.#collaborators.authorize(this.#options.sessionUuid, mode);
      if (!this.#current(operation)) {
        this.#collaborators.abandon(this.#options.sessionUuid, authorization.dictation_id);
        return;
      }
      operation.authorization = authorization;
      if (authorization.mode !== mode) throw new DictationError("invalid_result");
      const granted = Number(authorization.max_duration_seconds);
      this.maximumSeconds = Number.isFinite(granted) ? Math.max(0, Math.min(MAXIMUM_SECONDS, Math.floor(granted))) : MAXIMUM_SECONDS;
      const transport = this.#collaborators.transport(
        authorization,
        (message) => this.#onMessage(operation, message),
        (code) => this.#fail(operation, code),
      );
      operation.transport = transport;
      await transport.open();
    } catch (error) {
      this.#fail(operation, codeOf(error, "activation_failed"));
      return;
    }
    if (this.#current(operation)) await this.#startCapture(operation);
  }

  async #startCapture(operation: Operation): Promise<void> {
    const capture = this.#collaborators.capture({
      onPcm: (samples) => {
        if (!this.#current(operation)) return;
        operation.lastPcmAt = this.#now();
        try {
          operation.transport?.send(samples);
        } catch {
          this.#fail(operation, "audio_transport_failed");
        }
      },
      onLevel: (level) => {
        if (this.#current(operation)) this.level = level;
      },
      onEnded: () => this.#fail(operation, "capture_lost"),
      onMuted: () => this.#fail(operation, "capture_lost"),
    });
    operation.capture = capture;
    let started: boolean;
    try {
      started = await capture.start();
    } catch (error) {
      started = false;
      void error;
    }
    if (!this.#current(operation)) {
      void capture.cancel().catch(() => undefined);
      return;
    }
    if (!started) {
      this.#fail(operation, capture.errorName ?? "microphone_unavailable");
      return;
    }
    this.#clearActivation();
    operation.startedAt = operation.lastPcmAt = this.#now();
    this.status = "recording";
    this.#tick = setInterval(() => this.#onTick(operation), TICK_MS);
  }

  #onTick(operation: Operation): void {
    if (!this.#current(operation) || operation.startedAt === undefined) return;
    const now = this.#now();
    if (now - (operation.lastPcmAt ?? operation.startedAt) > PCM_GAP_MS) {
      this.#fail(operation, "capture_lost");
      return;
    }
    this.elapsedSeconds = Math.min(this.maximumSeconds, Math.floor((now - operation.startedAt) / 1000));
    if (this.elapsedSeconds >= this.maximumSeconds) void this.stop();
  }

  #onMessage(operation: Operation, message: ServiceMessage): void {
    if (!this.#current(operation) || message.dictation_id !== operation.authorization?.dictation_id) return;
    try {
      switch (message.type) {
        case "interim":
          operation.presentation.interim(message.text);
          break;
        case "segment": {
          if (message.sequence <= operation.lastSequence) break;
          if (message.sequence !== operation.lastSequence + 1 || operation.textLength + message.text.length > MAX_SEGMENT_TEXT) {
            this.#fail(operation, "invalid_result");
            break;
          }
          operation.lastSequence = message.sequence;
          operation.textLength += message.text.length;
          if (operation.mode === "deferred_raw") operation.segments.push(message.text);
          operation.presentation.final(String(message.sequence), message.text);
          break;
        }
        case "finalizing":
          void this.stop();
          break;
        case "formatting":
          if (operation.mode === "deferred_formatted" && this.status === "finalizing") this.status = "formatting";
          else this.#fail(operation, "invalid_result");
          break;
        case "completed":
          this.#complete(operation, message.text);
          break;
        case "error":
          this.#fail(operation, message.code);
          break;
        case "cancelled":
          this.cancel();
          break;
        case "ready":
          break;
      }
    } catch {
      this.#fail(operation, "editor_unavailable");
    }
  }

  /** Stops capturing and asks the service for the result (only while recording). */
  async stop(): Promise<void> {
    const operation = this.#operation;
    if (!operation || !this.#current(operation) || this.status !== "recording") return;
    this.status = "finalizing";
    operation.stoppedAt = this.#now();
    this.#clearTick();
    const seconds = operation.authorization?.result_timeout_seconds;
    const timeout = typeof seconds === "number" && Number.isFinite(seconds) ? seconds : DEFAULT_RESULT_TIMEOUT_SECONDS;
    this.#resultTimer = setTimeout(() => this.#fail(operation, "result_timeout"), timeout * 1000);
    try {
      await operation.capture?.stop();
      if (!this.#current(operation)) return;
      this.level = null;
      operation.transport?.stop();
    } catch {
      this.#fail(operation, "audio_drain_failed");
    }
  }

  #complete(operation: Operation, text: string | undefined): void {
    if (this.status !== "finalizing" && this.status !== "formatting") {
      this.#fail(operation, "invalid_result");
      return;
    }
    if (operation.mode === "deferred_formatted" && text === undefined) {
      this.#fail(operation, "invalid_result");
      return;
    }
    const result = operation.mode === "deferred_formatted" ? (text as string) : operation.segments.join(" ");
    this.emptyResult = operation.mode === "live_raw" ? operation.lastSequence === 0 : result.trim() === "";
    operation.presentation.result(result);
    this.status = "idle";
    const elapsed = operation.stoppedAt === undefined ? null : Math.round(this.#now() - operation.stoppedAt);
    console.info("[dictation] result applied", { dictation_id: operation.authorization?.dictation_id, stop_to_insertion_ms: elapsed });
    this.#end(operation, false);
  }

  #fail(operation: Operation, code: string): void {
    if (!this.#current(operation)) return;
    this.errorCode = code;
    this.status = "error";
    console.warn("[dictation] operation failed", {
      dictation_id: operation.authorization?.dictation_id ?? null,
      phase: operation.startedAt === undefined ? "starting" : "capture_or_result",
      code: CODE_PATTERN.test(code) ? code : "unknown",
    });
    this.#end(operation, true);
  }

  /** Abandons the current dictation; text already inserted stays. */
  cancel(): void {
    const operation = this.#operation;
    if (!operation) return;
    this.status = "idle";
    this.#end(operation, true);
  }

  /** Cancels, then refuses every later start. */
  destroy(): void {
    this.cancel();
    this.#destroyed = true;
  }

  #clearActivation(): void {
    if (this.#activationTimer !== null) clearTimeout(this.#activationTimer);
    this.#activationTimer = null;
  }

  #clearTick(): void {
    if (this.#tick !== null) clearInterval(this.#tick);
    this.#tick = null;
  }

  #end(operation: Operation, abandon: boolean): void {
    this.#generation++;
    if (this.#operation === operation) this.#operation = null;
    this.#clearActivation();
    this.#clearTick();
    if (this.#resultTimer !== null) clearTimeout(this.#resultTimer);
    this.#resultTimer = null;
    this.level = null;
    try {
      operation.presentation.destroy();
    } catch {
      console.warn("[dictation] editor cleanup failed");
    }
    try {
      operation.transport?.close(abandon);
    } catch {
      console.warn("[dictation] socket cleanup failed");
    }
    if (abandon && operation.authorization) {
      this.#collaborators.abandon(this.#options.sessionUuid, operation.authorization.dictation_id);
    }
    this.cleaningUp = true;
    const capture = operation.capture;
    void (async () => {
      try {
        await capture?.cancel();
      } catch {
        console.warn("[dictation] capture cleanup failed");
      } finally {
        operation.release();
        this.cleaningUp = false;
      }
    })();
  }
}
