// The read-only report of one session: the session is read when the viewer is made or shown
// another session (an older read's reply is dropped), and then lives in a SessionDetailStore,
// which reads it again while the service is still working on it.
import type { ApiClient } from "$lib/api/client";
import { readSession, SessionDetailStore } from "$lib/sessions/detail/session-detail-store.svelte";

export type ViewerState = "loading" | "failed" | "ready";

export interface TitleChange {
  title: string;
  title_source?: string;
}

export interface ReportViewerOptions {
  client: Pick<ApiClient, "GET">;
  onTitleUpdated?: (change: TitleChange) => void;
  now?: () => number;
}

export class ReportViewerState {
  view = $state<ViewerState>("loading");
  store = $state.raw<SessionDetailStore | null>(null);

  readonly #options: ReportViewerOptions;
  #uuid = "";
  #read = 0;
  #destroyed = false;
  // The title as last known for the shown session: first the one the caller gave.
  #known: { uuid: string; title: string; source: string | undefined; sourceKnown: boolean } | null = null;

  constructor(options: ReportViewerOptions) {
    this.#options = options;
  }

  get uuid(): string {
    return this.#uuid;
  }

  /** Shows a session: reads it and wraps the reply in a new store. */
  async show(uuid: string, givenTitle: string): Promise<void> {
    if (this.#destroyed) return;
    this.#uuid = uuid;
    this.#known = { uuid, title: givenTitle, source: undefined, sourceKnown: false };
    await this.#load();
  }

  /** Reads the shown session again: through its store once it has one, else from the start. */
  async refresh(): Promise<void> {
    if (this.#destroyed || !this.#uuid) return;
    if (this.store) {
      await this.store.refresh();
      return;
    }
    await this.#load();
  }

  /** Tells the caller about a new title or title source of the shown session. */
  noteTitle(uuid: string, title: string, source: string | undefined): void {
    const known = this.#known;
    if (this.#destroyed || !known || known.uuid !== uuid || uuid !== this.#uuid) return;
    const changed = title !== known.title || (known.sourceKnown && source !== known.source);
    this.#known = { uuid, title, source, sourceKnown: true };
    if (changed) this.#options.onTitleUpdated?.({ title, title_source: source });
  }

  destroy(): void {
    this.#destroyed = true;
    this.#read++;
    this.store?.destroy();
    this.store = null;
  }

  async #load(): Promise<void> {
    const read = ++this.#read;
    const uuid = this.#uuid;
    this.store?.destroy();
    this.store = null;
    this.view = "loading";
    try {
      const session = await readSession(this.#options.client, uuid);
      if (read !== this.#read) return;
      const store = new SessionDetailStore(session, { client: this.#options.client, now: this.#options.now });
      store.startPolling();
      this.store = store;
      this.view = "ready";
      this.noteTitle(uuid, session.title, session.title_source);
    } catch (error) {
      if (read !== this.#read) return;
      console.error("Failed to load the selected patient session:", error);
      this.view = "failed";
    }
  }
}
