// The state and steps of the record export dialog: ask the service for a job, follow it every
// 2 s for at most 5 minutes, download the document when it is ready and save it.
import { m } from "$lib/paraglide/messages";
import type { ApiClient } from "$lib/api/client";
import { exportFileName, saveExportDocument } from "./document-file";

export type ExportView = "options" | "preparing" | "ready" | "failed";
export type ExportFormat = "pdf" | "docx";
export type SessionScope = "none" | "all" | "selected";

export interface ExportJob {
  uuid: string;
  status: string;
  error_code?: string | null;
}

export interface ExportSessionEntry {
  uuid: string;
  title: string;
  created_at: string;
}

export const EXPORT_POLL_MS = 2_000;
export const EXPORT_PATIENCE_MS = 300_000;
export const SESSIONS_PAGE_SIZE = 10;

export interface ExportDialogOptions {
  client: Pick<ApiClient, "GET" | "POST">;
  sessionUuid?: string;
  patientUuid?: string;
  beforeExport: () => Promise<boolean>;
  language: () => "en" | "fr";
  timezone?: () => string;
  now?: () => number;
  save?: typeof saveExportDocument;
}

function isAbort(error: unknown, signal: AbortSignal): boolean {
  return signal.aborted || (error instanceof DOMException && error.name === "AbortError");
}

function serviceMessage(error: unknown): string | null | undefined {
  // undefined: no usable reply; null: a refusal without a message; else the service's message.
  if (error === undefined || error === null || typeof error !== "object") return typeof error === "string" && error.trim() ? null : undefined;
  const record = error as { code?: unknown; message?: unknown };
  if (record.code === "empty_error_reply") return undefined;
  return typeof record.message === "string" && record.message.trim() !== "" ? record.message : null;
}

export class ExportDialogState {
  view = $state<ExportView>("options");
  format = $state<ExportFormat>("pdf");
  scope = $state<SessionScope>("none");
  selected = $state<string[]>([]);
  job = $state<ExportJob | null>(null);
  requesting = $state(false);
  downloading = $state(false);
  message = $state("");
  open = $state(false);

  sessions = $state<ExportSessionEntry[]>([]);
  sessionsPage = $state(1);
  sessionsHasNext = $state(false);
  sessionsLoading = $state(false);
  sessionsFailed = $state(false);
  sessionsLoaded = $state(false);

  readonly patientExport: boolean;
  #options: ExportDialogOptions;
  #startedAt = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #abort = new AbortController();

  constructor(options: ExportDialogOptions) {
    this.#options = options;
    this.patientExport = !options.sessionUuid && !!options.patientUuid;
  }

  get exportDisabled(): boolean {
    return this.requesting || (this.scope === "selected" && this.selected.length === 0);
  }

  get #now(): number {
    return (this.#options.now ?? Date.now)();
  }

  #clearTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  /** The dialog opens: a finished or failed job is forgotten (a job ready meanwhile is not downloaded). */
  opened(): void {
    this.open = true;
    if ((this.view === "ready" || this.view === "failed") && !this.downloading) this.#backToOptions();
  }

  closed(): void {
    this.open = false;
  }

