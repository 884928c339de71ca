// The close guards of window `main`. Closing the window ends the program, so while a capture or a
// dictation runs its guard holds the close request, asks, and on confirmation ends the work in
// order before it destroys the window itself. Every guard receives every request and decides alone
// (the shell adapter destroys the window when none holds it). In a plain browser, and for a page
// reload in the shell, the same conditions hold the page's unloading instead.

import { apiBaseOrigin, csrfToken, desktopVersion } from "$lib/api/origins";
import { currentSessionToken } from "$lib/auth/session-token";
import { isDesktopShell } from "$lib/native/bridge";
import { DesktopShellAdapter, type CloseRequestedEvent } from "$lib/native/shell";
import { flushUnsavedWork, hasUnsavedWork } from "$lib/editor/navigation-guard";
import { m } from "$lib/paraglide/messages";
import {
  addDictationProvider,
  dictationProviders,
  olderPathCloseProvider,
  sessionCaptureCloseControl,
  sessionCapturePhase,
  type DictationCloseProvider,
  type OlderPathPhase,
} from "./providers";

export const OLDER_PATH_END_WAIT_MS = 4_000;
export const SESSION_CAPTURE_STOP_WAIT_MS = 15_000;
export const DICTATION_NOTES_FLUSH_WAIT_MS = 10_000;
/** How long a close waits for the text fields' saves before it counts them as failed. */
export const UNSAVED_FIELDS_FLUSH_WAIT_MS = 10_000;
const PHASE_POLL_MS = 100;

// A stop or a cancel that is under way is work that a close must not cut short: the guard holds
// through every phase of a running capture, not only while it records.
const SESSION_CAPTURE_HOLDING = new Set(["starting", "recording", "stopping", "cancelling"]);
const OLDER_PATH_HOLDING = new Set<OlderPathPhase>(["starting", "recording", "stopping", "canceling"]);

type Limited<T> = { done: true; value: T } | { done: false; error?: unknown; timedOut: boolean };

/** Waits for `work` at most `ms`; never rejects. */
function withinLimit<T>(work: Promise<T>, ms: number): Promise<Limited<T>> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ done: false, timedOut: true }), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve({ done: true, value });
      },
      (error) => {
        clearTimeout(timer);
        resolve({ done: false, error, timedOut: false });
      },
    );
  });
}

export function askCaptureQuit(): Promise<boolean> {
  return DesktopShellAdapter.ask(m.close_guard_capture_message(), {
    title: m.close_guard_capture_title(),
    kind: "warning",
    okLabel: m.close_guard_capture_quit(),
    cancelLabel: m.close_guard_capture_keep(),
  });
}

// One store of every text field at a time, and one question about what could not be stored: the
// fields' own guard and a guard that closes after its shutdown share them.
let fieldsFlush: Promise<boolean> | null = null;
let leaveQuestion: Promise<boolean> | null = null;

function flushFieldsWithinLimit(): Promise<boolean> {
  fieldsFlush ??= withinLimit(flushUnsavedWork(), UNSAVED_FIELDS_FLUSH_WAIT_MS)
    .then((result) => {
      if (!result.done && result.timedOut) console.warn("[close-guard] the text fields were not stored in time");
      return result.done && result.value;
    })
    .finally(() => {
      fieldsFlush = null;
    });
  return fieldsFlush;
}

function askLeaveUnsaved(): Promise<boolean> {
  leaveQuestion ??= DesktopShellAdapter.ask(m.unsaved_message(), {
    title: m.unsaved_title(),
    kind: "warning",
    okLabel: m.unsaved_leave(),
    cancelLabel: m.unsaved_keep_editing(),
  }).finally(() => {
    leaveQuestion = null;
  });
  return leaveQuestion;
}

/**
 * Before window `main` goes: every text field stores what was typed; only when a save fails (or
 * does not end in time) the user is asked, as when leaving the page. True when the window may go.
 */
export async function textFieldsSettledBeforeClose(): Promise<boolean> {
  if (!hasUnsavedWork()) return true;
  if (await flushFieldsWithinLimit()) return true;
  return askLeaveUnsaved();
}

