import { adminEntryRoute } from "$lib/auth/navigation";
import { loadPage } from "$lib/navigation";
import type { PageLoad } from "./$types";

// The usage dashboard is a page of the service's own site: an operator the workspace's guard let
// through is taken to it by the area's entry route.
export const load: PageLoad = async ({ parent }) => {
  await parent();
  loadPage(adminEntryRoute("usage"));
  return new Promise<never>(() => {});
};
