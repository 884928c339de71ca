// The browser's recording path: its own capture, local store and uploads, with the liveness claims
// that keep another page's start-up purge away from a recording this page still owns.

import { BrowserSessionEngine, type BrowserEngineOptions } from "$lib/browser-recording/engine.svelte";
import { backgroundDeliveries, createBrowserDelivery, type BackgroundDeliveries, type DeliveryDependencies } from "$lib/browser-recording/delivery.svelte";
import { claimRecording, releaseRecording } from "$lib/browser-recording/liveness";
import type { RecordingPath, SessionEngineHooks } from "./types";

export interface BrowserPathOptions {
  engine?: BrowserEngineOptions;
  background?: BackgroundDeliveries;
  deliveryDeps?: DeliveryDependencies;
}

export function createBrowserRecordingPath(hooks: SessionEngineHooks, options: BrowserPathOptions = {}): RecordingPath {
  const background = options.background ?? backgroundDeliveries;
  return {
    engine: new BrowserSessionEngine(hooks, options.engine),
    delivery: options.deliveryDeps ? createBrowserDelivery(background, options.deliveryDeps) : createBrowserDelivery(background),
    liveness: {
      claim: claimRecording,
      // Once the stop or cancel is being delivered the claim is the delivery's, released when
      // it has ended.
      release: (recordingId) => {
        if (!background.holds(recordingId)) releaseRecording(recordingId);
      },
    },
  };
}