/**
 * The guard of the text fields (notes, report fields, a patient's notes): holds a close request
 * while one of them has text the service does not have yet, stores them all and closes; asks
 * first only when a save failed. Another guard that holds the same request closes the window
 * itself, after the same settling. A request while one is handled is held without a question.
 */
export function createTextFieldsGuard(): { onCloseRequested(event: CloseRequestedEvent): Promise<void> } {
  let handling = false;
  return {
    async onCloseRequested(event) {
      if (handling) {
        event.preventDefault();
        return;
      }
      if (!hasUnsavedWork()) return;
      event.preventDefault();
      handling = true;
      try {
        const stored = await flushFieldsWithinLimit();
        if (event.heldElsewhere === true) return;
        if (!stored && !(await askLeaveUnsaved())) return;
        await DesktopShellAdapter.destroyWindow();
      } catch (error) {
        console.error("[close-guard] closing with unsaved text failed:", error);
      } finally {
        handling = false;
      }
    },
  };
}

/**
 * The best-effort cancel notice of an older-path recording: sent with the keep-alive flag so that
 * it outlives the page, never awaited.
 */
export function sendRecordingCancelNotice(recordingUuid: string, clientInstanceId: string): void {
  const desktop = isDesktopShell();
  const headers: Record<string, string> = { Accept: "application/json", "Content-Type": "application/json" };
  if (desktop) {
    // Every shell request names the program's version; the service refuses one without it.
    headers["X-Desktop-Version"] = desktopVersion;
    const token = currentSessionToken();
    if (token) headers["X-Session-Token"] = token;
  } else {
    headers["X-CSRFToken"] = csrfToken();
  }
  try {
    fetch(`${apiBaseOrigin()}/api/recordings/${encodeURIComponent(recordingUuid)}/cancel/`, {
      method: "POST",
      headers,
      credentials: desktop ? "omit" : "include",
      keepalive: true,
      body: JSON.stringify({ client_instance_id: clientInstanceId }),
    }).catch((error) => console.error("Best-effort recording shutdown failed:", error));
  } catch (error) {
    console.error("Best-effort recording shutdown failed:", error);
  }
}

export interface CaptureCloseGuard {
  /** The guard holds a close request now. */
  holds(): boolean;
  /** A confirmed close of this guard is under way. */
  closing(): boolean;
  onCloseRequested(event: CloseRequestedEvent): Promise<void>;
}

/** A session capture is starting, recording or being ended. */
export function sessionCaptureRunning(): boolean {
  return SESSION_CAPTURE_HOLDING.has(sessionCapturePhase());
}

/**
 * The capture's stop (joined when a stop or cancel already runs), then its end: whichever comes
 * first of that and the limit. `after` runs once the capture has ended, inside the same limit.
 * The native recorder finishes a stop it has begun even when the window goes before it is done.
 */
export async function stopSessionCaptureWithinLimit(after?: (gaveUp: () => boolean) => Promise<void>): Promise<boolean> {
  let gaveUp = false;
  const ended = (async () => {
    const control = sessionCaptureCloseControl();
    if (control) {
      try {
        await control.stop();
      } catch (error) {
        console.error("[close-guard] the session capture's stop failed:", error);
      }
    }
    while (!gaveUp && sessionCaptureRunning()) await new Promise((resolve) => setTimeout(resolve, PHASE_POLL_MS));
    if (!gaveUp && after) await after(() => gaveUp);
  })();
  const result = await withinLimit(ended, SESSION_CAPTURE_STOP_WAIT_MS);
  gaveUp = true;
  if (!result.done) console.error("[close-guard] the session capture had not ended in time", { phase: sessionCapturePhase() });
  return result.done;
}

