// The native side's dictation flag (it holds a quit while a dictation runs) and what the window's
// close guard needs of the page's dictation.
import { invoke, isDesktopShell } from "$lib/native/bridge";

let chain: Promise<void> = Promise.resolve();

/**
 * Queues one `dictation_set_active` call after the earlier ones, so the native flag ends in the
 * last state asked for; a failed call only logs. Resolves when this call is done.
 */
export function syncDictationActivity(active: boolean): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  chain = chain.then(
    () =>
      invoke("dictation_set_active", { active }).then(
        () => undefined,
        (error) => console.warn("[dictation] native activity synchronization failed", error),
      ),
  );
  return chain;
}

/** What the close guard of window `main` asks of a running dictation. */
export interface DictationGuardSource {
  readonly active: boolean;
  cancel(): void;
  flushNotes(): Promise<void>;
}

let source: DictationGuardSource | null = null;

export function setDictationGuardSource(next: DictationGuardSource): () => void {
  source = next;
  return () => {
    if (source === next) source = null;
  };
}

/** The page's dictation as the close guard sees it, or null when no panel is mounted. */
export function dictationGuardSource(): DictationGuardSource | null {
  return source;
}
