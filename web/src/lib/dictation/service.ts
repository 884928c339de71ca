// The service's two dictation calls: create a short-lived dictation for a session, and abandon it.
import { apiClient, type ApiClient } from "$lib/api/client";
import { isDesktopShell } from "$lib/native/bridge";
import type { DictationMode } from "./modes";

/** What the service grants for one dictation. */
export interface DictationAuthorization {
  dictation_id: string;
  ws_path: string;
  token: string;
  mode: DictationMode;
  max_duration_seconds: number;
  result_timeout_seconds?: number;
}

/** A failure that carries the code the controller records. */
export class DictationError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "DictationError";
  }
}

type Client = Pick<ApiClient, "POST">;

function errorCode(error: unknown): string | null {
  if (error && typeof error === "object" && typeof (error as { code?: unknown }).code === "string") {
    const code = (error as { code: string }).code;
    return code === "" ? null : code;
  }
  return null;
}

export async function createDictation(sessionUuid: string, mode: DictationMode, client: Client = apiClient): Promise<DictationAuthorization> {
  const { data, error } = await client.POST("/api/v3/sessions/{session_uuid}/dictations/", {
    params: { path: { session_uuid: sessionUuid } },
    body: { mode, platform: isDesktopShell() ? "tauri" : "web" },
  });
  if (!data) throw new DictationError(errorCode(error) ?? "authorization_failed");
  return data as DictationAuthorization;
}

/** Sends the abandon call; the caller never waits for it and its failures only log. */
export function abandonDictation(sessionUuid: string, dictationId: string, client: Client = apiClient): Promise<void> {
  return client
    .POST("/api/v3/sessions/{session_uuid}/dictations/{dictation_id}/abandon/", {
      params: { path: { session_uuid: sessionUuid, dictation_id: dictationId } },
    })
    .then(
      ({ error, response }) => {
        if (error !== undefined || !response.ok) {
          console.warn("[dictation] abandon rejected", { code: errorCode(error), dictation_id: dictationId });
        }
      },
      () => {
        console.warn("[dictation] abandon unavailable", { dictation_id: dictationId });
      },
    );
}
