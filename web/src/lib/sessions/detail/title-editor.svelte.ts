// The saving rules of the session title editor: the trimmed text is sent only when it differs
// from the trimmed current title, one save at a time (a second request joins the running one),
// editing ends once what was sent is what the field still holds.
import { AutoSaveStatus, type SaveReply } from "$lib/editor/auto-save-status.svelte";
import type { SessionRecord } from "./session";

export const TITLE_MAX_LENGTH = 150;
export const TITLE_NO_DATA = "Session title update returned no data.";

export interface TitleReply {
  data?: Partial<SessionRecord> | null;
  error?: unknown;
}

export interface SessionTitleSaverOptions {
  currentTitle: () => string;
  send: (title: string) => Promise<TitleReply>;
  onSaved: (fields: Partial<SessionRecord>) => void;
  status?: AutoSaveStatus;
}

export class SessionTitleSaver {
  editing = $state(false);
  draft = $state("");
  readonly status: AutoSaveStatus;
  readonly #options: SessionTitleSaverOptions;
  #inFlight: Promise<boolean> | null = null;
  #destroyed = false;

  constructor(options: SessionTitleSaverOptions) {
    this.#options = options;
    this.status = options.status ?? new AutoSaveStatus();
  }

  get saving(): boolean {
    return this.#inFlight !== null;
  }

  start(): void {
    if (this.#destroyed) return;
    this.draft = this.#options.currentTitle();
    this.editing = true;
  }

  /** Escape: the edit is dropped. */
  discard(): void {
    this.status.clearUncommitted();
    this.draft = this.#options.currentTitle();
    this.editing = false;
  }

  /** Enter or leaving the field; true once the title is stored (or nothing had to be sent). */
  save(): Promise<boolean> {
    if (this.#inFlight) return this.#inFlight;
    const text = this.draft.trim();
    if (text === this.#options.currentTitle().trim()) {
      this.editing = false;
      return Promise.resolve(true);
    }
    const run = this.status
      .run(async (): Promise<SaveReply | undefined> => {
        const reply = await this.#options.send(text);
        if (reply.error !== undefined && reply.error !== null) return { error: reply.error };
        if (!reply.data || typeof reply.data !== "object") return { error: new Error(TITLE_NO_DATA) };
        this.#options.onSaved(reply.data);
        return undefined;
      })
      .then((ok) => {
        if (ok && this.draft.trim() === text) this.editing = false;
        return ok;
      })
      .finally(() => {
        this.#inFlight = null;
      });
    this.#inFlight = run;
    return run;
  }

  /** For the page's export: true once the title as typed is stored. */
  async flush(): Promise<boolean> {
    if (this.#inFlight && !(await this.#inFlight)) return false;
    while (this.editing) {
      const sent = this.draft.trim();
      if (!(await this.save())) return false;
      // Still editing with the same text means nothing more will change: stop there.
      if (this.editing && this.draft.trim() === sent) break;
    }
    return true;
  }

  /** The editor is removed: one more save of an edit that is still open. */
  destroy(): void {
    if (this.#destroyed) return;
    this.#destroyed = true;
    const pending = this.editing && !this.#inFlight;
    if (pending) void this.save();
    this.status.destroy();
  }
}
