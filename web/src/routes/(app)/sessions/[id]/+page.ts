import { error } from "@sveltejs/kit";
import { apiClient } from "$lib/api/client";
import type { OlderSession } from "$lib/older-session/session";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ params, parent, depends }) => {
  depends("app:session-detail");
  await parent();
  const r = await apiClient.GET("/api/sessions/{uuid}/", { params: { path: { uuid: params.id } } });
  if (r.error || !r.data) {
    const message = (r.error as { message?: string } | undefined)?.message;
    error(r.response.status >= 400 ? r.response.status : 500, { message: message || "Failed to load session" });
  }
  return { session: r.data as OlderSession };
};
