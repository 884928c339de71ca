// Before signing out: the session's end takes the page's right to store anything, and the
// application layout (with its close guards and the capture's Stop) goes with it. So while a
// capture or a dictation runs the user is asked as the window's close asks, and on confirmation
// the work is ended the same way, the capture's last audio delivered to the service while the
// session still holds; then every auto-saving field is stored, and what still cannot be stored
// asks the leave question. Only then may the session end.

import { apiClient } from "$lib/api/client";
import { sessionExpiry } from "$lib/auth/expiry.svelte";
import { authStore } from "$lib/auth/store.svelte";
import { allowNavigationOnce, confirmLeavingUnsavedWork } from "$lib/editor/navigation-guard";
import { isDesktopShell } from "$lib/native/bridge";
import { m } from "$lib/paraglide/messages";
import {
  askCaptureQuit,
  askLeaveDictation,
  endDictation,
  endOlderPathWithinLimit,
  olderPathRunning,
  sessionCaptureRunning,
  stopSessionCaptureWithinLimit,
} from "./guards";
import { dictationProviders, sessionCaptureCloseControl } from "./providers";

/** How often the service is asked whether a stopped capture has arrived whole. */
export const DELIVERY_CHECK_MS = 500;

// The service still expects audio or the stop of a capture in these states.
const OPEN_AT_SERVICE = new Set(["recording", "stopping", "interrupted"]);

async function ask(desktop: () => Promise<boolean>, message: string): Promise<boolean> {
  if (!isDesktopShell()) return window.confirm(message);
  try {
    return await desktop();
  } catch (error) {
    console.error("[sign-out] the question could not be asked:", error);
    return false;
  }
}

/** True once the service holds the whole capture (its audio closed), or no longer knows it. */
async function deliveredWhole(sessionUuid: string, recordingUuid: string): Promise<boolean> {
  try {
    const { data, response } = await apiClient.GET("/api/v3/sessions/{uuid}/", { params: { path: { uuid: sessionUuid } } });
    if (response?.status === 404) return true;
    if (!data || typeof data !== "object") return false;
    const recordings = (data as { recordings?: unknown }).recordings;
    const entry = Array.isArray(recordings)
      ? (recordings.find((r) => r && typeof r === "object" && (r as { uuid?: unknown }).uuid === recordingUuid) as
          | { status?: unknown; audio_completeness?: unknown }
          | undefined)
      : undefined;
    if (!entry) return true;
    return entry.audio_completeness === "complete" || !OPEN_AT_SERVICE.has(String(entry.status));
  } catch (error) {
    console.warn("[sign-out] the capture's delivery could not be checked:", error);
    return false;
  }
}

/** Stops the session capture and waits, inside the close guard's limit, for its delivery. */
async function stopSessionCapture(): Promise<void> {
  const recording = sessionCaptureCloseControl()?.recording?.() ?? null;
  const delivered = await stopSessionCaptureWithinLimit(async (gaveUp) => {
    if (!recording) return;
    while (!gaveUp() && !(await deliveredWhole(recording.sessionUuid, recording.recordingUuid))) {
      await new Promise((resolve) => setTimeout(resolve, DELIVERY_CHECK_MS));
    }
  });
  if (!delivered) console.error("[sign-out] the capture was not delivered whole before the session ended", recording);
}

/**
 * Asks and ends what must not outlive the session; true when the sign-out may go on. False
 * leaves everything as it was, except work the user agreed to end.
 */
export async function prepareSignOut(): Promise<boolean> {
  const capture = sessionCaptureRunning() || olderPathRunning();
  if (capture && !(await ask(askCaptureQuit, m.close_guard_capture_message()))) return false;
  const dictations = dictationProviders().filter((dictation) => dictation.active());
  if (dictations.length > 0 && !(await ask(askLeaveDictation, m.close_guard_dictation_message()))) return false;

  if (sessionCaptureRunning()) await stopSessionCapture();
  if (olderPathRunning()) await endOlderPathWithinLimit();
  for (const dictation of dictations) {
    try {
      await endDictation(dictation);
    } catch (error) {
      console.error("[dictation] ending before sign-out failed", error);
    }
  }
  return confirmLeavingUnsavedWork();
}

/**
 * Signs out once running work and unsaved changes are settled, then opens the sign-in page,
 * whose way was confirmed with them. False when the user chose to stay (still signed in).
 */
export async function signOutWhenReady(): Promise<boolean> {
  if (!(await prepareSignOut())) return false;
  const withdraw = allowNavigationOnce("/auth/login");
  // Requests of the page still on their way are refused once the session has ended: that is no
  // expiry, and the sign-in page opens without saying so.
  sessionExpiry.signingOut = true;
  try {
    await authStore.logoutAndRedirect();
  } catch (error) {
    // Not signed out after all: a refusal means an expiry again.
    if (authStore.user !== null) sessionExpiry.signingOut = false;
    throw error;
  } finally {
    withdraw();
  }
  return true;
}
