// What the shell needs to know of the capture features: whether a session capture runs and where.
// The recording features register their live state here when they load; a source that reads
// reactive state lets the root layout react at once when a capture ends (a waiting upgrade
// redirect is then promoted).

export type SessionCapturePhase = "idle" | "starting" | "recording" | "stopping" | "cancelling";

export interface SessionCaptureState {
  phase: SessionCapturePhase;
  sessionUuid: string | null;
}

type Source<T> = () => T;

let sessionCapture: Source<SessionCaptureState> = () => ({ phase: "idle", sessionUuid: null });
let olderLiveCapture: Source<boolean> = () => false;

export function setSessionCaptureSource(source: Source<SessionCaptureState>): () => void {
  sessionCapture = source;
  return () => {
    if (sessionCapture === source) sessionCapture = () => ({ phase: "idle", sessionUuid: null });
  };
}

export function setOlderLiveCaptureSource(source: Source<boolean>): () => void {
  olderLiveCapture = source;
  return () => {
    if (olderLiveCapture === source) olderLiveCapture = () => false;
  };
}

export function sessionCaptureState(): SessionCaptureState {
  return sessionCapture();
}

/** Starting, recording, stopping or cancelling: updates and upgrade redirects wait. */
export function sessionCaptureBusy(): boolean {
  return sessionCapture().phase !== "idle";
}

/** A session capture of either recording path is recording right now. */
export function anyCaptureRecording(): boolean {
  return sessionCapture().phase === "recording" || olderLiveCapture();
}

/**
 * A capture of either recording path is under way (starting, recording or being ended): a whole
 * page load now would leave it running with no page able to stop it.
 */
export function anyCaptureActive(): boolean {
  return sessionCaptureBusy() || olderLiveCapture();
}
