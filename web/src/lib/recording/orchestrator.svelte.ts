// The recording orchestrator: starts, stops and cancels the capture of one session's audio,
// declares the recording to the service, hands its delivery over and handles a lost capture.

import { apiClient as defaultApiClient, type ApiClient } from "$lib/api/client";
import { createMicrophoneModel, type MicrophoneModel } from "$lib/microphone/model.svelte";
import { CaptureEngine } from "./capture-engine.svelte";
import { clientInstanceId as pageClientInstanceId } from "./ids";
import { lossIncidentCode, postRecordingIncident } from "./incidents";
import type { RecordingDelivery, RecordingLiveness, RecordingPath, SessionEngine, SessionEngineHooks } from "./types";

export type OrchestratorStatus = "idle" | "starting" | "recording" | "stopping" | "cancelling" | "error" | "capture-lost";

const ACTIVE: ReadonlySet<OrchestratorStatus> = new Set(["starting", "recording", "stopping", "cancelling"]);

export interface OrchestratorDeps {
  mic?: MicrophoneModel;
  /** Builds the platform's path; the hooks feed the orchestrator's loss handling and incidents. */
  path: (hooks: SessionEngineHooks) => RecordingPath;
  api?: ApiClient;
  clientInstanceId?: string;
  online?: () => boolean;
}

function errorNameOfThrown(error: unknown): string {
  return error instanceof Error && error.name ? error.name : "UnknownError";
}

export class RecordingOrchestrator {
  readonly mic: MicrophoneModel;
  readonly clientInstanceId: string;
  status = $state<OrchestratorStatus>("idle");
  errorName = $state<string | null>(null);
  sessionUuid = $state<string | null>(null);
  recordingUuid = $state<string | null>(null);
  captureStartedAtMonotonicMs = $state<number | null>(null);
  readonly hasActiveCapture = $derived(ACTIVE.has(this.status));
  readonly engine: CaptureEngine;
  readonly #session: SessionEngine;
  readonly #delivery: RecordingDelivery;
  readonly #liveness: RecordingLiveness | undefined;
  readonly #api: ApiClient;
  readonly #online: () => boolean;
  #pendingLoss: string | null = null;
  /** The start under way, which a stop or cancel asked for meanwhile waits for. */
  #starting: Promise<boolean> | null = null;
  /** A stop or cancel asked for while starting; the start carries it out. */
  #endRequested: "stop" | "cancel" | null = null;
  /** The engine's end, begun by a stop or cancel that came before the declaration. */
  #engineEnding: Promise<void> | null = null;
  /** The start has begun declaring the recording to the service. */
  #declaring = false;

