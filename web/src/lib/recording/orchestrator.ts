// The page's one recording orchestrator, made when the recording module is first loaded, for the
// shell or the browser as the page runs.

import { backgroundDeliveries } from "$lib/browser-recording/delivery.svelte";
import { setSessionCaptureSource, type SessionCapturePhase } from "$lib/capture/activity";
import { registerSessionCaptureCloseControl } from "$lib/close-guards/providers";
import { isDesktopShell } from "$lib/native/bridge";
import { createBrowserRecordingPath } from "./browser-path";
import { NativeSessionEngine } from "./native-engine.svelte";
import { nativeRecordingDelivery } from "./native-delivery";
import { RecordingOrchestrator } from "./orchestrator.svelte";
import type { RecordingPath, SessionEngineHooks } from "./types";

export function createNativeRecordingPath(hooks: SessionEngineHooks): RecordingPath {
  return { engine: new NativeSessionEngine(hooks), delivery: nativeRecordingDelivery };
}

export function createPageOrchestrator(): RecordingOrchestrator {
  return new RecordingOrchestrator({ path: isDesktopShell() ? createNativeRecordingPath : createBrowserRecordingPath });
}

export const orchestrator: RecordingOrchestrator = createPageOrchestrator();

// The shell's own view of the capture (update checks and whole-page loads wait while it runs).
setSessionCaptureSource(() => {
  const status = orchestrator.status;
  const phase: SessionCapturePhase =
    status === "starting" || status === "recording" || status === "stopping" || status === "cancelling" ? status : "idle";
  return { phase, sessionUuid: orchestrator.sessionUuid };
});

export { RecordingOrchestrator };
export type { OrchestratorStatus } from "./orchestrator.svelte";

// The window's close guard stops the capture as the page's stop button does; a stop or cancel
// already under way is left to end (the guard waits for the status to leave it).
registerSessionCaptureCloseControl({
  async stop() {
    if (orchestrator.status === "recording" || orchestrator.status === "starting") await orchestrator.stop();
  },
  // A browser page that unloads while a stop is still being delivered asks first.
  backgroundDeliveriesInFlight: () => backgroundDeliveries.inFlightCount > 0,
  recording() {
    const { sessionUuid, recordingUuid } = orchestrator;
    return sessionUuid && recordingUuid ? { sessionUuid, recordingUuid } : null;
  },
});
