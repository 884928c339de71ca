// What the close guards read of the work they protect. Each recording or dictation feature fills
// its provider while it is loaded; a guard whose provider is absent never holds a close.

import { sessionCaptureState, type SessionCapturePhase } from "$lib/capture/activity";

/** The session capture's own operations (its state comes from capture/activity). */
export interface SessionCaptureCloseControl {
  /**
   * The same operation as the session page's stop button. While a stop or cancel is already
   * under way it starts nothing and resolves when that has ended.
   */
  stop(): Promise<unknown>;
  /** The running capture's session and recording, once the recording is known. */
  recording?(): { sessionUuid: string; recordingUuid: string } | null;
  /** Browser form: uploads of the capture still in flight after its stop. */
  backgroundDeliveriesInFlight?(): boolean;
}

export type OlderPathPhase = "idle" | "starting" | "recording" | "stopping" | "canceling";

/** The result of the older path's stop or cancel (other fields are logged with it). */
export interface OlderPathResult {
  ok: boolean;
}

/** The older recording path as the close guard drives it. */
export interface OlderPathCloseProvider {
  phase(): OlderPathPhase;
  stop(): Promise<OlderPathResult>;
  cancel(): Promise<OlderPathResult>;
  /** The recording's UUID once the service knows it, else null. */
  recordingUuid(): string | null;
  /** The page load's client instance identifier of the older path. */
  clientInstanceId(): string;
}

/** The dictation panel as its close guard drives it. */
export interface DictationCloseProvider {
  /** A dictation operation exists. */
  active(): boolean;
  /** Cancels the dictation (its result is discarded). */
  cancel(): Promise<unknown>;
  /** Saves the notes editor's pending changes. */
  flushNotes(): Promise<unknown>;
  /** Sets the native dictation-active flag through the panel's queue of calls. */
  setNativeActive(active: boolean): Promise<unknown>;
}

function slot<T>() {
  let current: T | null = null;
  return {
    get: () => current,
    set(value: T): () => void {
      current = value;
      return () => {
        if (current === value) current = null;
      };
    },
  };
}

const sessionCapture = slot<SessionCaptureCloseControl>();
const olderPath = slot<OlderPathCloseProvider>();
const dictations = new Set<DictationCloseProvider>();

/** The session capture registers its stop here; returns the function that removes it. */
export function registerSessionCaptureCloseControl(control: SessionCaptureCloseControl): () => void {
  return sessionCapture.set(control);
}

export function sessionCaptureCloseControl(): SessionCaptureCloseControl | null {
  return sessionCapture.get();
}

export function sessionCapturePhase(): SessionCapturePhase {
  return sessionCaptureState().phase;
}

/** The older recording path registers itself here; returns the function that removes it. */
export function registerOlderPathCloseProvider(provider: OlderPathCloseProvider): () => void {
  return olderPath.set(provider);
}

export function olderPathCloseProvider(): OlderPathCloseProvider | null {
  return olderPath.get();
}

export function addDictationProvider(provider: DictationCloseProvider): () => void {
  dictations.add(provider);
  return () => {
    dictations.delete(provider);
  };
}

export function dictationProviders(): DictationCloseProvider[] {
  return [...dictations];
}
