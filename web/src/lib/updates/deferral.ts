// What holds an upgrade redirect back: a capture of either recording path under way, or a
// dictation. Neither may be cut off by the page going to "/desktop-upgrade"; the redirect waits
// and is promoted once both are over.

import { anyCaptureActive, sessionCaptureState } from "$lib/capture/activity";
import { dictationGuardSource } from "$lib/dictation/activity";

export function upgradeDeferred(): boolean {
  return anyCaptureActive() || dictationGuardSource()?.active === true;
}

function trimPath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

/** The page of the running session capture ("/sessions-v3/{uuid}"), or null. */
export function capturePagePath(): string | null {
  const capture = sessionCaptureState();
  return capture.phase !== "idle" && capture.sessionUuid ? `/sessions-v3/${capture.sessionUuid}` : null;
}

/** Where a navigation to `pathname` goes while an upgrade waits: the capture's page, or on. */
export function deferredTarget(pathname: string): string | null {
  const capture = capturePagePath();
  return capture && trimPath(pathname) !== capture ? capture : null;
}
