import { appConfig } from "$lib/config/app-config";
import { defaultDownloadPageUrl, fetchVersionPolicy } from "$lib/updates/policy";
import type { PageLoad } from "./$types";

export const load: PageLoad = async ({ fetch }) => {
  const policy = await fetchVersionPolicy(fetch);
  return {
    currentVersion: appConfig.version,
    minSupportedVersion: policy?.minSupportedVersion ?? null,
    downloadPageUrl: policy?.downloadPageUrl ?? defaultDownloadPageUrl(),
  };
};
