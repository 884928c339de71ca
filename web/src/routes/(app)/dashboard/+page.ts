import { readAfterApplicationGuard } from "$lib/auth/guards";
import { loadDashboard } from "$lib/sessions/dashboard";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ fetch, parent, depends }) => {
  depends("app:dashboard");
  return readAfterApplicationGuard(parent, () => loadDashboard(fetch));
};
