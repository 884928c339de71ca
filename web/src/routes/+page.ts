import { redirect } from "@sveltejs/kit";
import { preloadCode } from "$app/navigation";
import type { PageLoad } from "./$types";

export const load: PageLoad = () => {
  // The redirect is followed once the root layout's load is done (it asks the service for the
  // version floor): the dashboard's code loads meanwhile.
  void preloadCode("/dashboard").catch(() => undefined);
  redirect(307, "/dashboard");
};
