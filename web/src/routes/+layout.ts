import { redirect } from "@sveltejs/kit";
import { appConfig } from "$lib/config/app-config";
import { deferredTarget } from "$lib/updates/deferral";
import { versionFloorBelow } from "$lib/updates/policy";
import { DESKTOP_UPGRADE_PATH, desktopUpgrade } from "$lib/updates/upgrade.svelte";
import type { LayoutLoad } from "./$types";

// A single-page client: every page renders in the browser engine, none on a server.
export const ssr = false;
export const prerender = false;
export const trailingSlash = "never";

export const load: LayoutLoad = async ({ url, fetch }) => {
  const policy = await versionFloorBelow(url.pathname, fetch);
  if (policy) {
    // During a capture or a dictation the redirect waits (the root layout promotes it later):
    // the navigation goes on, to the capture's own page when one runs elsewhere.
    if (desktopUpgrade.shouldDeferRedirect()) {
      void desktopUpgrade.requestUpgradeRedirect({
        currentVersion: appConfig.version,
        minSupportedVersion: policy.minSupportedVersion,
        downloadPageUrl: policy.downloadPageUrl,
      });
      const capture = deferredTarget(url.pathname);
      if (capture) redirect(307, capture);
      return {};
    }
    redirect(307, DESKTOP_UPGRADE_PATH);
  }
  return {};
};
