import { readAfterApplicationGuard } from "$lib/auth/guards";
import { PATIENTS_LIST_DEPENDENCY } from "$lib/patients/search-address";
import { loadPatientsList } from "$lib/sessions/lists";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ url, fetch, parent, depends }) => {
  depends(PATIENTS_LIST_DEPENDENCY);
  return readAfterApplicationGuard(parent, () => loadPatientsList(url, fetch));
};
