// The older recording API as the interface uses it.

import { apiClient, type ApiClient } from "$lib/api/client";
import type { ServiceRecording } from "./types";

export interface HeartbeatReply {
  recording: ServiceRecording;
  should_continue: boolean;
}

export interface SegmentStatus {
  confirmed_segment_indexes: number[];
  confirmed_segment_count: number;
  audio_segments_closed_at: string | null;
  recording_status: string;
}

export interface UploadAddress {
  upload_url: string;
  method: string;
  headers: Record<string, string>;
}

/** An error raised from a service refusal (keeps its code). */
export class ServiceError extends Error {
  readonly code: string;
  constructor(message: string, code = "") {
    super(message);
    this.name = "ServiceError";
    this.code = code;
  }
}

const STOP_TERMINAL = [
  "audio_segment_manifest_closed",
  "recording_already_finalized",
  "recording_not_accepting_segments",
  "not accepting audio segments",
  "not recoverable",
  "recovery window expired",
];
export const UPLOAD_TERMINAL = STOP_TERMINAL.slice(0, 4);

export function isTerminalStopError(message: string): boolean {
  return STOP_TERMINAL.some((m) => message.includes(m));
}
export function isTerminalUploadError(message: string): boolean {
  return UPLOAD_TERMINAL.some((m) => message.includes(m));
}

function refusalText(error: unknown): { message: string; code: string } {
  if (error && typeof error === "object") {
    const e = error as { message?: unknown; code?: unknown };
    const code = typeof e.code === "string" ? e.code : "";
    const message = typeof e.message === "string" && e.message ? e.message : "";
    // Terminal codes are recognised from either field.
    return { message: message && code && !message.includes(code) ? `${message} (${code})` : message || code, code };
  }
  return { message: typeof error === "string" ? error : "", code: "" };
}

function raise(error: unknown, fallback: string): never {
  const { message, code } = refusalText(error);
  throw new ServiceError(message || fallback, code);
}

export interface OlderRecordingApi {
  create(sessionUuid: string, idempotencyKey: string, clientInstanceId: string): Promise<{ data?: ServiceRecording; error?: unknown }>;
  confirm(uuid: string, clientInstanceId: string): Promise<ServiceRecording>;
  heartbeat(uuid: string, clientInstanceId: string): Promise<HeartbeatReply>;
  stopRequest(uuid: string, clientInstanceId: string): Promise<ServiceRecording>;
  stop(uuid: string, clientInstanceId: string, segmentCount: number, captureClosedAt: string): Promise<ServiceRecording>;
  cancel(uuid: string, clientInstanceId: string): Promise<{ data?: ServiceRecording; error?: unknown }>;
  segmentStatus(uuid: string): Promise<SegmentStatus>;
  uploadAddress(uuid: string, body: SegmentBody): Promise<UploadAddress>;
  completeSegment(uuid: string, body: SegmentBody): Promise<void>;
}

export interface SegmentBody {
  client_instance_id: string;
  segment_index: number;
  byte_size: number;
  checksum_sha256: string;
}

export function olderRecordingApi(client: ApiClient = apiClient): OlderRecordingApi {
  const headers = (id: string) => ({ "X-Client-Instance-Id": id });
  return {
    async create(sessionUuid, key, clientInstanceId) {
      const r = await client.POST("/api/sessions/{uuid}/recordings/", {
        params: { path: { uuid: sessionUuid } },
        headers: { "Idempotency-Key": key, ...headers(clientInstanceId) },
      });
      return { data: r.data as ServiceRecording | undefined, error: r.error };
    },
    async confirm(uuid, id) {
      const r = await client.POST("/api/recordings/{uuid}/confirm/", { params: { path: { uuid } }, body: { client_instance_id: id }, headers: headers(id) });
      if (r.error || !r.data) raise(r.error, "Recording confirmation failed.");
      return r.data as ServiceRecording;
    },
    async heartbeat(uuid, id) {
      const r = await client.POST("/api/recordings/{uuid}/heartbeat/", { params: { path: { uuid } }, body: { client_instance_id: id }, headers: headers(id) });
      if (r.error || !r.data) raise(r.error, "Recording heartbeat failed.");
      return r.data as HeartbeatReply;
    },
    async stopRequest(uuid, id) {
      const r = await client.POST("/api/recordings/{uuid}/stop-request/", { params: { path: { uuid } }, body: { client_instance_id: id }, headers: headers(id) });
      if (r.error || !r.data) raise(r.error, "Recording stop request failed.");
      return r.data as ServiceRecording;
    },
    async stop(uuid, id, segmentCount, captureClosedAt) {
      const r = await client.POST("/api/recordings/{uuid}/stop/", {
        params: { path: { uuid } },
        body: { client_instance_id: id, segment_count: segmentCount, capture_closed_at: captureClosedAt },
        headers: headers(id),
      });
      if (r.error || !r.data) raise(r.error, "Recording stop manifest failed.");
      return r.data as ServiceRecording;
    },
    async cancel(uuid, id) {
      const r = await client.POST("/api/recordings/{uuid}/cancel/", { params: { path: { uuid } }, body: { client_instance_id: id }, headers: headers(id) });
      return { data: r.data as ServiceRecording | undefined, error: r.error };
    },
    async segmentStatus(uuid) {
      const r = await client.GET("/api/recordings/{uuid}/segments/status/", { params: { path: { uuid } } });
      if (r.error || !r.data) raise(r.error, "Recording segment status failed.");
      return r.data as SegmentStatus;
    },
    async uploadAddress(uuid, body) {
      const r = await client.POST("/api/recordings/{uuid}/segments/upload-url/", { params: { path: { uuid } }, body });
      if (r.error || !r.data) raise(r.error, "Audio segment upload URL creation failed.");
      return r.data as UploadAddress;
    },
    async completeSegment(uuid, body) {
      const r = await client.POST("/api/recordings/{uuid}/segments/complete/", { params: { path: { uuid } }, body });
      if (r.error) raise(r.error, "Audio segment completion failed.");
    },
  };
}
