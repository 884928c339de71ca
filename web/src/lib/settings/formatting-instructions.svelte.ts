// The formatting instructions field of the dictation settings: counted in code points of the
// trimmed text, saved 500 ms after the last keystroke or when the field is left, stored as an
// empty text when it is the default, and restored to the default on request.

import { AutoSaveStatus } from "$lib/editor/auto-save-status.svelte";
import type { DictationPreferences } from "$lib/dictation/preferences.svelte";

export const MAX_INSTRUCTIONS_LENGTH = 3_000;
export const INSTRUCTIONS_SAVE_DELAY_MS = 500;
export const INSTRUCTIONS_SAVED_FLASH_MS = 2_000;

/** The length the limit applies to: characters (code points) of the trimmed text. */
export function instructionsLength(text: string): number {
  return [...text.trim()].length;
}

/** What is stored for a text: the trimmed text, or an empty text when it is the default one. */
export function storedInstructions(text: string, defaults: string | null): string {
  const trimmed = text.trim();
  return defaults !== null && trimmed === defaults.trim() ? "" : trimmed;
}

type Preferences = Pick<
  DictationPreferences,
  "formattingInstructions" | "defaultFormattingInstructions" | "effectiveFormattingInstructions" | "saveFormattingInstructions"
>;

export class FormattingInstructionsField {
  text = $state("");
  restoring = $state(false);
  restoreFailed = $state(false);
  readonly status = new AutoSaveStatus({ savedFlashMs: INSTRUCTIONS_SAVED_FLASH_MS });

  readonly length = $derived(instructionsLength(this.text));
  readonly tooLong = $derived(this.length > MAX_INSTRUCTIONS_LENGTH);

  #prefs: Preferences;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #saving: Promise<void> | null = null;
  #savingFlag = $state(false);
  #typedSinceSave = false;
  #removing = false;

  constructor(prefs: Preferences) {
    this.#prefs = prefs;
    this.text = prefs.effectiveFormattingInstructions ?? "";
  }

  /** The text last stored, as the field shows it. */
  get storedText(): string {
    return this.#prefs.effectiveFormattingInstructions ?? "";
  }

  get hasCustomInstructions(): boolean {
    return !!this.#prefs.formattingInstructions;
  }

  get saving(): boolean {
    return this.#savingFlag;
  }

  /** The field differs from what is stored, or a save or restore runs. */
  get hasUnsavedChange(): boolean {
    return this.text.trim() !== this.storedText.trim() || this.#savingFlag || this.restoring;
  }

  get restoreDisabled(): boolean {
    return this.restoring || (!this.hasCustomInstructions && this.text === this.storedText);
  }

  #clearTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #schedule(): void {
    this.#clearTimer();
    if (this.#savingFlag || this.restoring || this.#removing) return;
    if (this.tooLong) {
      this.status.clearPending();
      return;
    }
    this.status.markPending();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.save();
    }, INSTRUCTIONS_SAVE_DELAY_MS);
  }

  /** Every keystroke. */
  input(value: string): void {
    this.text = value;
    this.restoreFailed = false;
    this.#typedSinceSave = true;
    this.#schedule();
  }

  /** Leaving the field saves at once. */
  blur(): Promise<void> {
    this.#clearTimer();
    return this.save();
  }

  /** After loading, and whenever the store's instructions change: an untouched field follows. */
  syncFromStore(): void {
    if (this.#savingFlag || this.restoring) return;
    if (this.#timer === null && !this.#typedSinceSave) this.text = this.storedText;
  }

  save(): Promise<void> {
    if (this.#savingFlag || this.restoring || this.tooLong) {
      if (this.tooLong) this.status.clearPending();
      return this.#saving ?? Promise.resolve();
    }
    this.#clearTimer();
    if (this.text.trim() === this.storedText.trim()) {
      this.status.clearPending();
      this.#typedSinceSave = false;
      return Promise.resolve();
    }
    const value = storedInstructions(this.text, this.#prefs.defaultFormattingInstructions);
    this.#typedSinceSave = false;
    this.#savingFlag = true;
    const run: Promise<void> = (async () => {
      const ok = await this.status.run(async () =>
        (await this.#prefs.saveFormattingInstructions(value)) ? undefined : { error: "The instructions were not saved." },
      );
      this.#savingFlag = false;
      if (!ok) return;
      if (!this.#typedSinceSave) this.text = this.storedText;
      if (!this.#removing && this.text.trim() !== this.storedText.trim()) this.#schedule();
    })().finally(() => {
      if (this.#saving === run) this.#saving = null;
    });
    this.#saving = run;
    return run;
  }

  /** "Restore default instructions": waits for a running save, then stores an empty text. */
  async restore(): Promise<void> {
    if (this.restoreDisabled) return;
    this.restoring = true;
    this.#clearTimer();
    try {
      if (this.#saving) await this.#saving;
      const ok = await this.status.run(async () =>
        (await this.#prefs.saveFormattingInstructions("")) ? undefined : { error: "The default instructions were not restored." },
      );
      if (ok) {
        this.text = this.storedText;
        this.#typedSinceSave = false;
        this.restoreFailed = false;
      } else {
        this.restoreFailed = true;
      }
    } finally {
      this.restoring = false;
    }
  }

  /** "Retry" after a failure: the restore again when it was the restore that failed. */
  retry(): Promise<void> {
    return this.restoreFailed ? this.restore() : this.save();
  }

  /** The field goes away: no timer, the running save finishes, and a last save if still needed. */
  async dispose(): Promise<void> {
    this.#removing = true;
    this.#clearTimer();
    if (this.#saving) await this.#saving;
    if (!this.restoring && !this.tooLong && this.text.trim() !== this.storedText.trim()) {
      this.#removing = false;
      await this.save();
      this.#removing = true;
    }
    this.status.destroy();
  }
}
