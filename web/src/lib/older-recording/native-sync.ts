// The native synchronisation worker of the older path: its bootstrap with the session token and
// its stop, which waits until the native outbox is empty (other recordings may still be waiting).

import { assertAuthCurrent } from "$lib/auth/context";
import { currentSessionToken, registerNativeBootstrap } from "$lib/auth/session-token";
import { desktopVersion, serviceOrigin } from "$lib/api/origins";
import { invoke } from "$lib/native/bridge";

export class NativeSyncAuthError extends Error {
  constructor() {
    super("Native recording sync requires a signed-in session.");
    this.name = "NativeSyncAuthError";
  }
}

export function syncApiBaseUrl(): string {
  const base = serviceOrigin() || (typeof window !== "undefined" ? window.location.origin : "");
  const trimmed = base.replace(/\/+$/, "");
  if (!/^https?:\/\//.test(trimmed)) throw new Error("Native recording sync requires an absolute API URL.");
  return trimmed;
}

export interface OutboxStatus {
  recording_count: number;
  pending_segment_count: number;
  recordings: { recording_uuid: string; session_uuid: string; owner_client_id: string; local_status: string; pending_segment_count: number }[];
}

export function outboxStatus(): Promise<OutboxStatus> {
  return invoke<OutboxStatus>("recording_native_outbox_status");
}

let registration: { ready: Promise<void>; dispose: () => void } | null = null;

/** Configures and starts the worker now and again with every new session token. */
export async function bringUpNativeSync(): Promise<void> {
  if (!currentSessionToken()) throw new NativeSyncAuthError();
  const current =
    registration ??
    registerNativeBootstrap(async (token, snapshot) => {
      const config = { api_base_url: syncApiBaseUrl(), session_token: token, desktop_version: desktopVersion };
      assertAuthCurrent(snapshot);
      await invoke("recording_native_sync_configure", { config });
      assertAuthCurrent(snapshot);
      await invoke("recording_native_sync_worker_start");
    });
  registration = current;
  try {
    await current.ready;
  } catch (error) {
    // A failed bring-up is not kept: the next start registers and tries again.
    if (registration === current) {
      current.dispose();
      registration = null;
    }
    throw error;
  }
}

export async function flushNativeSyncOnce(): Promise<Record<string, number>> {
  return invoke<Record<string, number>>("recording_native_sync_worker_flush_once");
}

/**
 * Stops the worker only when nothing is left in the native outbox: a recording that has no local
 * segment left does not speak for the others still waiting for delivery.
 */
export async function stopNativeSyncWhenIdle(outbox: () => Promise<OutboxStatus> = outboxStatus): Promise<boolean> {
  try {
    const status = await outbox();
    if (status.recording_count > 0) return false;
    registration?.dispose();
    registration = null;
    await invoke("recording_native_sync_worker_stop");
    return true;
  } catch (error) {
    console.warn("Native recording sync worker stop failed:", error);
    return false;
  }
}

/** Test support. */
export function resetNativeSyncForTests(): void {
  registration?.dispose();
  registration = null;
}
