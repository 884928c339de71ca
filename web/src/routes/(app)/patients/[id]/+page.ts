import { readAfterApplicationGuard } from "$lib/auth/guards";
import { loadPatientPage } from "$lib/patients/patient-page";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ params, fetch, parent }) => {
  return readAfterApplicationGuard(parent, () => loadPatientPage(params.id, fetch));
};
