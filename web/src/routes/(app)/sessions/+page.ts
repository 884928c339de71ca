import { loadSessionsList } from "$lib/sessions/lists";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ url, fetch, parent }) => {
  await parent();
  return loadSessionsList(url, fetch);
};
