// What the recording orchestrator expects of a session engine (native in the shell, the browser's
// own otherwise) and of a delivery adapter.

import type { AudioHealthIssue } from "./health.svelte";

export type SessionEngineStatus = "idle" | "starting" | "active" | "error";

/** What a session engine tells the orchestrator while it runs. */
export interface SessionEngineHooks {
  /** The capture ended by itself: "CaptureLost", "RecordingInvalidated", "BrowserPersistenceFailed". */
  onLoss(reason: string): void;
  /** A capture incident of the running recording (browser: the microphone track muted or unmuted). */
  onIncident(code: string, details: Record<string, string>): void;
}

export interface SessionEngine {
  readonly status: SessionEngineStatus;
  readonly level: number;
  readonly errorName: string | null;
  readonly signalLost: boolean;
  readonly storageFailing: boolean;
  readonly recordingId: string | null;
  start(deviceId: string | null): Promise<boolean>;
  stop(): Promise<void>;
  cancel(): Promise<void>;
}

export interface DeliveryBegin {
  recordingUuid: string;
  sessionUuid: string;
  clientInstanceId: string;
  /** The delivery's own request to end the capture (a disowned recording). */
  onStopRequested: (reason: string) => void;
}

export interface RecordingDelivery {
  begin(options: DeliveryBegin): Promise<void>;
  stopLive(): Promise<void> | void;
  finishStop(recordingUuid: string, clientInstanceId: string): Promise<void>;
  finishCancel(recordingUuid: string, clientInstanceId: string): Promise<void>;
  discardLocal(recordingUuid: string): Promise<void>;
}

/** The liveness claims of browser recordings (none in the shell). */
export interface RecordingLiveness {
  claim(recordingId: string, clientInstanceId: string): void;
  release(recordingId: string): void;
}

/** One platform's recording path: its engine, delivery and (browser) liveness claims. */
export interface RecordingPath {
  engine: SessionEngine;
  delivery: RecordingDelivery;
  liveness?: RecordingLiveness;
}

export type { AudioHealthIssue };
