// The record export: file names taken from the download's headers, the job followed every 2 s for
// at most 5 minutes, and the document saved through the shell or as a browser download.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { exportFileName, INVALID_EXPORT_METADATA, saveExportDocument } from "$lib/exports/document-file";
import { EXPORT_PATIENCE_MS, EXPORT_POLL_MS, ExportDialogState, type ExportJob } from "$lib/exports/export-dialog.svelte";
import { installFakes } from "./fake-shell";

const PDF = "application/pdf";
const DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

describe("file name of a download", () => {
  it.each([
    ['attachment; filename="sarvo-2024.pdf"', PDF, "sarvo-2024.pdf"],
    ['attachment;filename="sarvo-2024.pdf"', PDF, "sarvo-2024.pdf"],
    ['ATTACHMENT;   FileName="sarvo-patient_a-b.docx"', DOCX, "sarvo-patient_a-b.docx"],
    ['attachment; filename="sarvo-2024.pdf"', "application/pdf; charset=binary", "sarvo-2024.pdf"],
    [`attachment; filename="sarvo-${"a".repeat(90)}.pdf"`, PDF, `sarvo-${"a".repeat(90)}.pdf`],
  ])("%s with %s saves as %s", (disposition, type, name) => {
    expect(exportFileName(disposition, type)).toBe(name);
  });

  it.each([
    ["the Word type for a .pdf name", 'attachment; filename="sarvo-2024.pdf"', DOCX],
    ["the PDF type for a .docx name", 'attachment; filename="sarvo-2024.docx"', PDF],
    ["an upper-case letter", 'attachment; filename="sarvo-Report.pdf"', PDF],
    ["an upper-case extension", 'attachment; filename="sarvo-2024.PDF"', PDF],
    ["101 characters", `attachment; filename="sarvo-${"a".repeat(91)}.pdf"`, PDF],
    ["no quotation marks", "attachment; filename=sarvo-2024.pdf", PDF],
    ["something after the name", 'attachment; filename="sarvo-2024.pdf"; size=3', PDF],
    ["inline instead of attachment", 'inline; filename="sarvo-2024.pdf"', PDF],
    ["an extended file name", "attachment; filename*=UTF-8''sarvo-2024.pdf", PDF],
    ["a path", 'attachment; filename="../sarvo-2024.pdf"', PDF],
    ["a path inside", 'attachment; filename="sarvo-a/../b.pdf"', PDF],
    ["a quotation mark in the name", 'attachment; filename="sarvo-a"b.pdf"', PDF],
    ["another prefix", 'attachment; filename="report-2024.pdf"', PDF],
    ["a space", 'attachment; filename="sarvo- 2024.pdf"', PDF],
    ["a dot before the extension", 'attachment; filename="sarvo-a.b.pdf"', PDF],
    ["nothing after the prefix", 'attachment; filename="sarvo-.pdf"', PDF],
    ["another type", 'attachment; filename="sarvo-2024.pdf"', "text/html"],
    ["no type", 'attachment; filename="sarvo-2024.pdf"', null],
    ["no disposition", null, PDF],
  ])("fails with %s", (_name, disposition, type) => {
    expect(() => exportFileName(disposition, type)).toThrow(INVALID_EXPORT_METADATA);
  });
});

