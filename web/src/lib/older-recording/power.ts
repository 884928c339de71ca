// The power request of this recording path, held under its own name in the shared holder count:
// a release drops only what this path acquired.

import { acquireRecordingPower, releaseRecordingPower } from "$lib/capture/power";

export class PowerLockError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PowerLockError";
  }
}

export class OlderPowerRequest {
  #held = false;

  get held(): boolean {
    return this.#held;
  }

  async acquire(): Promise<void> {
    let active: boolean;
    try {
      active = (await acquireRecordingPower("older"))?.active === true;
    } catch (error) {
      throw new PowerLockError(typeof error === "string" ? error : ((error as Error)?.message ?? String(error)));
    }
    if (!active) throw new PowerLockError("The power request was not activated.");
    this.#held = true;
  }

  async release(): Promise<void> {
    if (!this.#held) return;
    this.#held = false;
    try {
      await releaseRecordingPower("older");
    } catch (error) {
      console.warn("Recording power release failed:", error);
    }
  }
}
