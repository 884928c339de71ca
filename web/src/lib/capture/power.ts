// The native power request while recording, shared by both recording paths. Each path holds it
// under its own name; the native request is set when the first holder acquires and cleared when
// the last holder releases. A release by a path that holds nothing changes nothing.

import { invoke, isDesktopShell } from "$lib/native/bridge";

export type PowerHolder = "session" | "older";

export interface RecordingPowerStatus {
  active: boolean;
  platform: string;
  assertion_kind: string;
  reason: string;
  acquired_at_epoch_ms: number | null;
  last_error: string | null;
  failure_count: number;
}

const holders = new Set<PowerHolder>();
let nativeActive = false;
let lastStatus: RecordingPowerStatus | null = null;
// Native calls run one after the other, in the order the holders asked.
let chain: Promise<unknown> = Promise.resolve();

function serial<T>(step: () => Promise<T>): Promise<T> {
  const run = chain.then(step, step);
  chain = run.catch(() => {});
  return run;
}

/**
 * Acquires the power request for `holder`. Resolves with the native status (its `active` not true
 * is a refusal: the holder then holds nothing); rejects when the command fails.
 */
export function acquireRecordingPower(holder: PowerHolder): Promise<RecordingPowerStatus> {
  return serial(async () => {
    if (holders.has(holder) && nativeActive && lastStatus) return lastStatus;
    holders.add(holder);
    if (nativeActive && lastStatus) return lastStatus;
    try {
      const status = await invoke<RecordingPowerStatus>("recording_power_acquire");
      lastStatus = status;
      nativeActive = status?.active === true;
      if (!nativeActive) holders.delete(holder);
      return status;
    } catch (error) {
      holders.delete(holder);
      throw error;
    }
  });
}

/**
 * Releases what `holder` acquired. Resolves with the native status when the request was cleared
 * (no holder left), or null when nothing was sent (the holder held nothing, or others still hold).
 */
export function releaseRecordingPower(holder: PowerHolder): Promise<RecordingPowerStatus | null> {
  return serial(async () => {
    if (!holders.delete(holder)) return null;
    if (holders.size > 0 || !nativeActive) return null;
    nativeActive = false;
    const status = await invoke<RecordingPowerStatus>("recording_power_release");
    lastStatus = status;
    return status;
  });
}

/** Who holds the request now (for views and tests). */
export function recordingPowerHolders(): PowerHolder[] {
  return [...holders];
}

export function recordingPowerSupported(): boolean {
  return isDesktopShell();
}

/** Forgets every holder without native calls (a test's fresh page). */
export function resetRecordingPowerForTests(): void {
  holders.clear();
  nativeActive = false;
  lastStatus = null;
  chain = Promise.resolve();
}
