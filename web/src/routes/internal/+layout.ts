import { internalGuard } from "$lib/auth/guards";
import type { LayoutLoad } from "./$types";

export const load: LayoutLoad = async ({ url, fetch }) => internalGuard(url, fetch);
