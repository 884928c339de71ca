// The older session as its page reads it, and the values the page derives from it.

import { m } from "$lib/paraglide/messages";
import { isActiveRecording, isProcessedRecording, type ServiceRecording } from "$lib/older-recording/types";

export interface OlderPerson {
  uuid: string;
  first_name: string;
  last_name: string;
  date_of_birth: string | null;
  recap?: { content: string } | null;
}

export interface OlderSession {
  uuid: string;
  status: "draft" | "validated" | string;
  patient: OlderPerson | null;
  patient_context: {
    validated_session_after_clinical_start: boolean;
    is_first_session: boolean;
    last_session_summary: { concise_summary: string; session_date: string } | null;
  } | null;
  notes: { content: string; updated_at?: string | null } | null;
  summary: { concise_summary: string; detailed_summary: string } | null;
  next_topics: { content: string } | null;
  post_processing: { latest_status: string | null; latest_patient_context_snapshot_at: string | null } | null;
  recordings: ServiceRecording[];
}

const AWAITED = new Set(["waiting_for_transcripts", "queued", "running", "retry_scheduled"]);

export const isValidated = (s: OlderSession) => s.status === "validated";
export const reportPending = (s: OlderSession) => isValidated(s) && s.summary === null;
export function reportAwaited(s: OlderSession): boolean {
  const status = s.post_processing?.latest_status ?? null;
  return reportPending(s) && (status === null || AWAITED.has(status));
}
export const hasActiveRecording = (s: OlderSession) => s.recordings.some((r) => isActiveRecording(r));
export const hasContent = (s: OlderSession) => !!s.notes?.content.trim() || s.recordings.some((r) => isProcessedRecording(r));

export function notesChangedAfterRecord(s: OlderSession): boolean {
  const notes = s.notes?.updated_at ? Date.parse(s.notes.updated_at) : NaN;
  const snapshot = s.post_processing?.latest_patient_context_snapshot_at ? Date.parse(s.post_processing.latest_patient_context_snapshot_at) : NaN;
  return isValidated(s) && Number.isFinite(notes) && Number.isFinite(snapshot) && notes > snapshot;
}

/** Why a draft cannot be added to the record yet, or null. */
export function validationBlock(s: OlderSession, term: string): string | null {
  if (isValidated(s)) return null;
  if (!s.patient) return m.osess_block_no_patient({ term });
  if (hasActiveRecording(s)) return m.osess_block_active();
  if (!hasContent(s)) return m.osess_block_no_content();
  return null;
}

export const TITLE_LIMIT = 28;

/** "Consultation — First Last" (or "Session without patient"), cut to 28 characters. */
export function sessionTitle(s: OlderSession): string {
  const name = s.patient ? `${s.patient.first_name} ${s.patient.last_name}`.trim() : "";
  const full = name ? `${m.osess_consultation()} — ${name}` : m.osess_without_patient();
  return cutText(full, TITLE_LIMIT);
}

/** The first `limit` characters (trimmed) and "…" when longer. */
export function cutText(text: string, limit: number): string {
  const chars = [...text];
  if (chars.length <= limit) return text;
  return `${chars.slice(0, limit).join("").trimEnd()}…`;
}
