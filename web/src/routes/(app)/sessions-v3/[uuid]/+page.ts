import { error } from "@sveltejs/kit";
import { createApiClient } from "$lib/api/client";
import { readSession, SessionReadError } from "$lib/sessions/detail/session-detail-store.svelte";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ params, parent, fetch }) => {
  await parent();
  try {
    return { session: await readSession(createApiClient({ fetch }), params.uuid) };
  } catch (failure) {
    if (failure instanceof SessionReadError) error(failure.status !== null && failure.status >= 400 ? failure.status : 500, failure.message);
    throw failure;
  }
};
