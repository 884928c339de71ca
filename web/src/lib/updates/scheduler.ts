// When the interface looks for updates: once at start (forced), after every navigation, every two
// hours, and when the window gains focus or the page becomes visible. Every trigger passes the
// same `canCheck`, so no check starts or goes on while it answers false; triggers that meet join
// the check in flight. Where the program runs from a place it cannot be updated in, none runs.

import { updateEngine, type UpdateEngine } from "./engine";

export const PERIODIC_CHECK_MS = 7_200_000;
export const FOCUS_MIN_INTERVAL_MS = 900_000;
export const NAVIGATION_MIN_INTERVAL_MS = 1_800_000;

export interface UpdateScheduler {
  /**
   * The start-up step, after the install-location check: the forced check, or, where the program
   * runs from an unsupported place, no check at all from then on. Triggers before it (the first
   * page's navigation, an early focus, the timer) start nothing.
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
  let disposed = false;
  let started = false;
  // Whether the triggers may check: only once the start-up step found a supported place.
  let checking = false;
  const periodic = setInterval(() => {
    if (checking) request({ minIntervalMs: PERIODIC_CHECK_MS });
  }, PERIODIC_CHECK_MS);
  const onAttention = () => {
    if (checking && document.visibilityState === "visible") request({ minIntervalMs: FOCUS_MIN_INTERVAL_MS });
  };
  window.addEventListener("focus", onAttention);
  document.addEventListener("visibilitychange", onAttention);
  return {
    startupCheck(run) {
      if (disposed || started) return;
      started = true;
      checking = run;
      if (run) request({ force: true });
    },
    navigated() {
      if (!disposed && checking) request({ minIntervalMs: NAVIGATION_MIN_INTERVAL_MS });
    },
    dispose() {
      disposed = true;
      clearInterval(periodic);
      window.removeEventListener("focus", onAttention);
      document.removeEventListener("visibilitychange", onAttention);
    },
  };
}
