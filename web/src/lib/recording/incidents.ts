// Incidents of a recording, told to the service; never awaited by the recording, never retried.

import { apiClient } from "$lib/api/client";
import { isDesktopShell } from "$lib/native/bridge";

export interface RecordingIncident {
  source: "tauri" | "browser";
  code: string;
  occurred_at: string;
  details: Record<string, string>;
}

export function incidentSource(): "tauri" | "browser" {
  return isDesktopShell() ? "tauri" : "browser";
}

/** The incident code of a loss reason on this platform. */
export function lossIncidentCode(reason: string): string {
  const shell = isDesktopShell();
  if (reason === "RecordingInvalidated") return shell ? "tauri_server_invalidated_recording" : "recording_invalidated_by_server";
  if (reason === "BrowserPersistenceFailed") return "browser_persistence_failed";
  return shell ? "tauri_capture_lost" : "capture_lost";
}

export function postRecordingIncident(recordingUuid: string, code: string, details: Record<string, string> = {}): void {
  const body: RecordingIncident = { source: incidentSource(), code, occurred_at: new Date().toISOString(), details };
  void apiClient
    .POST("/api/v3/recordings/{uuid}/incidents/", { params: { path: { uuid: recordingUuid } }, body })
    .then(({ error }) => {
      if (error !== undefined) console.warn("[audio-v3] recording incident rejected:", error);
    })
    .catch((error: unknown) => console.warn("[audio-v3] recording incident report failed:", error));
}
