// The page's one recording controller of the older path and its status getter.

import { isDesktopShell } from "$lib/native/bridge";
import { setOlderLiveCaptureSource } from "$lib/capture/activity";
import { registerOlderPathCloseProvider } from "$lib/close-guards/providers";
import { BrowserOlderRecordingController, NativeOlderRecordingController, type OlderRecordingController, type OlderRecordingStatus } from "./controller.svelte";
import { localStore } from "./local-store";
import { olderRecordingApi } from "./service";

let controller: OlderRecordingController | null = null;

export function olderRecordingController(): OlderRecordingController {
  if (!controller) {
    const deps = { api: olderRecordingApi(), store: localStore() };
    const made: OlderRecordingController = isDesktopShell() ? new NativeOlderRecordingController(deps) : new BrowserOlderRecordingController(deps);
    controller = made;
    setOlderLiveCaptureSource(() => made.hasActiveCapture);
    // The window's close guard ends a recording of this path as its own stop and cancel do; an
    // unhealthy recording is still a recording to stop.
    registerOlderPathCloseProvider({
      phase: () => (made.phase === "unhealthy" ? "recording" : made.phase),
      stop: () => made.stop(),
      cancel: () => made.cancel(),
      recordingUuid: () => made.recording?.uuid ?? null,
      clientInstanceId: () => made.clientInstanceId,
    });
  }
  return controller;
}

/** The controller's state for readers outside the recording features (close guards, updates). */
export function olderRecordingStatus(): OlderRecordingStatus {
  return olderRecordingController().status();
}
