// One session as the service answers it, and what the workspace derives from it: whether the
// service is still working on it (and so how often to read it again), the report block's hint,
// the generate button's wording and the breadcrumb's cut title.

export type ReportStatus = "none" | "processing" | "awaiting_transcription" | "ready" | "failed";

export interface SessionPatient {
  uuid: string;
  first_name: string;
  last_name: string;
}

export interface SessionReport {
  concise_summary: string;
  detailed_summary: string;
  next_session_topics: string;
  concise_summary_is_custom: boolean;
  detailed_summary_is_custom: boolean;
  next_session_topics_is_custom: boolean;
}

export type ReportFieldKey = "concise_summary" | "detailed_summary" | "next_session_topics";
export const REPORT_FIELD_KEYS: readonly ReportFieldKey[] = ["concise_summary", "detailed_summary", "next_session_topics"];

export interface SessionRecording {
  uuid: string;
  status: string;
  [key: string]: unknown;
}

export interface SessionRecord {
  uuid: string;
  title: string;
  title_source?: string;
  patient: SessionPatient | null;
  notes: { content: string } | null;
  report: SessionReport | null;
  report_status: ReportStatus | string;
  can_generate_report: boolean;
  report_inputs_changed: boolean;
  report_auto_generation_delay_seconds: number;
  recordings: SessionRecording[];
  is_demo: boolean;
  [key: string]: unknown;
}

/** The fast pace, while the service is expected to change the session soon. */
export const FAST_POLL_MS = 1_500;
/** The slow pace, while only an automatic report may still come. */
export const SLOW_POLL_MS = 15_000;
/** Focus and visibility refresh at most this often. */
export const FOCUS_REFRESH_MIN_INTERVAL_MS = 30_000;

const CAPTURE_PENDING = new Set(["recording", "stopping", "finalizing", "interrupted"]);

export function reportInProgress(session: SessionRecord): boolean {
  return session.report_status === "processing" || session.report_status === "awaiting_transcription";
}

export function capturePending(session: SessionRecord): boolean {
  return (session.recordings ?? []).some((recording) => CAPTURE_PENDING.has(recording.status));
}

function mayAutoGenerate(session: SessionRecord): boolean {
  return session.report_status === "none" && session.can_generate_report === true;
}

/** Something on the service side may still change the session by itself. */
export function worthPolling(session: SessionRecord): boolean {
  return capturePending(session) || reportInProgress(session) || mayAutoGenerate(session);
}

/** How often to read the session again, or null for not at all. */
export function pollInterval(session: SessionRecord, fastMs = FAST_POLL_MS): number | null {
  if (capturePending(session) || reportInProgress(session)) return fastMs;
  if (mayAutoGenerate(session)) return SLOW_POLL_MS;
  return null;
}

export type ReportHint = "auto-generation" | "add-content" | "in-progress" | "up-to-date" | "nothing-usable";

/** The help text beside the generate button, or null for no help popover. */
export function reportHint(session: SessionRecord): ReportHint | null {
  if (session.can_generate_report) return session.report_status === "none" ? "auto-generation" : null;
  if (reportInProgress(session)) return "in-progress";
  switch (session.report_status) {
    case "none":
      return "add-content";
    case "ready":
      return "up-to-date";
    case "failed":
      return "nothing-usable";
    default:
      return null;
  }
}

/** The automatic delay in whole minutes, never below 1. */
export function autoGenerationMinutes(delaySeconds: number): number {
  const minutes = Math.round((Number.isFinite(delaySeconds) ? delaySeconds : 0) / 60);
  return Math.max(1, minutes);
}

export type GenerateAction = "retry" | "regenerate" | "generate";

export function generateAction(session: SessionRecord): GenerateAction {
  if (session.report_status === "failed") return "retry";
  return session.report ? "regenerate" : "generate";
}

/** One of the report's fields was edited by hand. */
export function reportHasCustomFields(report: SessionReport | null): boolean {
  return !!report && REPORT_FIELD_KEYS.some((key) => report[`${key}_is_custom`] === true);
}

export const BREADCRUMB_TITLE_LENGTH = 28;

/** The title as the breadcrumbs show it: at most 28 characters, then "…". */
export function breadcrumbTitle(title: string): string {
  const characters = [...title];
  if (characters.length <= BREADCRUMB_TITLE_LENGTH) return title;
  return `${characters.slice(0, BREADCRUMB_TITLE_LENGTH).join("").trimEnd()}…`;
}

export function patientInitials(patient: SessionPatient): string {
  const first = [...(patient.first_name ?? "").trim()][0] ?? "";
  const last = [...(patient.last_name ?? "").trim()][0] ?? "";
  return `${first}${last}`.toUpperCase();
}

/** A reply that reads as a session record. */
export function isSessionRecord(value: unknown): value is SessionRecord {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as SessionRecord).uuid === "string" &&
    typeof (value as SessionRecord).report_status === "string"
  );
}
