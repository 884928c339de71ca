import { signInGuard } from "$lib/auth/guards";
import type { LayoutLoad } from "./$types";

export const load: LayoutLoad = async ({ url, fetch }) => {
  await signInGuard(url, fetch);
  return {};
};
