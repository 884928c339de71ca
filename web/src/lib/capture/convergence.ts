// After a cancel, the session is read until the service shows the cancelled recording settled:
// 20 reads 1.5 s apart, then 6 reads 5 s apart.

import type { ApiClient } from "$lib/api/client";

export const CONVERGENCE_WAITS_MS: readonly number[] = [...Array(20).fill(1_500), ...Array(6).fill(5_000)];
const SETTLED = new Set(["cancelled", "finalized", "interrupted", "failed"]);

export interface ConvergenceOptions {
  client: Pick<ApiClient, "GET">;
  sessionUuid: string;
  recordingUuid: string;
  adopt: (session: never) => void;
}

/** Starts the polling; returns its stop. */
export function startConvergencePolling({ client, sessionUuid, recordingUuid, adopt }: ConvergenceOptions): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const wait = (ms: number) =>
    new Promise<void>((resolve) => {
      timer = setTimeout(resolve, ms);
    });
  void (async () => {
    for (const ms of CONVERGENCE_WAITS_MS) {
      await wait(ms);
      if (stopped) return;
      try {
        const { data, error } = await client.GET("/api/v3/sessions/{uuid}/", { params: { path: { uuid: sessionUuid } } });
        if (stopped) return;
        if (data === undefined || data === null) {
          const message = (error as { message?: unknown } | undefined)?.message;
          throw new Error(typeof message === "string" && message ? message : "Session v3 detail refresh failed.");
        }
        adopt(data as never);
        const recordings = (data as { recordings?: Array<{ uuid: string; status: string }> }).recordings ?? [];
        const ours = recordings.find((r) => r.uuid === recordingUuid);
        if (!ours || SETTLED.has(ours.status)) return;
      } catch (error) {
        if (stopped) return;
        console.warn("[audio-v3] backend convergence polling failed:", error);
      }
    }
  })();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}
