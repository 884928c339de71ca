// The patient's file read beside a session: opening reads the patient and their two most recent
// sessions at the same time; while the sheet is open, the record is polled as the file page does.
// Every opening has its number, so the replies of an earlier opening change nothing.
import type { ApiClient } from "$lib/api/client";
import { readPaged, replyMessage, type SessionListEntry } from "$lib/sessions/types";
import { PatientDetailStore } from "./patient-detail-store.svelte";
import { isPatientRecord, type PatientRecord } from "./record";

export const SHEET_SESSIONS_PAGE_SIZE = 2;

export type SheetView = "closed" | "loading" | "failed" | "ready";
export type SheetSessions = { state: "loading" } | { state: "failed" } | { state: "ready"; sessions: SessionListEntry[] };
export type SheetContext = { state: "idle" } | { state: "loading" } | { state: "failed" } | { state: "ready"; text: string };

/** The first of the sessions read that is not the one being worked on, if any. */
export function latestOtherSession(sessions: readonly SessionListEntry[], currentSessionUuid: string): SessionListEntry | null {
  return sessions.find((session) => session.uuid !== currentSessionUuid) ?? null;
}

export class PatientSheetState {
  view = $state<SheetView>("closed");
  patient = $state.raw<PatientRecord | null>(null);
  sessions = $state.raw<SheetSessions>({ state: "loading" });
  context = $state.raw<SheetContext>({ state: "idle" });
  contextShown = $state(false);

  readonly #client: Pick<ApiClient, "GET">;
  readonly #patientUuid: string;
  readonly #storeOptions: { now?: () => number };
  #opening = 0;
  #store: PatientDetailStore | null = null;

  constructor(client: Pick<ApiClient, "GET">, patientUuid: string, storeOptions: { now?: () => number } = {}) {
    this.#client = client;
    this.#patientUuid = patientUuid;
    this.#storeOptions = storeOptions;
  }

  /** The store that polls the record while the sheet shows it (null while closed or loading). */
  get store(): PatientDetailStore | null {
    return this.#store;
  }

  /** Opens (or reads again after a failure): a new opening whose earlier replies are dropped. */
  async open(): Promise<void> {
    const opening = this.#reset();
    this.view = "loading";
    this.sessions = { state: "loading" };
    const [patient] = await Promise.allSettled([this.#readPatient(), this.#readSessions(opening)]);
    if (opening !== this.#opening) return;
    if (patient.status === "rejected") {
      console.error("[patients] detail sheet load failed:", patient.reason);
      this.view = "failed";
      return;
    }
    this.patient = patient.value;
    this.view = "ready";
    this.#store = new PatientDetailStore({
      client: this.#client,
      getCurrent: () => this.patient as PatientRecord,
      adopt: (next) => {
        if (opening === this.#opening) this.patient = next;
      },
      ...this.#storeOptions,
    });
    this.#store.startPolling();
  }

  /** Closing the sheet (or leaving the page) ends its polling; late replies are dropped. */
  close(): void {
    this.#reset();
    this.view = "closed";
  }

  /** Reads the two sessions again ("Retry" under "Latest session"). */
  async retrySessions(): Promise<void> {
    const opening = this.#opening;
    this.sessions = { state: "loading" };
    await this.#readSessions(opening);
  }

  /** The summary's "View context" / "Hide context" fold; the context is read the first time. */
  toggleContext(): void {
    this.contextShown = !this.contextShown;
    if (this.contextShown && this.context.state === "idle") void this.readContext();
  }

  async readContext(): Promise<void> {
    const opening = this.#opening;
    this.context = { state: "loading" };
    try {
      const { data, error } = await this.#client.GET("/api/patients/{uuid}/context/", { params: { path: { uuid: this.#patientUuid } } });
      if (opening !== this.#opening) return;
      if (error !== undefined || !data || typeof data !== "object") throw new Error("Patient context read failed.");
      const content = (data as { content?: unknown }).content;
      this.context = { state: "ready", text: typeof content === "string" ? content : "" };
    } catch {
      if (opening === this.#opening) this.context = { state: "failed" };
    }
  }

  #reset(): number {
    this.#store?.destroy();
    this.#store = null;
    this.patient = null;
    this.context = { state: "idle" };
    this.contextShown = false;
    return ++this.#opening;
  }

  async #readPatient(): Promise<PatientRecord> {
    const uuid = this.#patientUuid;
    const reply = await this.#client.GET("/api/patients/{uuid}/", { params: { path: { uuid } } });
    if (reply.error !== undefined || !isPatientRecord(reply.data)) {
      throw new Error(replyMessage(reply.error) ?? "Patient detail sheet request failed.");
    }
    if (reply.data.uuid !== uuid) throw new Error("Patient detail sheet returned an unexpected patient.");
    return reply.data;
  }

  async #readSessions(opening: number): Promise<void> {
    let next: SheetSessions;
    try {
      const { data, error } = await this.#client.GET("/api/v3/sessions/", {
        params: { query: { patient: this.#patientUuid, page: 1, page_size: SHEET_SESSIONS_PAGE_SIZE } },
      });
      if (error !== undefined || data === undefined) throw new Error(replyMessage(error) ?? "Patient detail sheet request failed.");
      next = { state: "ready", sessions: readPaged<SessionListEntry>(data).results };
    } catch (error) {
      console.error("[patients] detail sheet load failed:", error);
      next = { state: "failed" };
    }
    if (opening === this.#opening) this.sessions = next;
  }
}
