// Loading of the sessions and patients lists: the page number comes from the address, and a
// page parameter that is not a positive whole number sends the address back without it.
import { error, redirect } from "@sveltejs/kit";
import { createApiClient } from "$lib/api/client";
import { parsePageParam, withoutPage } from "$lib/layout/pagination";
import { readPaged, replyMessage, type Paged, type PatientListEntry, type SessionListEntry } from "./types";

export const SESSIONS_PAGE_SIZE = 25;
export const PATIENTS_PAGE_SIZE = 12;

/** The page asked for, or a 307 to the same address without `page`. */
export function pageOfAddress(url: URL): number {
  const page = parsePageParam(url.searchParams.get("page"));
  if (page === null) redirect(307, withoutPage(url));
  return page;
}

type Result = { data?: unknown; error?: unknown; response: Response };

function failWith(result: Result | null, fallback: string): never {
  const status = result && result.response.status >= 400 ? result.response.status : 500;
  error(status, (result && replyMessage(result.error)) ?? fallback);
}

export async function loadSessionsList(url: URL, fetch: typeof globalThis.fetch): Promise<{ page: number; sessions: Paged<SessionListEntry> }> {
  const page = pageOfAddress(url);
  const result = await createApiClient({ fetch })
    .GET("/api/v3/sessions/", { params: { query: { page, page_size: SESSIONS_PAGE_SIZE } } })
    .catch(() => null);
  if (!result || result.error !== undefined || result.data === undefined) failWith(result, "Failed to load sessions");
  return { page, sessions: readPaged<SessionListEntry>(result.data) };
}

export async function loadPatientsList(
  url: URL,
  fetch: typeof globalThis.fetch,
): Promise<{ page: number; search: string; patients: Paged<PatientListEntry> }> {
  const page = pageOfAddress(url);
  const search = (url.searchParams.get("search") ?? "").trim();
  const result = await createApiClient({ fetch })
    .GET("/api/patients/", { params: { query: { page, page_size: PATIENTS_PAGE_SIZE, search: search || undefined } } })
    .catch(() => null);
  if (!result || result.error !== undefined || result.data === undefined) failWith(result, "Failed to load patients");
  return { page, search, patients: readPaged<PatientListEntry>(result.data) };
}
