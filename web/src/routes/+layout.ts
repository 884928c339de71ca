import { redirect } from "@sveltejs/kit";
import { versionFloorRequiresUpgrade } from "$lib/updates/policy";
import type { LayoutLoad } from "./$types";

// A single-page client: every page renders in the browser engine, none on a server.
export const ssr = false;
export const prerender = false;
export const trailingSlash = "never";

export const load: LayoutLoad = async ({ url, fetch }) => {
  if (await versionFloorRequiresUpgrade(url.pathname, fetch)) redirect(307, "/desktop-upgrade");
  return {};
};