  constructor(deps: OrchestratorDeps) {
    this.mic = deps.mic ?? createMicrophoneModel();
    this.clientInstanceId = deps.clientInstanceId ?? pageClientInstanceId;
    this.#api = deps.api ?? defaultApiClient;
    this.#online = deps.online ?? (() => typeof navigator === "undefined" || navigator.onLine !== false);
    const path = deps.path({
      onLoss: (reason) => this.handleLoss(reason),
      onIncident: (code, details) => {
        if (this.recordingUuid) postRecordingIncident(this.recordingUuid, code, details);
      },
    });
    this.#session = path.engine;
    this.#delivery = path.delivery;
    this.#liveness = path.liveness;
    this.engine = new CaptureEngine(this.mic, this.#session);
  }

  get level(): number {
    return this.engine.level;
  }
  get signalLost(): boolean {
    return this.engine.signalLost;
  }
  get storageFailing(): boolean {
    return this.engine.storageFailing;
  }
  get audioHealthIssues() {
    return this.engine.audioHealthIssues;
  }

  start(sessionUuid: string): Promise<boolean> {
    if (this.status === "recording" || this.status === "starting") return Promise.resolve(true);
    if (this.status === "stopping" || this.status === "cancelling") {
      console.warn("[audio-v3] start ignoré : un arrêt/une annulation est encore en cours.");
      return Promise.resolve(false);
    }
    const run = this.#start(sessionUuid);
    this.#starting = run;
    const settled = () => {
      if (this.#starting === run) this.#starting = null;
    };
    void run.then(settled, settled);
    return run;
  }

  async #start(sessionUuid: string): Promise<boolean> {
    this.status = "starting";
    this.errorName = null;
    this.recordingUuid = null;
    this.captureStartedAtMonotonicMs = null;
    this.#pendingLoss = null;
    this.#endRequested = null;
    this.#engineEnding = null;
    this.#declaring = false;
    this.sessionUuid = sessionUuid;

    if (!this.#online()) return this.#fail("ConnectionUnavailable");

    const previousRecordingId = this.engine.recordingId;
    const started = await this.engine.start();
    if (this.#endRequested !== null) return this.#endBeforeDeclaring(previousRecordingId);
    if (!started) return this.#fail(this.engine.errorName ?? "UnknownError");
    this.captureStartedAtMonotonicMs = performance.now();

    const recordingUuid = this.engine.recordingId;
    if (!recordingUuid) {
      await this.#stopEngine();
      this.captureStartedAtMonotonicMs = null;
      return this.#fail("RecordingIdUnavailable");
    }
    this.recordingUuid = recordingUuid;
    this.#liveness?.claim(recordingUuid, this.clientInstanceId);

    // From here a stop waits: the recording is only stopped once its delivery context exists, so
    // that what it holds is delivered and its stop declared.
    this.#declaring = true;
    const declared = await this.#declare(sessionUuid, recordingUuid);
    if (declared !== null) {
      this.#pendingLoss = null;
      await this.#stopEngine();
      await this.#delivery
        .discardLocal(recordingUuid)
        .catch((error: unknown) => console.warn("[audio-v3] discardLocal after declare failure failed:", error));
      this.#liveness?.release(recordingUuid);
      this.recordingUuid = null;
      this.captureStartedAtMonotonicMs = null;
      return this.#fail(declared);
    }

    try {
      await this.#delivery.begin({
        recordingUuid,
        sessionUuid,
        clientInstanceId: this.clientInstanceId,
        onStopRequested: (reason) => this.handleLoss(reason),
      });
    } catch (error) {
      console.error("[audio-v3] delivery.begin failed:", error);
      await this.#deliveryStartFailed(recordingUuid, error);
      return false;
    }

    const loss = this.#pendingLoss;
    if (loss !== null) {
      this.status = "recording";
      this.handleLoss(loss);
      return false;
    }
    const end = this.#endRequested;
    if (end !== null) {
      // A stop or cancel asked for while starting wins now that the delivery can carry it out.
      if (end === "stop") await this.#stopPath(recordingUuid);
      else await this.#cancelPath(recordingUuid);
      this.#reset();
      return false;
    }
    this.status = "recording";
    return true;
  }

  /**
   * A stop or cancel came before the service heard of the recording: the engine start it dropped
   * (or the capture that started meanwhile) is ended, and what it recorded locally removed.
   */
  async #endBeforeDeclaring(previousRecordingId: string | null): Promise<false> {
    await this.#engineEnding;
    const made = this.engine.recordingId;
    if (made !== null && made !== previousRecordingId) {
      await this.#delivery
        .discardLocal(made)
        .catch((error: unknown) => console.warn("[audio-v3] discardLocal after a stop during start failed:", error));
    }
    this.#reset();
    return false;
  }

  /** The stop or cancel of a start still under way: the start ends with it. */
  async #endDuringStart(kind: "stop" | "cancel", starting: Promise<boolean>): Promise<void> {
    if (this.#endRequested === null) {
      this.#endRequested = kind;
      this.status = kind === "stop" ? "stopping" : "cancelling";
      // Before the declaration, the engine start is dropped at once; after it, the start ends the
      // recording itself once its delivery context is written.
      if (!this.#declaring) this.#engineEnding = kind === "stop" ? this.#stopEngine() : this.#cancelEngine();
    }
    await starting;
  }

