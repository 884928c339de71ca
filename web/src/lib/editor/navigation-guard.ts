// The one guard of every page that protects unsaved work against in-app navigation. Components
// ask it from their beforeNavigate callback; providers (a running dictation) may replace the
// question. Inside the desktop shell the question is a native dialog: the navigation is cancelled,
// and on confirmation the remembered target is visited again, which then passes once. In a
// browser it is the browser's confirmation box, and one answer serves every guard of that moment.
import type { BeforeNavigate } from "@sveltejs/kit";
import { isDesktopShell } from "$lib/native/bridge";
import { DesktopShellAdapter } from "$lib/native/shell";
import { navigate } from "$lib/navigation";

export interface LeaveQuestion {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
}

export type LeaveQuestionProvider = () => LeaveQuestion | null | undefined;

const providers: Array<{ provide: LeaveQuestionProvider }> = [];

/** Registers a provider of replacement questions; returns the function that removes it. */
export function registerLeaveQuestionProvider(provide: LeaveQuestionProvider): () => void {
  const entry = { provide };
  providers.push(entry);
  return () => {
    const at = providers.indexOf(entry);
    if (at >= 0) providers.splice(at, 1);
  };
}

function question(fallback: LeaveQuestion): LeaveQuestion {
  for (const { provide } of providers) {
    const replacement = provide();
    if (replacement) return replacement;
  }
  return fallback;
}

/** Work of a page that a leave must not lose: an auto-saving field, or a form saved by the user. */
export interface UnsavedWork {
  /** Something is not stored yet. */
  unsaved(): boolean;
  /** Stores it now; true when nothing is left unsaved. Absent where only the user saves. */
  flush?(): Promise<boolean>;
  /** The question this work asks before it is left. */
  question(): LeaveQuestion;
}

const unsavedWork: UnsavedWork[] = [];

/** Registers a page's unsaved work (for leaves that are not navigations); returns its removal. */
export function registerUnsavedWork(work: UnsavedWork): () => void {
  unsavedWork.push(work);
  return () => {
    const at = unsavedWork.indexOf(work);
    if (at >= 0) unsavedWork.splice(at, 1);
  };
}

/** Some work of the page is not stored yet. */
export function hasUnsavedWork(): boolean {
  return unsavedWork.some((work) => work.unsaved());
}

/**
 * Stores every piece of work that saves itself, all at the same time; true only when nothing is
 * left unsaved (a field that fails shows "Not saved" with its text still there).
 */
export async function flushUnsavedWork(): Promise<boolean> {
  const pending = unsavedWork.filter((work) => work.unsaved() && work.flush);
  await Promise.all(
    pending.map((work) =>
      work.flush!().catch((error: unknown) => {
        console.error("Saving before leaving failed:", error);
        return false;
      }),
    ),
  );
  return !hasUnsavedWork();
}

/**
 * Before the page is left by other means than a navigation (signing out): stores every field
 * that saves itself, then, while something is still unsaved, asks its question (the same as a
 * navigation would). True when the page may be left.
 */
export async function confirmLeavingUnsavedWork(): Promise<boolean> {
  await flushUnsavedWork();
  const left = unsavedWork.find((work) => work.unsaved());
  if (!left) return true;
  const asked = question(left.question());
  if (!isDesktopShell()) return window.confirm(asked.message);
  if (dialogOpen) return false;
  dialogOpen = true;
  try {
    return await DesktopShellAdapter.ask(asked.message, {
      title: asked.title,
      kind: "warning",
      okLabel: asked.confirmLabel,
      cancelLabel: asked.cancelLabel,
    });
  } catch (error) {
    console.error("Unsaved navigation confirmation failed:", error);
    return false;
  } finally {
    dialogOpen = false;
  }
}

/**
 * The next navigation to `path` was already confirmed: it passes every guard once. Returns the
 * function that withdraws the pass when no guard took it.
 */
export function allowNavigationOnce(path: string): () => void {
  const target = new URL(path, window.location.href).href;
  confirmedTarget = target;
  return () => {
    if (confirmedTarget === target) confirmedTarget = null;
  };
}

// The desktop form: one dialog at a time, and the confirmed target passes once.
let dialogOpen = false;
let confirmedTarget: string | null = null;
// The browser form: the answer of the current moment.
let browserAnswer: boolean | null = null;

/**
 * Asks before an in-app navigation leaves unsaved work; cancels the navigation when the answer is
 * no (or, in the shell, while the question is open). Navigations that unload the page are left to
 * the page's beforeunload prompt.
 */
export function guardNavigation(navigation: BeforeNavigate, fallback: LeaveQuestion): void {
  if (navigation.willUnload || !navigation.to) return;
  const target = navigation.to.url.href;
  const asked = question(fallback);

  if (confirmedTarget !== null && confirmedTarget === target) {
    // Every guard of this navigation sees the confirmation; it is gone after this moment.
    queueMicrotask(() => {
      confirmedTarget = null;
    });
    return;
  }

  if (!isDesktopShell()) {
    if (browserAnswer === null) {
      browserAnswer = window.confirm(asked.message);
      setTimeout(() => {
        browserAnswer = null;
      }, 0);
    }
    if (!browserAnswer) navigation.cancel();
    return;
  }

  navigation.cancel();
  if (dialogOpen) return;
  dialogOpen = true;
  const routed = navigation.to.route.id !== null;
  void (async () => {
    try {
      const leave = await DesktopShellAdapter.ask(asked.message, {
        title: asked.title,
        kind: "warning",
        okLabel: asked.confirmLabel,
        cancelLabel: asked.cancelLabel,
      });
      dialogOpen = false;
      if (!leave) return;
      if (!routed) {
        window.location.replace(target);
        return;
      }
      confirmedTarget = target;
      await navigate(target);
    } catch (error) {
      console.error("Unsaved navigation confirmation failed:", error);
    } finally {
      dialogOpen = false;
    }
  })();
}

/** For tests: forgets the state of earlier questions. */
export function resetNavigationGuard(): void {
  dialogOpen = false;
  confirmedTarget = null;
  browserAnswer = null;
}