describe("saving the document", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [true, true],
    [false, false],
  ])("in the shell: raw bytes with X-Export-Filename; the dialog answers %s", async (answer, saved) => {
    const env = installFakes({ desktop: true });
    env.commands.set("save_export_document", () => answer);
    const bytes = new TextEncoder().encode("%PDF-1.7 test").buffer;
    expect(await saveExportDocument(bytes, "sarvo-2024.pdf", PDF)).toBe(saved);
    const [url, init] = (globalThis.fetch as Mock).mock.calls[0] as [string, RequestInit];
    expect(url).toMatch(/save_export_document$/);
    const headers = init.headers as Record<string, string>;
    expect(headers["X-Export-Filename"]).toBe("sarvo-2024.pdf");
    expect(headers["Content-Type"]).toBe("application/octet-stream");
    expect(new Uint8Array(init.body as ArrayBuffer)).toEqual(new Uint8Array(bytes));
  });

  it("in a browser: a hidden link to an object address, released after 30 s", async () => {
    vi.useFakeTimers();
    const create = vi.fn(() => "blob:test/1");
    const revoke = vi.fn();
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke }));
    const clicked: Array<{ href: string; download: string; inDocument: boolean }> = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.href, download: this.download, inDocument: document.body.contains(this) });
    });
    expect(await saveExportDocument(new ArrayBuffer(4), "sarvo-2024.docx", DOCX)).toBe(true);
    expect(click).toHaveBeenCalledTimes(1);
    expect(clicked).toEqual([{ href: "blob:test/1", download: "sarvo-2024.docx", inDocument: true }]);
    expect(document.querySelectorAll("a")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(revoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(revoke).toHaveBeenCalledWith("blob:test/1");
    vi.useRealTimers();
  });
});

// A fake service for the dialog: replies by path, recorded in order.
type Reply = { status: number; body?: unknown; headers?: Record<string, string> } | "offline";
function fakeClient() {
  const calls: Array<{ method: string; path: string; options: any }> = [];
  const queues = new Map<string, Reply[]>();
  const answer = async (method: string, path: string, options: any) => {
    calls.push({ method, path, options });
    const queue = queues.get(`${method} ${path}`) ?? [];
    const reply = queue.length > 1 ? queue.shift()! : queue[0];
    if (!reply) throw new Error(`no reply for ${method} ${path}`);
    if (reply === "offline") throw new TypeError("Failed to fetch");
    const response = new Response(null, { status: reply.status, headers: reply.headers });
    const ok = reply.status >= 200 && reply.status < 300;
    return { data: ok ? reply.body : undefined, error: ok ? undefined : (reply.body ?? { code: "empty_error_reply" }), response };
  };
  return {
    calls,
    reply(method: string, path: string, ...replies: Reply[]) {
      queues.set(`${method} ${path}`, replies);
    },
    client: {
      GET: (path: string, options: any) => answer("GET", path, options),
      POST: (path: string, options: any) => answer("POST", path, options),
    } as any,
  };
}

const JOB = "/api/record-exports/{uuid}/";
const DOWNLOAD = "/api/record-exports/{uuid}/download/";
const job = (status: string, extra: Partial<ExportJob> = {}) => ({ status: 200, body: { uuid: "job-1", status, ...extra } });
const pdf = { status: 200, body: new TextEncoder().encode("%PDF-1.7").buffer, headers: { "Content-Type": PDF, "Content-Disposition": 'attachment; filename="sarvo-2024.pdf"' } };

