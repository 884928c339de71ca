// The patient record as the file page and the sheet read it.

export interface FollowUpItem {
  uuid: string;
  kind: string;
  title: string;
  description?: string | null;
  lifecycle_status?: string | null;
  progress_state?: string | null;
  latest_observation?: { content?: string | null } | null;
}

export interface PatientRecord {
  uuid: string;
  first_name: string;
  last_name: string;
  date_of_birth: string | null;
  sex: string | null;
  email: string | null;
  phone_number: string | null;
  city: string | null;
  address: string | null;
  misc: string | null;
  summary: { current_situation?: string; recent_evolution?: string; next_steps?: string } | null;
  follow_up_items: FollowUpItem[];
  manual_notes: string;
  record_update_status: string;
  is_demo?: boolean;
}

export function isPatientRecord(value: unknown): value is PatientRecord {
  return !!value && typeof value === "object" && typeof (value as { uuid?: unknown }).uuid === "string";
}

export type StatusKind = "up_to_date" | "waiting_for_report" | "updating" | "interrupted";

export function statusKind(status: unknown): StatusKind {
  return status === "up_to_date" || status === "waiting_for_report" || status === "updating" ? status : "interrupted";
}

export type ItemState = "paused" | "completed" | "improving" | "stable" | "needs_consolidation" | "worsening" | "in_progress";

export function itemState(item: Pick<FollowUpItem, "lifecycle_status" | "progress_state">): ItemState {
  if (item.lifecycle_status === "paused") return "paused";
  if (item.lifecycle_status === "completed") return "completed";
  switch (item.progress_state) {
    case "improving":
    case "stable":
    case "needs_consolidation":
    case "worsening":
      return item.progress_state;
    default:
      return "in_progress";
  }
}

export const blank = (text: unknown) => typeof text !== "string" || text.trim() === "";