  #backToOptions(): void {
    this.#clearTimer();
    this.job = null;
    this.message = "";
    this.view = "options";
  }

  /** "Export". */
  async requestExport(): Promise<void> {
    if (this.requesting) return;
    this.requesting = true;
    this.message = "";
    const signal = this.#abort.signal;
    try {
      if (!(await this.#options.beforeExport())) {
        this.message = m.export_unsaved_changes();
        return;
      }
      const body = {
        file_format: this.format,
        ...(this.patientExport ? { patient_uuid: this.#options.patientUuid } : { session_uuid: this.#options.sessionUuid }),
        session_scope: this.patientExport ? this.scope : "none",
        session_uuids: this.patientExport && this.scope === "selected" ? [...this.selected] : [],
        language: this.#options.language(),
        timezone_name: (this.#options.timezone ?? (() => Intl.DateTimeFormat().resolvedOptions().timeZone))(),
      };
      let reply;
      try {
        reply = await this.#options.client.POST("/api/record-exports/", { body, signal });
      } catch (error) {
        if (isAbort(error, signal)) return;
        console.error("Document export request failed", error);
        this.message = m.export_request_failed();
        return;
      }
      if (signal.aborted) return;
      const job = reply.data as ExportJob | undefined;
      if (reply.error !== undefined || !job || typeof job.uuid !== "string") {
        console.error("Document export request failed", reply.error);
        const text = reply.error !== undefined ? serviceMessage(reply.error) : undefined;
        this.message = text === undefined ? m.export_request_failed() : (text ?? "");
        return;
      }
      this.job = job;
      this.view = "preparing";
      this.#startedAt = this.#now;
    } finally {
      this.requesting = false;
    }
    if (this.job && this.view === "preparing") await this.checkJob();
  }

  /** Reads the job once and decides what follows. */
  async checkJob(): Promise<void> {
    const job = this.job;
    const signal = this.#abort.signal;
    if (!job || signal.aborted) return;
    this.#clearTimer();
    this.message = "";
    let reply;
    try {
      reply = await this.#options.client.GET("/api/record-exports/{uuid}/", { params: { path: { uuid: job.uuid } }, signal });
    } catch (error) {
      if (isAbort(error, signal)) return;
      this.#statusFailed(error, false);
      return;
    }
    if (signal.aborted || this.job !== job) return;
    const read = reply.data as ExportJob | undefined;
    if (reply.error !== undefined || !read || typeof read.status !== "string") {
      this.#statusFailed(reply.error, reply.response.status === 404);
      return;
    }
    this.job = { ...job, ...read };
    if (read.status === "ready") {
      this.view = "ready";
      if (this.open) await this.download();
      return;
    }
    if (read.status === "failed") {
      this.view = "failed";
      this.message = read.error_code === "document_too_large" ? m.export_too_large() : m.export_prepare_failed();
      return;
    }
    if (this.#now - this.#startedAt >= EXPORT_PATIENCE_MS) {
      this.message = m.export_taking_long();
      return;
    }
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.checkJob();
    }, EXPORT_POLL_MS);
  }

  #statusFailed(error: unknown, gone: boolean): void {
    console.error("Document export status failed", error);
    if (gone) this.view = "failed";
    this.message = m.export_status_failed();
  }

  /** "Check status": a new 5-minute window. */
  async checkStatus(): Promise<void> {
    this.#startedAt = this.#now;
    await this.checkJob();
  }

  /** "Retry" after a failed job. */
  retry(): void {
    this.#backToOptions();
  }

  /** "Download", and the automatic download of a job that became ready. */
  async download(): Promise<void> {
    const job = this.job;
    if (this.downloading || !job) return;
    this.downloading = true;
    const signal = this.#abort.signal;
    try {
      const reply = await this.#options.client.GET("/api/record-exports/{uuid}/download/", {
        params: { path: { uuid: job.uuid } },
        parseAs: "arrayBuffer",
        signal,
      });
      if (signal.aborted) return;
      const bytes = reply.data as ArrayBuffer | undefined;
      const contentType = reply.response.headers.get("Content-Type");
      if (reply.error !== undefined || !(bytes instanceof ArrayBuffer) || bytes.byteLength === 0 || !contentType) {
        throw new Error(`download refused (HTTP ${reply.response.status})`);
      }
      const name = exportFileName(reply.response.headers.get("Content-Disposition"), contentType);
      await (this.#options.save ?? saveExportDocument)(bytes, name, contentType);
    } catch (error) {
      if (isAbort(error, signal)) return;
      console.error("Document export download failed", error);
      this.message = m.export_download_failed();
    } finally {
      this.downloading = false;
    }
  }

  chooseScope(scope: SessionScope): void {
    this.scope = scope;
    if (scope === "selected" && !this.sessionsLoaded && !this.sessionsLoading) void this.loadSessions(1);
  }

  toggleSession(uuid: string, checked: boolean): void {
    if (checked && !this.selected.includes(uuid)) this.selected = [...this.selected, uuid];
    else if (!checked) this.selected = this.selected.filter((id) => id !== uuid);
  }

  /** Reads one page of the patient's sessions (one read at a time). */
  async loadSessions(page: number): Promise<void> {
    if (this.sessionsLoading || !this.#options.patientUuid) return;
    this.sessionsLoading = true;
    this.sessionsFailed = false;
    const signal = this.#abort.signal;
    try {
      const reply = await this.#options.client.GET("/api/v3/sessions/", {
        params: { query: { patient: this.#options.patientUuid, page, page_size: SESSIONS_PAGE_SIZE } },
        signal,
      });
      if (signal.aborted) return;
      const data = reply.data as { results?: ExportSessionEntry[]; next?: unknown } | undefined;
      if (reply.error !== undefined || !data || !Array.isArray(data.results)) throw new Error(`HTTP ${reply.response.status}`);
      this.sessions = data.results;
      this.sessionsHasNext = data.next !== null && data.next !== undefined && data.next !== "";
      this.sessionsPage = page;
      this.sessionsLoaded = true;
    } catch (error) {
      if (isAbort(error, signal)) return;
      console.error("Export session selection failed", error);
      this.sessionsFailed = true;
    } finally {
      this.sessionsLoading = false;
    }
  }

  /** The page that holds the dialog is left: every request of the dialog ends. */
  dispose(): void {
    this.#clearTimer();
    this.#abort.abort();
  }
}