describe("export dialog: job and polling", () => {
  beforeEach(() => {
    // The fake clock also moves Date.now, which the dialog reads for its 5-minute window.
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  function dialog(service: ReturnType<typeof fakeClient>, options: { patient?: boolean; beforeExport?: () => Promise<boolean> } = {}) {
    const save = vi.fn(async () => true);
    const state = new ExportDialogState({
      client: service.client,
      ...(options.patient ? { patientUuid: "patient-1" } : { sessionUuid: "session-1" }),
      beforeExport: options.beforeExport ?? (async () => true),
      language: () => "fr",
      timezone: () => "Europe/Paris",
      save,
    });
    state.opened();
    return { state, save };
  }
  async function advance(ms: number) {
    await vi.advanceTimersByTimeAsync(ms);
  }
  const jobReads = (service: ReturnType<typeof fakeClient>) => service.calls.filter((c) => c.path === JOB).length;

  it("requests the job, checks it every 2 s, and downloads it at once when it is ready", async () => {
    const service = fakeClient();
    service.reply("POST", "/api/record-exports/", job("pending"));
    service.reply("GET", JOB, job("pending"), job("processing"), job("ready"));
    service.reply("GET", DOWNLOAD, pdf);
    const { state, save } = dialog(service);
    await state.requestExport();
    expect(service.calls[0].options.body).toEqual({
      file_format: "pdf",
      session_uuid: "session-1",
      session_scope: "none",
      session_uuids: [],
      language: "fr",
      timezone_name: "Europe/Paris",
    });
    expect(state.view).toBe("preparing");
    expect(jobReads(service)).toBe(1);
    await advance(EXPORT_POLL_MS - 1);
    expect(jobReads(service)).toBe(1);
    await advance(1);
    expect(jobReads(service)).toBe(2);
    await advance(EXPORT_POLL_MS);
    expect(state.view).toBe("ready");
    expect(save).toHaveBeenCalledWith(expect.any(ArrayBuffer), "sarvo-2024.pdf", PDF);
    expect(service.calls.filter((c) => c.path === DOWNLOAD)[0].options.parseAs).toBe("arrayBuffer");
    await advance(60_000);
    expect(jobReads(service)).toBe(3);
    expect(state.message).toBe("");
  });

  it("stops after 5 minutes with Check status, which opens a new 5-minute window", async () => {
    const service = fakeClient();
    service.reply("POST", "/api/record-exports/", job("pending"));
    service.reply("GET", JOB, job("pending"));
    const { state } = dialog(service);
    await state.requestExport();
    await advance(EXPORT_PATIENCE_MS + 10_000);
    const reads = jobReads(service);
    expect(reads).toBe(EXPORT_PATIENCE_MS / EXPORT_POLL_MS + 1);
    expect(state.view).toBe("preparing");
    expect(state.message).toBe("Preparation is taking longer than expected. You can check its status again.");
    await advance(60_000);
    expect(jobReads(service)).toBe(reads);
    await state.checkStatus();
    expect(state.message).toBe("");
    await advance(EXPORT_PATIENCE_MS - EXPORT_POLL_MS);
    expect(jobReads(service)).toBe(reads + EXPORT_PATIENCE_MS / EXPORT_POLL_MS);
    expect(state.message).toBe("");
    await advance(EXPORT_POLL_MS);
    expect(state.message).toMatch(/longer than expected/);
  });

  it.each([
    ["a failed job, too large", [job("failed", { error_code: "document_too_large" })], "failed", "This dossier is too large to export at once. Please select fewer sessions."],
    ["a failed job", [job("failed", { error_code: "renderer_crashed" })], "failed", "The document could not be prepared. Please try again."],
    ["a job that is gone", [{ status: 404, body: { code: "not_found" } }], "failed", "Unable to check the export status. Please try again."],
    ["an unreadable status", [{ status: 503 }], "preparing", "Unable to check the export status. Please try again."],
    ["no connection", ["offline" as const], "preparing", "Unable to check the export status. Please try again."],
  ])("%s ends the checks", async (_name, replies, view, message) => {
    const service = fakeClient();
    service.reply("POST", "/api/record-exports/", job("pending"));
    service.reply("GET", JOB, ...(replies as Reply[]));
    const { state, save } = dialog(service);
    await state.requestExport();
    expect(state.view).toBe(view);
    expect(state.message).toBe(message);
    await advance(60_000);
    expect(jobReads(service)).toBe(1);
    expect(save).not.toHaveBeenCalled();
    if (view === "failed") {
      state.retry();
      expect([state.view, state.job, state.message]).toEqual(["options", null, ""]);
    }
  });

  it.each([
    ["fields not saved", { beforeExport: false }, [], "Your latest changes could not be saved. Please try again before exporting."],
    ["a refusal with a message", {}, [{ status: 400, body: { code: "validation_error", message: "Choose a format." } }], "Choose a format."],
    ["a refusal without a message", {}, [{ status: 400, body: { code: "validation_error" } }], ""],
    ["an empty refusal", {}, [{ status: 502 }], "Unable to request the export. Please try again."],
    ["an empty success", {}, [{ status: 200 }], "Unable to request the export. Please try again."],
    ["no connection", {}, ["offline" as const], "Unable to request the export. Please try again."],
  ])("a job request with %s stays on the options", async (_name, options, replies, message) => {
    const service = fakeClient();
    if (replies.length) service.reply("POST", "/api/record-exports/", ...(replies as Reply[]));
    const { state } = dialog(service, { beforeExport: async () => (options as { beforeExport?: boolean }).beforeExport ?? true });
    await state.requestExport();
    expect(state.view).toBe("options");
    expect(state.message).toBe(message);
    expect(state.requesting).toBe(false);
    expect(service.calls.filter((c) => c.method === "POST")).toHaveLength(replies.length ? 1 : 0);
  });

  it.each([
    ["a refused download", { status: 410, body: { code: "expired" } }, true],
    ["no content type", { status: 200, body: new ArrayBuffer(3), headers: { "Content-Disposition": 'attachment; filename="sarvo-a.pdf"' } }, true],
    ["an invalid name", { ...pdf, headers: { ...pdf.headers, "Content-Disposition": 'attachment; filename="../../evil.pdf"' } }, true],
    ["a cancelled save dialog", pdf, false],
  ])("%s leaves the dialog ready", async (_name, reply, failed) => {
    const service = fakeClient();
    service.reply("POST", "/api/record-exports/", job("ready"));
    service.reply("GET", JOB, job("ready"));
    service.reply("GET", DOWNLOAD, reply as Reply);
    const { state, save } = dialog(service);
    save.mockResolvedValue(false);
    await state.requestExport();
    expect(state.view).toBe("ready");
    expect(state.message).toBe(failed ? "Unable to download the document. Please try again, or close and reopen the export if the file has expired." : "");
    expect(save).toHaveBeenCalledTimes(failed ? 0 : 1);
    if (failed) expect(console.error).toHaveBeenCalledWith("Document export download failed", expect.anything());
  });

  it("closed while preparing and reopened once ready, it shows the options and downloads nothing", async () => {
    const service = fakeClient();
    service.reply("POST", "/api/record-exports/", job("pending"));
    service.reply("GET", JOB, job("pending"), job("ready"));
    const { state, save } = dialog(service);
    await state.requestExport();
    state.closed();
    await advance(EXPORT_POLL_MS);
    expect(state.view).toBe("ready");
    expect(save).not.toHaveBeenCalled();
    state.opened();
    expect([state.view, state.job]).toEqual(["options", null]);
  });

  it("leaving the page ends the checks and every request without a message", async () => {
    const service = fakeClient();
    service.reply("POST", "/api/record-exports/", job("pending"));
    service.reply("GET", JOB, job("pending"));
    const { state } = dialog(service);
    await state.requestExport();
    state.dispose();
    await advance(60_000);
    expect(jobReads(service)).toBe(1);
    expect(service.calls[1].options.signal.aborted).toBe(true);
    expect(state.message).toBe("");
  });

  it("a patient export with selected sessions: paging keeps the selection, and nothing selected keeps Export disabled", async () => {
    const service = fakeClient();
    const entries = (from: number) => Array.from({ length: 10 }, (_, i) => ({ uuid: `s${from + i}`, title: `S${from + i}`, created_at: "2024-05-01T10:00:00Z" }));
    service.reply("GET", "/api/v3/sessions/", { status: 200, body: { results: entries(0), next: "page2" } }, { status: 200, body: { results: entries(10), next: null } }, { status: 500 });
    service.reply("POST", "/api/record-exports/", job("pending"));
    service.reply("GET", JOB, job("pending"));
    const { state } = dialog(service, { patient: true });
    state.chooseScope("selected");
    expect(state.exportDisabled).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(service.calls[0].options.params.query).toEqual({ patient: "patient-1", page: 1, page_size: 10 });
    expect([state.sessions.length, state.sessionsHasNext]).toEqual([10, true]);
    state.toggleSession("s1", true);
    await state.loadSessions(2);
    expect([state.sessionsPage, state.sessionsHasNext]).toEqual([2, false]);
    state.toggleSession("s12", true);
    state.toggleSession("s12", false);
    state.toggleSession("s13", true);
    await state.loadSessions(1);
    expect(state.sessionsFailed).toBe(true);
    expect(console.error).toHaveBeenCalledWith("Export session selection failed", expect.anything());
    expect(state.exportDisabled).toBe(false);
    await state.requestExport();
    expect(service.calls.find((c) => c.method === "POST")!.options.body).toMatchObject({
      patient_uuid: "patient-1",
      session_scope: "selected",
      session_uuids: ["s1", "s13"],
    });
  });
});
