import { applicationGuard } from "$lib/auth/guards";
import type { LayoutLoad } from "./$types";

export const load: LayoutLoad = async ({ url, fetch, depends }) => {
  depends("app:notices");
  return applicationGuard(url, fetch);
};
