import { applicationGuard } from "$lib/auth/guards";
import type { LayoutLoad } from "./$types";

export const load: LayoutLoad = async ({ url, fetch, depends }) => {
  depends("app:notices");
  // The account as last read: its language decides the texts the service writes for it.
  depends("app:account");
  return applicationGuard(url, fetch);
};
