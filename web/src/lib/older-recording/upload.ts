// Upload of one local segment: address, object-store PUT, completion, then local deletion.

import type { LocalStore } from "./local-store";
import { isTerminalUploadError, type OlderRecordingApi, type SegmentBody } from "./service";
import { errorMessage, type StoredAudioSegment } from "./types";

export const UPLOAD_ATTEMPTS = 4;
export const UPLOAD_RETRY_DELAYS_MS = [300, 600, 1_200] as const;

export interface UploadDeps {
  api: OlderRecordingApi;
  store: LocalStore;
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
}

const defaultSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function uploadSegment(deps: UploadDeps, segment: StoredAudioSegment, clientInstanceId: string): Promise<void> {
  const body: SegmentBody = {
    client_instance_id: clientInstanceId,
    segment_index: segment.segment_index,
    byte_size: segment.byte_size,
    checksum_sha256: segment.checksum_sha256,
  };
  const address = await deps.api.uploadAddress(segment.recordingUuid, body);
  const put = await (deps.fetch ?? globalThis.fetch)(address.upload_url, {
    method: address.method || "PUT",
    headers: address.headers ?? {},
    body: segment.bytes.slice().buffer,
  });
  if (!put.ok) throw new Error(`Audio segment S3 upload failed with ${put.status}.`);
  await deps.api.completeSegment(segment.recordingUuid, body);
  await deps.store.deleteSegment(segment.id);
}

/** At most four attempts (300, 600, 1,200 ms apart); a terminal refusal ends them at once. */
export async function uploadSegmentWithRetries(deps: UploadDeps, segment: StoredAudioSegment, clientInstanceId: string): Promise<void> {
  const sleep = deps.sleep ?? defaultSleep;
  let last: unknown = null;
  for (let attempt = 0; attempt < UPLOAD_ATTEMPTS; attempt++) {
    try {
      await uploadSegment(deps, segment, clientInstanceId);
      return;
    } catch (error) {
      last = error;
      if (isTerminalUploadError(errorMessage(error))) throw error;
      if (attempt < UPLOAD_RETRY_DELAYS_MS.length) await sleep(UPLOAD_RETRY_DELAYS_MS[attempt]);
    }
  }
  throw last instanceof Error ? last : new Error("Audio segment upload failed.");
}
