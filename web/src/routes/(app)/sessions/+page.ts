import { readAfterApplicationGuard } from "$lib/auth/guards";
import { loadSessionsList } from "$lib/sessions/lists";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ url, fetch, parent }) => {
  return readAfterApplicationGuard(parent, () => loadSessionsList(url, fetch));
};