  async stop(): Promise<void> {
    const starting = this.#starting;
    if (starting && (this.status === "starting" || this.#endRequested !== null)) return this.#endDuringStart("stop", starting);
    const recordingUuid = this.recordingUuid;
    if (!recordingUuid) {
      await this.#stopEngine();
      this.#reset();
      return;
    }
    this.status = "stopping";
    await this.#stopPath(recordingUuid);
    this.#reset();
  }

  async cancel(): Promise<void> {
    const starting = this.#starting;
    if (starting && (this.status === "starting" || this.#endRequested !== null)) return this.#endDuringStart("cancel", starting);
    const recordingUuid = this.recordingUuid;
    if (!recordingUuid) {
      await this.#cancelEngine();
      this.#reset();
      return;
    }
    this.status = "cancelling";
    await this.#cancelPath(recordingUuid);
    this.#reset();
  }

  async #cancelPath(recordingUuid: string): Promise<void> {
    await this.#delivery.stopLive();
    await this.#cancelEngine();
    await this.#delivery.finishCancel(recordingUuid, this.clientInstanceId).catch((error: unknown) =>
      console.error("[audio-v3] finishCancel failed:", error),
    );
    this.#liveness?.release(recordingUuid);
  }

  /** A capture that ended by itself (level reply, browser engine, delivery's stop request). */
  handleLoss(reason: string): void {
    if (this.status === "starting") {
      this.#pendingLoss ??= reason;
      return;
    }
    const recordingUuid = this.recordingUuid;
    if (this.status !== "recording" || !recordingUuid) return;
    this.#pendingLoss = null;
    this.recordingUuid = null;
    this.captureStartedAtMonotonicMs = null;
    this.errorName = reason;
    this.status = "capture-lost";
    postRecordingIncident(recordingUuid, lossIncidentCode(reason), { reason });
    void this.#stopPath(recordingUuid).then(() => this.#liveness?.release(recordingUuid));
  }

  async #stopPath(recordingUuid: string): Promise<void> {
    try {
      await this.#delivery.stopLive();
    } catch (error) {
      console.error("[audio-v3] stopLive failed:", error);
    }
    await this.#stopEngine();
    await this.#delivery.finishStop(recordingUuid, this.clientInstanceId).catch((error: unknown) =>
      console.error("[audio-v3] finishStop failed:", error),
    );
  }

  async #stopEngine(): Promise<void> {
    await this.engine.stop().catch((error: unknown) => console.error("[audio-v3] engine.stop failed:", error));
  }

  async #cancelEngine(): Promise<void> {
    await this.engine.cancel().catch((error: unknown) => console.error("[audio-v3] engine.cancel failed:", error));
  }

  /** Null when declared; otherwise the error name of the failed declaration. */
  async #declare(sessionUuid: string, recordingUuid: string): Promise<string | null> {
    let result;
    try {
      result = await this.#api.POST("/api/v3/sessions/{uuid}/recordings/", {
        params: { path: { uuid: sessionUuid } },
        body: { recording_uuid: recordingUuid, client_instance_id: this.clientInstanceId },
      });
    } catch (error) {
      console.warn("[audio-v3] declare request failed (network):", error);
      return "ConnectionUnavailable";
    }
    if (result.error === undefined && result.response.ok) return null;
    return result.response.status === 409 ? "RecordingAlreadyActive" : "DeclareError";
  }

  async #deliveryStartFailed(recordingUuid: string, error: unknown): Promise<void> {
    this.#pendingLoss = null;
    postRecordingIncident(recordingUuid, "delivery_begin_failed", { error_name: errorNameOfThrown(error) });
    await this.#cancelEngine();
    try {
      const { error: refused } = await this.#api.POST("/api/v3/recordings/{uuid}/cancel/", {
        params: { path: { uuid: recordingUuid } },
        body: { client_instance_id: this.clientInstanceId },
      });
      if (refused !== undefined) console.warn("[audio-v3] cancel after delivery.begin failure failed:", refused);
    } catch (failure) {
      console.warn("[audio-v3] cancel after delivery.begin failure failed:", failure);
    }
    await this.#delivery
      .discardLocal(recordingUuid)
      .catch((failure: unknown) => console.warn("[audio-v3] discardLocal after delivery.begin failure failed:", failure));
    this.#liveness?.release(recordingUuid);
    this.recordingUuid = null;
    this.captureStartedAtMonotonicMs = null;
    this.#fail("DeliveryBeginFailed");
  }

  #fail(errorName: string): false {
    this.errorName = errorName;
    this.status = "error";
    return false;
  }

  #reset(): void {
    this.#pendingLoss = null;
    this.recordingUuid = null;
    this.captureStartedAtMonotonicMs = null;
    this.sessionUuid = null;
    if (this.status !== "error" && this.status !== "capture-lost") this.status = "idle";
  }
}
