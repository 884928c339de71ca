import { loadPatientPage } from "$lib/patients/patient-page";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ params, fetch, parent }) => {
  await parent();
  return loadPatientPage(params.id, fetch);
};
