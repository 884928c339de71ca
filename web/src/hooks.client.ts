import { env } from "$env/dynamic/public";
import type { HandleClientError } from "@sveltejs/kit";
import { appConfig } from "$lib/config/app-config";
import { startSessionTokenLoad } from "$lib/auth/session-token";
import { initCrashReporting, reportError } from "$lib/crash/report";
import { isDesktopShell } from "$lib/native/bridge";

export function init(): void {
  // Throws on a half-configured build, which stops the interface at start.
  void initCrashReporting(env, { desktop: isDesktopShell(), version: appConfig.version });
  // Every start asks for the session, and in the shell that needs the stored token: its read
  // from the system's store goes while the pages' code loads, not after it.
  startSessionTokenLoad();
}

export const handleError: HandleClientError = ({ error, status, message }) => {
  if (status !== 404) {
    console.error("[app] unexpected error", error);
    reportError(error);
  }
  return { message };
};
