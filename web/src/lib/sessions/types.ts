// What the lists read of sessions and patients.

export interface SessionPatientRef {
  uuid: string;
  first_name: string;
  last_name: string;
}

export interface SessionListEntry {
  uuid: string;
  title: string;
  title_source?: string;
  created_at: string;
  patient: SessionPatientRef | null;
  report_status?: string;
  is_demo?: boolean;
}

export interface PatientListEntry {
  uuid: string;
  first_name: string;
  last_name: string;
  date_of_birth: string | null;
  last_session_at: string | null;
  is_demo?: boolean;
}

export interface Paged<T> {
  results: T[];
  count: number;
  next: string | null;
}

/** A paged reply as the lists use it; anything else is an empty page. */
export function readPaged<T>(data: unknown): Paged<T> {
  const d = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
  return {
    results: Array.isArray(d.results) ? (d.results as T[]) : [],
    count: typeof d.count === "number" ? d.count : 0,
    next: typeof d.next === "string" ? d.next : null,
  };
}

/** The `message` of a refusal body, if it has one. */
export function replyMessage(error: unknown): string | undefined {
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    const text = (error as { message: string }).message.trim();
    return text || undefined;
  }
  return undefined;
}
