// Notices when a browser capture stops delivering samples: `lost` turns true while the page is
// visible and more than 3 s passed since the last samples.

export const PCM_WATCHDOG_TICK_MS = 1_000;
export const PCM_WATCHDOG_THRESHOLD_MS = 3_000;

function visible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export class PcmWatchdog {
  lost = $state(false);
  #lastPcmAt = 0;
  #timer: ReturnType<typeof setInterval> | null = null;

  start(): void {
    this.stop();
    this.#lastPcmAt = performance.now();
    this.lost = false;
    this.#timer = setInterval(() => {
      if (!visible()) return;
      this.lost = performance.now() - this.#lastPcmAt > PCM_WATCHDOG_THRESHOLD_MS;
    }, PCM_WATCHDOG_TICK_MS);
  }

  notePcm(): void {
    this.#lastPcmAt = performance.now();
    this.lost = false;
  }

  stop(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    this.lost = false;
  }
}
