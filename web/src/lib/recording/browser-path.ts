// The browser's recording path: its own capture, local store and uploads, with the liveness claims
// that keep another page's start-up purge away from a recording this page still owns.

import { BrowserSessionEngine } from "$lib/browser-recording/engine.svelte";
import { createBrowserDelivery } from "$lib/browser-recording/delivery.svelte";
import { claimRecording, releaseRecording } from "$lib/browser-recording/liveness";
import type { RecordingPath, SessionEngineHooks } from "./types";

export function createBrowserRecordingPath(hooks: SessionEngineHooks): RecordingPath {
  return {
    engine: new BrowserSessionEngine(hooks),
    delivery: createBrowserDelivery(),
    liveness: { claim: claimRecording, release: releaseRecording },
  };
}
