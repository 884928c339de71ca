// Delivery of a desktop recording: the native worker tells the service everything once the
// recording has its delivery context and the worker is configured with the session token.

import { invoke } from "$lib/native/bridge";
import { assertAuthCurrent, isStaleAuthError, type AuthSnapshot } from "$lib/auth/context";
import { registerNativeBootstrap } from "$lib/auth/session-token";
import { desktopVersion, serviceOrigin } from "$lib/api/origins";
import type { DeliveryBegin, RecordingDelivery } from "./types";

export const DELIVERY_CONTEXT_WAITS_MS = [300, 600, 1_200] as const;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Writes "delivery.json" of the recording; four attempts, then the last failure. */
export async function setDeliveryContext(recordingId: string, sessionUuid: string, clientInstanceId: string): Promise<void> {
  let last: unknown = null;
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      await invoke("audio_v3_recording_set_delivery_context", {
        options: { recording_id: recordingId, session_uuid: sessionUuid, client_instance_id: clientInstanceId },
      });
      return;
    } catch (error) {
      last = error;
      if (attempt < DELIVERY_CONTEXT_WAITS_MS.length) await sleep(DELIVERY_CONTEXT_WAITS_MS[attempt]);
    }
  }
  throw last instanceof Error ? last : new Error("Failed to write the recording delivery context.");
}

function deliveryBaseUrl(): string {
  const configured = serviceOrigin().trim().replace(/\/$/, "");
  if (configured !== "") return configured;
  const origin = typeof window === "undefined" ? "" : window.location.origin;
  if (!origin || origin === "null" || !/^https?:\/\//.test(origin)) throw new Error("Native delivery requires an absolute API URL.");
  return origin.replace(/\/$/, "");
}

/** Configures native delivery with the installed token and starts its worker. */
export async function nativeDeliveryBootstrap(token: string, snapshot: AuthSnapshot): Promise<void> {
  assertAuthCurrent(snapshot);
  await invoke("audio_v3_delivery_configure", {
    config: { api_base_url: deliveryBaseUrl(), session_token: token, desktop_version: desktopVersion },
  });
  assertAuthCurrent(snapshot);
  await invoke("audio_v3_delivery_worker_start");
  assertAuthCurrent(snapshot);
}

/** Runs the bootstrap once now (when a token is installed), behind pending credential work. */
export async function runDeliveryBootstrapOnce(): Promise<void> {
  const registration = registerNativeBootstrap(nativeDeliveryBootstrap);
  try {
    await registration.ready;
  } finally {
    registration.dispose();
  }
}

export const nativeRecordingDelivery: RecordingDelivery = {
  async begin({ recordingUuid, sessionUuid, clientInstanceId }: DeliveryBegin) {
    await setDeliveryContext(recordingUuid, sessionUuid, clientInstanceId);
    // A failing bootstrap never affects the recording: the worker delivers it once configured.
    await runDeliveryBootstrapOnce().catch((error: unknown) => {
      if (!isStaleAuthError(error)) console.warn("[audio-v3] native delivery bootstrap failed:", error);
    });
  },
  stopLive() {},
  async finishStop() {},
  async finishCancel() {},
  async discardLocal(recordingUuid: string) {
    await invoke("audio_v3_recorder_discard_recording", { options: { recording_id: recordingUuid } });
  },
};
