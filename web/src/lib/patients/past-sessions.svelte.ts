// The past sessions of a patient file: pages of 10 appended as the row scrolls, a refresh that
// reads again as many pages as were loaded (never more than there are), the selection kept.
import type { ApiClient } from "$lib/api/client";
import { readPaged, type Paged, type SessionListEntry } from "$lib/sessions/types";

export const STRIP_PAGE_SIZE = 10;
export const LOAD_MORE_MARGIN_PX = 192;

export class PastSessionsState {
  sessions = $state.raw<SessionListEntry[]>([]);
  count = $state(0);
  nextPage = $state<number | null>(null);
  firstReadFailed = $state(false);
  loadingMore = $state(false);
  moreFailed = $state(false);
  selected = $state<string | null>(null);
  /** Grows when a refresh kept the selected session: its report is read again. */
  viewerEpoch = $state(0);

  #client: Pick<ApiClient, "GET">;
  #patientUuid: string;
  #generation = 0;
  #refreshing: Promise<void> | null = null;

  constructor(client: Pick<ApiClient, "GET">, patientUuid: string, first: Paged<SessionListEntry> | null) {
    this.#client = client;
    this.#patientUuid = patientUuid;
    if (first === null) {
      this.firstReadFailed = true;
      this.nextPage = 1;
    } else {
      this.sessions = first.results;
      this.count = first.count;
      this.nextPage = first.next ? 2 : null;
      this.selected = first.results[0]?.uuid ?? null;
    }
  }

  async #page(page: number): Promise<Paged<SessionListEntry>> {
    const { data, error } = await this.#client.GET("/api/v3/sessions/", {
      params: { query: { patient: this.#patientUuid, page, page_size: STRIP_PAGE_SIZE } },
    });
    if (error !== undefined || data === undefined) throw new Error("Patient sessions read failed.");
    return readPaged<SessionListEntry>(data);
  }

  #merge(list: SessionListEntry[], added: SessionListEntry[]): SessionListEntry[] {
    const seen = new Set(list.map((s) => s.uuid));
    return [...list, ...added.filter((s) => !seen.has(s.uuid) && seen.add(s.uuid))];
  }

  /** The next page (scroll near the end, or "Retry"): one at a time, none while refreshing. */
  async loadMore(): Promise<void> {
    if (this.loadingMore || this.nextPage === null || this.#refreshing) return;
    const generation = this.#generation;
    const page = this.nextPage;
    this.loadingMore = true;
    this.moreFailed = false;
    try {
      const reply = await this.#page(page);
      if (generation !== this.#generation) return;
      this.sessions = this.#merge(this.sessions, reply.results);
      this.count = reply.count;
      this.nextPage = reply.next ? page + 1 : null;
      this.firstReadFailed = false;
      this.selected ??= this.sessions[0]?.uuid ?? null;
    } catch (error) {
      if (generation !== this.#generation) return;
      console.error("Failed to load more patient sessions:", error);
      this.moreFailed = true;
    } finally {
      if (generation === this.#generation) this.loadingMore = false;
    }
  }

  /** Reads page 1 again and enough pages to cover what was loaded plus what is new. */
  refresh(): Promise<void> {
    this.#refreshing ??= this.#refresh().finally(() => {
      this.#refreshing = null;
    });
    return this.#refreshing;
  }

  async #refresh(): Promise<void> {
    const generation = ++this.#generation;
    this.loadingMore = false;
    try {
      const first = await this.#page(1);
      const loadedBefore = this.sessions.length;
      const newOnes = Math.max(0, first.count - this.count);
      const pagesAvailable = Math.max(1, Math.ceil(first.count / STRIP_PAGE_SIZE));
      const wanted = Math.min(pagesAvailable, Math.max(1, Math.ceil((loadedBefore + newOnes) / STRIP_PAGE_SIZE)));
      let list = this.#merge([], first.results);
      let next: number | null = first.next ? 2 : null;
      for (let page = 2; page <= wanted && next !== null; page++) {
        const reply = await this.#page(page);
        list = this.#merge(list, reply.results);
        next = reply.next ? page + 1 : null;
      }
      if (generation !== this.#generation) return;
      this.sessions = list;
      this.count = first.count;
      this.nextPage = next;
      this.firstReadFailed = false;
      this.moreFailed = false;
      if (!list.some((s) => s.uuid === this.selected)) this.selected = list[0]?.uuid ?? null;
      else this.viewerEpoch++;
    } catch {
      throw new Error("Patient sessions refresh failed.");
    }
  }

  select(uuid: string): void {
    this.selected = uuid;
  }

  /** The viewer saw a new title for a card's session. */
  updateTitle(uuid: string, title: string, titleSource?: string): void {
    this.sessions = this.sessions.map((s) => (s.uuid === uuid ? { ...s, title, title_source: titleSource ?? s.title_source } : s));
  }
}
