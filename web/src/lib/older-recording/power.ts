// The power request of this recording path. A release drops only what this path acquired.

import { invoke } from "$lib/native/bridge";

export class PowerLockError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PowerLockError";
  }
}

interface PowerStatus {
  active?: boolean;
  last_error?: string | null;
}

export class OlderPowerRequest {
  #held = false;

  get held(): boolean {
    return this.#held;
  }

  async acquire(): Promise<void> {
    let status: PowerStatus;
    try {
      status = await invoke<PowerStatus>("recording_power_acquire");
    } catch (error) {
      throw new PowerLockError(typeof error === "string" ? error : (error as Error)?.message ?? String(error));
    }
    if (status?.active !== true) throw new PowerLockError("The power request was not activated.");
    this.#held = true;
  }

  async release(): Promise<void> {
    if (!this.#held) return;
    this.#held = false;
    try {
      await invoke("recording_power_release");
    } catch (error) {
      console.warn("Recording power release failed:", error);
    }
  }
}
