import { env } from "$env/dynamic/public";
import type { HandleClientError } from "@sveltejs/kit";
import { appConfig } from "$lib/config/app-config";
import { initCrashReporting, reportError } from "$lib/crash/report";
import { isDesktopShell } from "$lib/native/bridge";

export function init(): void {
  // Throws on a half-configured build, which stops the interface at start.
  void initCrashReporting(env, { desktop: isDesktopShell(), version: appConfig.version });
}

export const handleError: HandleClientError = ({ error, status, message }) => {
  if (status !== 404) {
    console.error("[app] unexpected error", error);
    reportError(error);
  }
  return { message };
};
