// The patient finder of the new-session dialog: pages of 6, a search read 250 ms after the last
// keystroke, one request at a time (a new one cancels the old, a stale reply is dropped).
import type { ApiClient } from "$lib/api/client";
import { totalPages } from "$lib/layout/pagination";
import { readPaged, type PatientListEntry } from "./types";

export const FINDER_PAGE_SIZE = 6;
export const FINDER_SEARCH_DELAY_MS = 250;

export class PatientFinderState {
  patients = $state.raw<PatientListEntry[]>([]);
  totalCount = $state(0);
  page = $state(1);
  search = $state("");
  loading = $state(false);
  readonly pageSize = FINDER_PAGE_SIZE;

  #client: Pick<ApiClient, "GET">;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #request: AbortController | null = null;
  #generation = 0;

  constructor(client: Pick<ApiClient, "GET">) {
    this.#client = client;
  }

  get totalPages(): number {
    return totalPages(this.totalCount, this.pageSize);
  }

  /** Empty search, page 1, read at once. */
  reset(): void {
    this.cancel();
    this.search = "";
    this.page = 1;
    void this.load();
  }

  setSearch(text: string): void {
    this.search = text;
    this.page = 1;
    this.#clearTimer();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.load();
    }, FINDER_SEARCH_DELAY_MS);
  }

  setPage(page: number): void {
    if (page < 1 || page > this.totalPages || page === this.page) return;
    this.page = page;
    this.#clearTimer();
    void this.load();
  }

  /** Stops the pending search and the request in flight (the dialog closed). */
  cancel(): void {
    this.#clearTimer();
    this.#request?.abort();
    this.#request = null;
    this.#generation++;
    this.loading = false;
  }

  async load(): Promise<void> {
    this.#request?.abort();
    const request = new AbortController();
    this.#request = request;
    const generation = ++this.#generation;
    this.loading = true;
    const search = this.search.trim() === "" ? undefined : this.search;
    try {
      const { data, error } = await this.#client.GET("/api/patients/", {
        params: { query: { page: this.page, page_size: this.pageSize, search } },
        signal: request.signal,
      });
      if (generation !== this.#generation) return;
      if (error !== undefined || data === undefined) {
        console.error("PatientFinder : échec API du chargement des patients", error);
        return;
      }
      const paged = readPaged<PatientListEntry>(data);
      this.patients = paged.results;
      this.totalCount = paged.count;
    } catch (error) {
      if (generation !== this.#generation) return;
      if (!(error instanceof DOMException && error.name === "AbortError")) {
        console.error("PatientFinder : échec réseau du chargement des patients", error);
      }
    } finally {
      if (generation === this.#generation) {
        this.loading = false;
        this.#request = null;
      }
    }
  }

  #clearTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
