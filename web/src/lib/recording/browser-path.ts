// The browser's recording path (its own capture, local store and uploads). Until the browser
// session engine is in place, a browser build refuses to start a session recording.

import type { RecordingPath, SessionEngine, SessionEngineHooks } from "./types";

class UnavailableBrowserEngine implements SessionEngine {
  status: SessionEngine["status"] = "idle";
  level = 0;
  errorName: string | null = null;
  signalLost = false;
  storageFailing = false;
  recordingId: string | null = null;
  async start(): Promise<boolean> {
    this.errorName = "NotSupportedError";
    this.status = "error";
    return false;
  }
  async stop(): Promise<void> {}
  async cancel(): Promise<void> {}
}

export function createBrowserRecordingPath(_hooks: SessionEngineHooks): RecordingPath {
  return {
    engine: new UnavailableBrowserEngine(),
    delivery: {
      async begin() {},
      stopLive() {},
      async finishStop() {},
      async finishCancel() {},
      async discardLocal() {},
    },
  };
}
