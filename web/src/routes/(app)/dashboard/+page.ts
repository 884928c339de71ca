import { loadDashboard } from "$lib/sessions/dashboard";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ fetch, parent, depends }) => {
  await parent();
  depends("app:dashboard");
  return loadDashboard(fetch);
};