/** The guard of the session capture. */
export function createSessionCaptureGuard(): CaptureCloseGuard {
  let closeUnderWay = false;
  const running = sessionCaptureRunning;
  const stopWithinLimit = () => stopSessionCaptureWithinLimit();

  return {
    holds: () => !closeUnderWay && running(),
    closing: () => closeUnderWay,
    async onCloseRequested(event) {
      if (closeUnderWay || !running()) return;
      event.preventDefault();
      let quit: boolean;
      try {
        quit = await askCaptureQuit();
      } catch (error) {
        console.error("[close-guard] the capture question could not be asked:", error);
        return;
      }
      if (!quit || closeUnderWay) return;
      closeUnderWay = true;
      try {
        await stopWithinLimit();
        if (!(await textFieldsSettledBeforeClose())) {
          closeUnderWay = false;
          return;
        }
        await DesktopShellAdapter.destroyWindow();
      } catch (error) {
        console.error("[close-guard] closing during the session capture failed:", error);
        closeUnderWay = false;
      }
    },
  };
}

function olderPathHolds(): boolean {
  const provider = olderPathCloseProvider();
  return provider !== null && OLDER_PATH_HOLDING.has(provider.phase());
}

function olderPathNoticeDue(): { uuid: string; clientInstanceId: string } | null {
  const provider = olderPathCloseProvider();
  if (!provider) return null;
  const phase = provider.phase();
  const uuid = provider.recordingUuid();
  if ((phase !== "starting" && phase !== "canceling") || !uuid) return null;
  return { uuid, clientInstanceId: provider.clientInstanceId() };
}

/** A recording of the older path is starting, recording or being ended. */
export function olderPathRunning(): boolean {
  return olderPathHolds();
}

/**
 * Ends a recording of the older path as a confirmed close does: cancelled while it starts or is
 * cancelled, stopped otherwise, waiting at most the limit; then the cancel notice when it is due.
 */
export async function endOlderPathWithinLimit(): Promise<void> {
  const provider = olderPathCloseProvider();
  if (!provider) return;
  const phase = provider.phase();
  const ending =
    phase === "starting" || phase === "canceling" ? provider.cancel() : phase === "recording" || phase === "stopping" ? provider.stop() : null;
  if (ending) {
    const result = await withinLimit(ending, OLDER_PATH_END_WAIT_MS);
    if (!result.done) {
      console.error("[close-guard] the older recording did not end before closing:", {
        phase,
        timedOut: result.timedOut,
        error: result.error,
      });
    } else if (!result.value?.ok) {
      console.error("[close-guard] the older recording did not end before closing:", result.value);
    }
  }
  const notice = olderPathNoticeDue();
  if (notice) sendRecordingCancelNotice(notice.uuid, notice.clientInstanceId);
}

/** The guard of the older recording path. */
export function createOlderPathGuard(): CaptureCloseGuard {
  let closeUnderWay = false;
  return {
    holds: () => !closeUnderWay && olderPathHolds(),
    closing: () => closeUnderWay,
    async onCloseRequested(event) {
      if (closeUnderWay || !olderPathHolds()) return;
      event.preventDefault();
      let quit: boolean;
      try {
        quit = await askCaptureQuit();
      } catch (error) {
        console.error("[close-guard] the capture question could not be asked:", error);
        return;
      }
      if (!quit || closeUnderWay) return;
      closeUnderWay = true;
      try {
        await endOlderPathWithinLimit();
        if (!(await textFieldsSettledBeforeClose())) {
          closeUnderWay = false;
          return;
        }
        await DesktopShellAdapter.destroyWindow();
      } catch (error) {
        console.error("[close-guard] closing during the older recording failed:", error);
        closeUnderWay = false;
      }
    },
  };
}

/** Asks whether to leave a running dictation (its result is then discarded). */
export function askLeaveDictation(): Promise<boolean> {
  return DesktopShellAdapter.ask(m.close_guard_dictation_message(), {
    title: m.close_guard_dictation_title(),
    kind: "warning",
    okLabel: m.close_guard_dictation_leave(),
    cancelLabel: m.close_guard_dictation_stay(),
  });
}

/**
 * Ends a dictation as a confirmed close does: cancelled, the notes saved (waiting at most the
 * limit), the native flag cleared. Throws when a step fails.
 */
export async function endDictation(provider: DictationCloseProvider): Promise<void> {
  await provider.cancel();
  const flushed = await withinLimit(provider.flushNotes(), DICTATION_NOTES_FLUSH_WAIT_MS);
  if (!flushed.done && flushed.timedOut) console.warn("[dictation] notes close flush timed out");
  else if (!flushed.done) throw flushed.error;
  try {
    await provider.setNativeActive(false);
  } catch {
    // The panel logs its own failed calls; the close goes on.
  }
}

