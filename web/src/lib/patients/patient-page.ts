// What the patient file page reads: the patient and its first 10 sessions, at the same time.
import { error } from "@sveltejs/kit";
import { createApiClient } from "$lib/api/client";
import { readPaged, replyMessage, type Paged, type SessionListEntry } from "$lib/sessions/types";
import { STRIP_PAGE_SIZE } from "./past-sessions.svelte";
import { isPatientRecord, type PatientRecord } from "./record";

export interface PatientPageData {
  patient: PatientRecord;
  /** null when the sessions could not be read. */
  sessions: Paged<SessionListEntry> | null;
}

export async function loadPatientPage(uuid: string, fetch: typeof globalThis.fetch): Promise<PatientPageData> {
  const client = createApiClient({ fetch });
  const [patient, sessions] = await Promise.all([
    client.GET("/api/patients/{uuid}/", { params: { path: { uuid } } }).catch(() => null),
    client.GET("/api/v3/sessions/", { params: { query: { patient: uuid, page: 1, page_size: STRIP_PAGE_SIZE } } }).catch(() => null),
  ]);
  if (!patient || patient.error !== undefined || !isPatientRecord(patient.data)) {
    const status = patient && patient.response.status >= 400 ? patient.response.status : 500;
    error(status, (patient && replyMessage(patient.error)) ?? "Failed to load patient");
  }
  const list = sessions && sessions.error === undefined && sessions.data !== undefined ? readPaged<SessionListEntry>(sessions.data) : null;
  return { patient: patient.data, sessions: list };
}
