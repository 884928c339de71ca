// When the interface looks for updates: once at start (forced), after every navigation, every two
// hours, and when the window gains focus or the page becomes visible. Every trigger passes the
// same `canCheck`, so no check starts or goes on while it answers false; triggers that meet join
// the check in flight.

import { updateEngine, type UpdateEngine } from "./engine";

export const PERIODIC_CHECK_MS = 7_200_000;
export const FOCUS_MIN_INTERVAL_MS = 900_000;
export const NAVIGATION_MIN_INTERVAL_MS = 1_800_000;

export interface UpdateScheduler {
  /**
   * The start-up step, after the install-location check: the forced check, or none where the
   * program runs from an unsupported place. Triggers before it (the first page's navigation, an early focus) start nothing.
   */
  startupCheck(run: boolean): void;
  /** A navigation has completed. */
  navigated(): void;
  dispose(): void;
}

export function startUpdateScheduler(canCheck: () => boolean, engine: UpdateEngine = updateEngine): UpdateScheduler {
  const request = (options: { force?: boolean; minIntervalMs?: number }) => {
    engine.requestUpdateCheck({ ...options, canCheck }).catch((error) => console.error("Update check failed:", error));
  };
  const periodic = setInterval(() => request({ minIntervalMs: PERIODIC_CHECK_MS }), PERIODIC_CHECK_MS);
  let disposed = false;
  let started = false;
  const onAttention = () => {
    if (started && document.visibilityState === "visible") request({ minIntervalMs: FOCUS_MIN_INTERVAL_MS });
  };
  window.addEventListener("focus", onAttention);
  document.addEventListener("visibilitychange", onAttention);
  return {
    startupCheck(run) {
      if (disposed || started) return;
      started = true;
      if (run) request({ force: true });
    },
    navigated() {
      if (!disposed && started) request({ minIntervalMs: NAVIGATION_MIN_INTERVAL_MS });
    },
    dispose() {
      disposed = true;
      clearInterval(periodic);
      window.removeEventListener("focus", onAttention);
      document.removeEventListener("visibilitychange", onAttention);
    },
  };
}