/**
 * The dictation guard, mounted with the dictation panel: holds while a dictation operation exists
 * and while one of its close requests is handled (a request meanwhile is held without a second
 * question). Resolves with the function that removes it.
 */
export async function mountDictationCloseGuard(provider: DictationCloseProvider): Promise<() => void> {
  const removeProvider = addDictationProvider(provider);
  let release: (() => Promise<void>) | null = null;
  if (isDesktopShell()) {
    let handling = false;
    try {
      release = await DesktopShellAdapter.onCloseRequested(async (event) => {
        if (handling) {
          event.preventDefault();
          return;
        }
        if (!provider.active()) return;
        event.preventDefault();
        handling = true;
        try {
          const leave = await askLeaveDictation();
          if (!leave) return;
          await endDictation(provider);
          if (!(await textFieldsSettledBeforeClose())) return;
          await DesktopShellAdapter.destroyWindow();
        } catch (error) {
          console.error("[dictation] native close failed", error);
        } finally {
          handling = false;
        }
      });
    } catch (error) {
      console.error("[dictation] native close guard unavailable", error);
    }
  }
  return () => {
    removeProvider();
    void release?.().catch((error) => console.error("[dictation] close guard release failed", error));
  };
}

/** The two capture guards of the application layout. */
export interface ApplicationCloseGuards {
  sessionCapture: CaptureCloseGuard;
  olderPath: CaptureCloseGuard;
  /** Whether leaving the page now must be confirmed. */
  unloadHeld(): boolean;
  dispose(): void;
}

/**
 * Mounts the session-capture and older-path guards (desktop) and the page's unload rules (both
 * forms). The returned object's dispose releases the listeners.
 */
export function mountApplicationCloseGuards(): ApplicationCloseGuards {
  const sessionCapture = createSessionCaptureGuard();
  const olderPath = createOlderPathGuard();
  const textFields = createTextFieldsGuard();
  const releases: Array<Promise<(() => Promise<void>) | null>> = [];
  if (isDesktopShell()) {
    for (const [name, guard] of [
      ["session capture", sessionCapture],
      ["older recording", olderPath],
      ["text fields", textFields],
    ] as const) {
      releases.push(
        DesktopShellAdapter.onCloseRequested((event) => guard.onCloseRequested(event)).catch((error) => {
          console.error(`[close-guard] the ${name} close guard is unavailable:`, error);
          return null;
        }),
      );
    }
  }

  const unloadHeld = () =>
    olderPath.holds() ||
    (!sessionCapture.closing() && SESSION_CAPTURE_HOLDING.has(sessionCapturePhase())) ||
    sessionCaptureCloseControl()?.backgroundDeliveriesInFlight?.() === true ||
    dictationProviders().some((dictation) => dictation.active());

  const onBeforeUnload = (event: BeforeUnloadEvent) => {
    if (!unloadHeld()) return;
    event.preventDefault();
    event.returnValue = "";
  };
  const onPageHide = (event: PageTransitionEvent) => {
    if (event.persisted) return;
    if (!olderPath.closing()) {
      const notice = olderPathNoticeDue();
      if (notice) sendRecordingCancelNotice(notice.uuid, notice.clientInstanceId);
    }
    for (const dictation of dictationProviders()) {
      if (!dictation.active()) continue;
      dictation.cancel().catch((error) => console.error("[dictation] cancel on page hide failed", error));
    }
  };
  window.addEventListener("beforeunload", onBeforeUnload);
  window.addEventListener("pagehide", onPageHide);

  return {
    sessionCapture,
    olderPath,
    unloadHeld,
    dispose() {
      window.removeEventListener("beforeunload", onBeforeUnload);
      window.removeEventListener("pagehide", onPageHide);
      for (const release of releases) {
        void release.then((stop) => stop?.()).catch((error) => console.error("[close-guard] release failed", error));
      }
    },
  };
}
