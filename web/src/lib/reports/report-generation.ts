// Asking the service to prepare a session's report, and saving one field of the report.
import { toast } from "svelte-sonner";
import type { ApiClient } from "$lib/api/client";
import { m } from "$lib/paraglide/messages";
import type { SessionDetailStore } from "$lib/sessions/detail/session-detail-store.svelte";
import { isSessionRecord, type ReportFieldKey, type SessionReport } from "$lib/sessions/detail/session";

export const REPORT_GENERATE_TOAST_ID = "report-generate";

export type GenerateOutcome = "started" | "up-to-date" | "refused" | "offline";

/**
 * POST generate-report: a session in the reply is adopted and polled; 409 means the report is
 * already up to date (an info toast and a silent refresh); other refusals and no reply at all
 * get their error toasts. Every toast of it replaces the previous one.
 */
export async function generateReport(client: Pick<ApiClient, "POST">, store: SessionDetailStore): Promise<GenerateOutcome> {
  const uuid = store.current.uuid;
  let reply;
  try {
    reply = await client.POST("/api/v3/sessions/{uuid}/generate-report/", { params: { path: { uuid } } });
  } catch (error) {
    console.error("[session-v3] generate report failed:", error);
    toast.error(m.report_generate_offline(), { id: REPORT_GENERATE_TOAST_ID });
    return "offline";
  }
  if (reply.error === undefined && isSessionRecord(reply.data)) {
    store.adopt(reply.data);
    store.startPolling();
    return "started";
  }
  if (reply.response.status === 409) {
    toast.info(m.report_generate_up_to_date(), { id: REPORT_GENERATE_TOAST_ID });
    void store.refresh();
    return "up-to-date";
  }
  console.error("[session-v3] generate report refused:", reply.response.status);
  toast.error(m.report_generate_refused(), { id: REPORT_GENERATE_TOAST_ID });
  return "refused";
}

/** PATCH one report field (exactly one key); the returned report replaces the session's. */
export async function saveReportField(
  client: Pick<ApiClient, "PATCH">,
  store: SessionDetailStore,
  key: ReportFieldKey,
  text: string,
): Promise<{ error?: unknown }> {
  const uuid = store.current.uuid;
  const reply = await client.PATCH("/api/v3/sessions/{uuid}/report/", {
    params: { path: { uuid } },
    body: { [key]: text },
  });
  if (reply.error !== undefined) return { error: reply.error };
  const report = reply.data as SessionReport | undefined;
  if (report && typeof report === "object") store.updateReport(report);
  return {};
}
