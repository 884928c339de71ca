// One session polling routine, used with two schedules: the report's and the stopping recording's.

export interface PollingSchedule {
  delays: number[];
}

export const REPORT_SCHEDULE: PollingSchedule = { delays: [...Array(8).fill(15_000), ...Array(13).fill(60_000)] };
export const STOPPING_SCHEDULE: PollingSchedule = { delays: [...Array(15).fill(2_000), ...Array(18).fill(5_000)] };

export interface PollingOptions<T> {
  schedule: PollingSchedule;
  load: () => Promise<T>;
  onResult: (value: T) => void;
  /** Checked after every answer: polling goes on while it holds. */
  condition: () => boolean;
  onTimeout?: () => void;
}

/** Starts a polling; returns its stop. */
export function startPolling<T>(options: PollingOptions<T>): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = (i: number) => {
    if (stopped) return;
    if (i >= options.schedule.delays.length) {
      options.onTimeout?.();
      return;
    }
    timer = setTimeout(async () => {
      try {
        const value = await options.load();
        if (stopped) return;
        options.onResult(value);
      } catch (error) {
        console.warn("Session detail polling failed:", error);
      }
      if (stopped) return;
      if (!options.condition()) return;
      run(i + 1);
    }, options.schedule.delays[i]);
  };
  run(0);
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}
