// The saving rules of one auto-saving Markdown field, apart from its editor and its looks: a save
// 500 ms after the last edit, one save in flight at a time (edits during a save go with the next
// one), retry, a new attempt when the browser is online again, a flush for the page and a last
// save in the background when the field is removed.
import type { AutoSaveStatus, SaveReply } from "./auto-save-status.svelte";

export const AUTOSAVE_DEBOUNCE_MS = 500;

export type SaveFunction = (text: string) => Promise<SaveReply | void | undefined | null>;

export interface AutoSaveFieldOptions {
  initialContent: string;
  saveFunction: SaveFunction;
  onSaved?: (text: string) => void;
  readonly: () => boolean;
  status: AutoSaveStatus;
}

export class AutoSaveField {
  #current: string;
  #saved: string;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #saving = false;
  #inFlight: Promise<boolean> | null = null;
  #destroyed = false;
  #finalSave: Promise<boolean> | null = null;
  readonly #options: AutoSaveFieldOptions;

  constructor(options: AutoSaveFieldOptions) {
    this.#options = options;
    this.#current = options.initialContent;
    this.#saved = options.initialContent;
  }

  get current(): string {
    return this.#current;
  }

  get saved(): string {
    return this.#saved;
  }

  get saving(): boolean {
    return this.#saving;
  }

  get destroyed(): boolean {
    return this.#destroyed;
  }

  get #readonly(): boolean {
    return this.#options.readonly();
  }

  /** Unsaved changes: the texts differ, a save waits for its time, or a save runs. */
  get hasUnsavedChanges(): boolean {
    return this.#current !== this.#saved || this.#timer !== null || this.#saving;
  }

  /**
   * Text the service does not have yet, as closing the window or signing out must know it: an
   * editable field's unsaved changes, or a removed field's last save while it runs.
   */
  get unstored(): boolean {
    if (this.#readonly) return false;
    if (this.#destroyed) return this.#finalSave !== null;
    return this.hasUnsavedChanges;
  }

  /** The removed field's last save while it runs (true once stored), else null. */
  get finalSave(): Promise<boolean> | null {
    return this.#finalSave;
  }

  /**
   * Before the window closes or the session ends: stores what was typed (a removed field's last
   * save is waited for); true once it is stored.
   */
  storeBeforeLeaving(): Promise<boolean> {
    if (this.#readonly) return Promise.resolve(true);
    if (this.#destroyed) return this.#finalSave ?? Promise.resolve(true);
    return this.flush();
  }

  #cancelTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  /** The editor reports the whole document after an edit. */
  edit(text: string): void {
    this.#current = text;
    if (this.#readonly || this.#current === this.#saved) {
      this.#cancelTimer();
      this.#options.status.clearUncommitted();
      return;
    }
    if (!this.#saving) this.schedule();
  }

  schedule(): void {
    if (this.#destroyed || this.#readonly || this.#current === this.#saved) {
      this.#cancelTimer();
      this.#options.status.clearUncommitted();
      return;
    }
    this.#cancelTimer();
    this.#options.status.markPending();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.save();
    }, AUTOSAVE_DEBOUNCE_MS);
  }

  /** Saves now; true when the text is stored, false on a failure or while another save runs. */
  save(): Promise<boolean> {
    this.#cancelTimer();
    if (this.#readonly || this.#current === this.#saved) {
      this.#options.status.clearUncommitted();
      return Promise.resolve(true);
    }
    if (this.#saving) return Promise.resolve(false);
    this.#saving = true;
    const copy = this.#current;
    const run = this.#options.status
      .run(() => this.#options.saveFunction(copy))
      .then((ok) => {
        if (ok) {
          this.#saved = copy;
          try {
            this.#options.onSaved?.(copy);
          } catch (error) {
            console.error("AutoSave onSaved failed:", error);
          }
        }
        return ok;
      })
      .finally(() => {
        this.#saving = false;
        this.#inFlight = null;
      })
      .then((ok) => {
        if (ok && this.#current !== this.#saved && !this.#destroyed) this.schedule();
        return ok;
      });
    this.#inFlight = run;
    return run;
  }

  /** The indicator's "Retry". */
  retry(): void {
    if (this.#destroyed || this.#readonly || this.#saving || this.#current === this.#saved) return;
    this.#cancelTimer();
    void this.save();
  }

  /** The browser is online again. */
  online(): void {
    if (this.hasUnsavedChanges && !this.#readonly && !this.#saving) this.schedule();
  }

  /** For the page's export: true once everything typed is stored. */
  async flush(): Promise<boolean> {
    this.#cancelTimer();
    if (this.#inFlight && !(await this.#inFlight)) return false;
    while (this.#current !== this.#saved) {
      if (this.#readonly || this.#destroyed) return false;
      this.#cancelTimer();
      if (!(await this.save())) return false;
      this.#cancelTimer();
    }
    return true;
  }

  /** For the dictation control before the window closes. */
  async flushNotes(): Promise<void> {
    this.#cancelTimer();
    if (this.#inFlight) await this.#inFlight;
    if (!this.#readonly && this.#current !== this.#saved) await this.save();
  }

  /** The field is removed: a last save of what differs, in the background, without toasts. */
  destroy(): void {
    if (this.#destroyed) return;
    this.#destroyed = true;
    this.#cancelTimer();
    this.#options.status.destroy();
    if (this.#readonly || this.#current === this.#saved) return;
    const inFlight = this.#inFlight;
    const last = (async () => {
      if (inFlight) await inFlight.catch(() => false);
      const text = this.#current;
      if (text === this.#saved) return true;
      try {
        const reply = await this.#options.saveFunction(text);
        if (reply && reply.error !== undefined && reply.error !== null) {
          console.error("AutoSave final flush API error:", reply.error);
          return false;
        }
        this.#saved = text;
        return true;
      } catch (error) {
        console.error("AutoSave final flush network error:", error);
        return false;
      }
    })();
    this.#finalSave = last;
    void last.finally(() => {
      if (this.#finalSave === last) this.#finalSave = null;
    });
  }
}
