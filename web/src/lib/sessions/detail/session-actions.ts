// Deleting a session: the service refuses with "conflict" while one of its captures is active.
import { toast } from "svelte-sonner";
import type { ApiClient } from "$lib/api/client";
import { m } from "$lib/paraglide/messages";

export type DeleteOutcome = "deleted" | "conflict" | "failed";

export async function deleteSession(client: Pick<ApiClient, "DELETE">, uuid: string): Promise<DeleteOutcome> {
  let reply;
  try {
    reply = await client.DELETE("/api/v3/sessions/{uuid}/", { params: { path: { uuid } } });
  } catch (error) {
    console.error("[session-v3] delete session failed:", error);
    toast.error(m.session_delete_failed());
    return "failed";
  }
  if (reply.error === undefined && reply.response.ok) {
    toast.success(m.session_deleted());
    return "deleted";
  }
  if ((reply.error as { code?: unknown } | undefined)?.code === "conflict") {
    toast.error(m.session_delete_conflict());
    return "conflict";
  }
  toast.error(m.session_delete_failed());
  return "failed";
}
