// What the dashboard reads: the figures and the 5 most recent sessions, at the same time.
import { error } from "@sveltejs/kit";
import { createApiClient } from "$lib/api/client";
import { m } from "$lib/paraglide/messages";
import { readPaged, replyMessage, type SessionListEntry } from "./types";

export interface DashboardSummary {
  patient_count: number;
  sessions_total_count: number;
  capture_duration_total_ms: number;
  sessions_this_week_count: number;
  capture_duration_this_week_ms: number;
}

export interface DashboardData {
  summary: DashboardSummary;
  /** null when the recent sessions could not be read. */
  recentSessions: SessionListEntry[] | null;
}

const number = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function readSummary(data: unknown): DashboardSummary {
  const d = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
  return {
    patient_count: number(d.patient_count),
    sessions_total_count: number(d.sessions_total_count),
    capture_duration_total_ms: number(d.capture_duration_total_ms),
    sessions_this_week_count: number(d.sessions_this_week_count),
    capture_duration_this_week_ms: number(d.capture_duration_this_week_ms),
  };
}

export async function loadDashboard(fetch: typeof globalThis.fetch): Promise<DashboardData> {
  const client = createApiClient({ fetch });
  const [summary, recent] = await Promise.all([
    client.GET("/api/v3/sessions/dashboard-summary/").catch(() => null),
    client.GET("/api/v3/sessions/", { params: { query: { page_size: 5 } } }).catch(() => null),
  ]);
  if (summary === null) error(503, m.dashboard_figures_failed());
  if (summary.error !== undefined || summary.data === undefined) {
    error(summary.response.status >= 400 ? summary.response.status : 500, replyMessage(summary.error) ?? m.dashboard_figures_failed());
  }
  const recentSessions = recent && recent.error === undefined && recent.data !== undefined ? readPaged<SessionListEntry>(recent.data).results : null;
  return { summary: readSummary(summary.data), recentSessions };
}
