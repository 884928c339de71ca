import { signedInGuard } from "$lib/auth/guards";
import type { LayoutLoad } from "./$types";

export const load: LayoutLoad = async ({ url }) => {
  await signedInGuard(url);
  return {};
};
