import { error } from "@sveltejs/kit";
import { createApiClient } from "$lib/api/client";
import { readAfterApplicationGuard } from "$lib/auth/guards";
import { lastSessionRead, readSession, SessionReadError } from "$lib/sessions/detail/session-detail-store.svelte";
import { capturePagePath } from "$lib/updates/deferral";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ params, parent, fetch }) => {
  try {
    const session = await readAfterApplicationGuard(parent, () => readSession(createApiClient({ fetch }), params.uuid));
    return { session };
  } catch (failure) {
    if (failure instanceof SessionReadError) {
      // The service retired this version (426) while this session is being captured: the upgrade
      // waits for the capture's end, so the page that ends it opens with the session as last read.
      const last = lastSessionRead(params.uuid);
      if (failure.status === 426 && last && capturePagePath() === `/sessions-v3/${params.uuid}`) return { session: last };
      error(failure.status !== null && failure.status >= 400 ? failure.status : 500, failure.message);
    }
    throw failure;
  }
};
