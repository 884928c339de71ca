// The patient file beside a session and on its page, apart from its looks: what the detail sheet
// reads and when it drops a reply, which session it shows as the latest, that closing it ends its
// polling; the report viewer's store and title news; the past-sessions strip's refresh.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PastSessionsState } from "$lib/patients/past-sessions.svelte";
import { latestOtherSession, PatientSheetState } from "$lib/patients/patient-sheet.svelte";
import type { PatientRecord } from "$lib/patients/record";
import { ReportViewerState } from "$lib/patients/report-viewer.svelte";
import type { SessionRecord } from "$lib/sessions/detail/session";
import type { SessionListEntry } from "$lib/sessions/types";

const PATIENT = "0b6a4c5e-1f2d-4a3b-8c9d-0e1f2a3b4c5d";
const OTHER = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

type Reply = { data?: unknown; error?: unknown; response?: { status: number } };
interface Read {
  path: string;
  query: Record<string, unknown> | undefined;
  resolve: (reply: Reply) => void;
}

/** A client whose every GET waits until the test answers it. */
function pendingClient() {
  const reads: Read[] = [];
  const GET = vi.fn(
    (path: string, options: { params?: { path?: { uuid?: string }; query?: Record<string, unknown> } }) =>
      new Promise<Reply>((resolve) => {
        const uuid = options.params?.path?.uuid;
        reads.push({
          path: uuid ? path.replace("{uuid}", uuid) : path,
          query: options.params?.query,
          resolve: (reply) => resolve({ response: { status: reply.error === undefined ? 200 : 400 }, ...reply }),
        });
      }),
  );
  /** Answers the oldest waiting read of `path`. */
  async function answer(path: string, reply: Reply): Promise<void> {
    const index = reads.findIndex((r) => r.path === path);
    if (index < 0) throw new Error(`no read of ${path} waits (${reads.map((r) => r.path).join(", ")})`);
    reads.splice(index, 1)[0].resolve(reply);
    await vi.advanceTimersByTimeAsync(0);
  }
  return { client: { GET } as never, GET, reads, answer };
}

function patient(fields: Partial<PatientRecord> = {}): PatientRecord {
  return {
    uuid: PATIENT,
    first_name: "Camille",
    last_name: "Bernard",
    date_of_birth: null,
    sex: null,
    email: null,
    phone_number: null,
    city: null,
    address: null,
    misc: null,
    summary: null,
    follow_up_items: [],
    manual_notes: "",
    record_update_status: "up_to_date",
    ...fields,
  };
}

const entry = (uuid: string, title = `Session ${uuid}`): SessionListEntry => ({ uuid, title, created_at: "2026-03-02T10:00:00Z", patient: null });

function session(fields: Partial<SessionRecord> = {}): SessionRecord {
  return {
    uuid: "s1",
    title: "Sleep and work",
    title_source: "generated",
    patient: null,
    notes: { content: "" },
    report: null,
    report_status: "none",
    can_generate_report: false,
    report_inputs_changed: false,
    report_auto_generation_delay_seconds: 600,
    recordings: [],
    is_demo: false,
    ...fields,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the sheet's latest session", () => {
  it.each([
    ["the newest when it is another session", ["a", "b"], "x", "a"],
    ["the next one when the newest is the session being edited", ["x", "b"], "x", "b"],
    ["none when the only session is the one being edited", ["x"], "x", null],
    ["none without sessions", [], "x", null],
  ])("%s", (_, uuids, current, expected) => {
    expect(latestOtherSession(uuids.map((u) => entry(u)), current)?.uuid ?? null).toBe(expected);
  });
});

describe("the patient detail sheet", () => {
  it("reads the patient and the 2 newest sessions at once, then polls the record until it is up to date", async () => {
    const { client, GET, reads, answer } = pendingClient();
    const sheet = new PatientSheetState(client, PATIENT);
    const opened = sheet.open();
    expect(sheet.view).toBe("loading");
    expect(reads.map((r) => [r.path, r.query])).toEqual([
      [`/api/patients/${PATIENT}/`, undefined],
      ["/api/v3/sessions/", { patient: PATIENT, page: 1, page_size: 2 }],
    ]);
    await answer("/api/v3/sessions/", { data: { results: [entry("x"), entry("b")], count: 2, next: null } });
    await answer(`/api/patients/${PATIENT}/`, { data: patient({ record_update_status: "updating" }) });
    await opened;
    expect(sheet.view).toBe("ready");
    expect(sheet.sessions).toEqual({ state: "ready", sessions: [entry("x"), entry("b")] });

    await vi.advanceTimersByTimeAsync(2_000);
    expect(GET).toHaveBeenCalledTimes(3);
    await answer(`/api/patients/${PATIENT}/`, { data: patient({ record_update_status: "up_to_date", manual_notes: "New" }) });
    expect(sheet.patient?.manual_notes).toBe("New");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(GET).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["a refusal with a message", { error: { code: "not_found", message: "Patient not found." } }, "Patient not found."],
    ["a refusal without a message", { error: { code: "server_error" } }, "Patient detail sheet request failed."],
    ["a reply without data", { data: undefined }, "Patient detail sheet request failed."],
    ["a reply for another patient", { data: patient({ uuid: OTHER }) }, "Patient detail sheet returned an unexpected patient."],
  ])("fails on %s, and Retry opens it again", async (_, reply, message) => {
    const { client, answer } = pendingClient();
    const sheet = new PatientSheetState(client, PATIENT);
    const opened = sheet.open();
    await answer(`/api/patients/${PATIENT}/`, reply);
    await answer("/api/v3/sessions/", { data: { results: [], count: 0, next: null } });
    await opened;
    expect(sheet.view).toBe("failed");
    expect(sheet.store).toBeNull();
    expect(console.error).toHaveBeenCalledWith("[patients] detail sheet load failed:", expect.objectContaining({ message }));

    const again = sheet.open();
    expect(sheet.view).toBe("loading");
    await answer(`/api/patients/${PATIENT}/`, { data: patient() });
    await answer("/api/v3/sessions/", { data: { results: [], count: 0, next: null } });
    await again;
    expect(sheet.view).toBe("ready");
  });

  it("a failed sessions read fails only the latest session, whose Retry reads them again", async () => {
    const { client, answer } = pendingClient();
    const sheet = new PatientSheetState(client, PATIENT);
    const opened = sheet.open();
    await answer(`/api/patients/${PATIENT}/`, { data: patient() });
    await answer("/api/v3/sessions/", { error: { code: "server_error" } });
    await opened;
    expect([sheet.view, sheet.sessions.state]).toEqual(["ready", "failed"]);
    const retried = sheet.retrySessions();
    expect(sheet.sessions.state).toBe("loading");
    await answer("/api/v3/sessions/", { data: { results: [entry("b")], count: 1, next: null } });
    await retried;
    expect(sheet.sessions).toEqual({ state: "ready", sessions: [entry("b")] });
  });

  it("drops the replies of an earlier opening, and closing ends the polling", async () => {
    const { client, GET, answer } = pendingClient();
    const sheet = new PatientSheetState(client, PATIENT);
    const first = sheet.open();
    sheet.close();
    const second = sheet.open();
    // The first opening's replies come last but change nothing.
    await answer(`/api/patients/${PATIENT}/`, { data: patient({ first_name: "Old" }) });
    await answer("/api/v3/sessions/", { data: { results: [entry("old")], count: 1, next: null } });
    await first;
    expect(sheet.view).toBe("loading");
    await answer(`/api/patients/${PATIENT}/`, { data: patient({ record_update_status: "waiting_for_report" }) });
    await answer("/api/v3/sessions/", { data: { results: [entry("new")], count: 1, next: null } });
    await second;
    expect([sheet.patient?.first_name, sheet.sessions]).toEqual(["Camille", { state: "ready", sessions: [entry("new")] }]);

    const reads = GET.mock.calls.length;
    sheet.close();
    expect([sheet.view, sheet.patient, sheet.store]).toEqual(["closed", null, null]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(GET).toHaveBeenCalledTimes(reads);
  });

  it("the context fold reads the context the first time it opens, and Retry after a failure", async () => {
    const { client, GET, answer } = pendingClient();
    const sheet = new PatientSheetState(client, PATIENT);
    const opened = sheet.open();
    await answer(`/api/patients/${PATIENT}/`, { data: patient() });
    await answer("/api/v3/sessions/", { data: { results: [], count: 0, next: null } });
    await opened;
    sheet.toggleContext();
    expect([sheet.contextShown, sheet.context.state]).toEqual([true, "loading"]);
    await answer(`/api/patients/${PATIENT}/context/`, { error: { code: "server_error" } });
    expect(sheet.context.state).toBe("failed");
    void sheet.readContext();
    await answer(`/api/patients/${PATIENT}/context/`, { data: { content: "Line one\nLine two" } });
    expect(sheet.context).toEqual({ state: "ready", text: "Line one\nLine two" });
    const reads = GET.mock.calls.length;
    sheet.toggleContext();
    sheet.toggleContext();
    expect(sheet.contextShown).toBe(true);
    expect(GET).toHaveBeenCalledTimes(reads);
  });
});

describe("the session report viewer", () => {
  it("keeps the session in a store that polls every 1.5 s while the report is prepared and tells each new title", async () => {
    const { client, GET, answer } = pendingClient();
    const titles: unknown[] = [];
    const viewer = new ReportViewerState({ client, onTitleUpdated: (change) => titles.push(change) });
    const shown = viewer.show("s1", "Sleep and work");
    expect(viewer.view).toBe("loading");
    await answer("/api/v3/sessions/s1/", { data: session({ report_status: "processing" }) });
    await shown;
    expect(viewer.view).toBe("ready");
    // The title the caller gave is the one read: nothing to tell.
    expect(titles).toEqual([]);
    expect(viewer.store?.pollingIntervalMs).toBe(1_500);

    await vi.advanceTimersByTimeAsync(1_500);
    expect(GET).toHaveBeenCalledTimes(2);
    const ready = session({ report_status: "ready", title: "Sleep, work and family", report: { concise_summary: "a" } as never });
    await answer("/api/v3/sessions/s1/", { data: ready });
    viewer.noteTitle("s1", ready.title, ready.title_source);
    expect(viewer.store?.current.report_status).toBe("ready");
    expect(viewer.store?.pollingIntervalMs).toBeNull();
    viewer.noteTitle("s1", ready.title, "manual");
    expect(titles).toEqual([
      { title: "Sleep, work and family", title_source: "generated" },
      { title: "Sleep, work and family", title_source: "manual" },
    ]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(GET).toHaveBeenCalledTimes(2);
    viewer.destroy();
  });

  it("drops an older session's reply, fails with Retry, and refreshes through the store once it has one", async () => {
    const { client, GET, answer } = pendingClient();
    const viewer = new ReportViewerState({ client });
    void viewer.show("s1", "One");
    const second = viewer.show("s2", "Two");
    await answer("/api/v3/sessions/s2/", { error: { code: "server_error", message: "Down" } });
    await second;
    expect(viewer.view).toBe("failed");
    expect(console.error).toHaveBeenCalledWith("Failed to load the selected patient session:", expect.objectContaining({ message: "Down" }));
    await answer("/api/v3/sessions/s1/", { data: session({ uuid: "s1", report_status: "ready" }) });
    expect([viewer.view, viewer.store]).toEqual(["failed", null]);

    const retried = viewer.refresh();
    await answer("/api/v3/sessions/s2/", { data: session({ uuid: "s2", report_status: "ready" }) });
    await retried;
    const store = viewer.store;
    expect(store?.current.uuid).toBe("s2");
    const refreshed = viewer.refresh();
    await answer("/api/v3/sessions/s2/", { data: session({ uuid: "s2", report_status: "failed" }) });
    await refreshed;
    expect(viewer.store).toBe(store);
    expect(store?.current.report_status).toBe("failed");
    expect(GET).toHaveBeenCalledTimes(4);
    viewer.destroy();
  });
});

describe("the past-sessions strip", () => {
  const page = (from: number, to: number, count: number, next: boolean) => ({
    data: { results: Array.from({ length: to - from }, (_, i) => entry(`s${from + i}`)), count, next: next ? "more" : null },
  });

  it("refreshing after 25 sessions were loaded reads three pages of 10 and keeps the selection", async () => {
    const { client, reads, answer } = pendingClient();
    const strip = new PastSessionsState(client, PATIENT, page(0, 10, 25, true).data);
    for (const [from, to, next] of [
      [10, 20, true],
      [20, 25, false],
    ] as const) {
      const more = strip.loadMore();
      await answer("/api/v3/sessions/", page(from, to, 25, next));
      await more;
    }
    expect(strip.sessions).toHaveLength(25);
    strip.select("s22");
    const epoch = strip.viewerEpoch;

    const refreshed = strip.refresh();
    // Loading more waits while the refresh runs.
    await strip.loadMore();
    await answer("/api/v3/sessions/", page(0, 10, 25, true));
    await answer("/api/v3/sessions/", page(10, 20, 25, true));
    await answer("/api/v3/sessions/", page(20, 25, 25, false));
    await refreshed;
    expect(reads).toHaveLength(0);
    expect(strip.sessions.map((s) => s.uuid)).toEqual(Array.from({ length: 25 }, (_, i) => `s${i}`));
    expect([strip.selected, strip.nextPage, strip.viewerEpoch]).toEqual(["s22", null, epoch + 1]);
  });

  it("a refresh that no longer finds the selection selects the first session; a failed one reports it", async () => {
    const { client, answer } = pendingClient();
    const strip = new PastSessionsState(client, PATIENT, { results: [entry("a"), entry("b")], count: 2, next: null });
    strip.select("b");
    const refreshed = strip.refresh();
    await answer("/api/v3/sessions/", { data: { results: [entry("n"), entry("a")], count: 2, next: null } });
    await refreshed;
    expect(strip.selected).toBe("n");
    const failed = expect(strip.refresh()).rejects.toThrow("Patient sessions refresh failed.");
    await answer("/api/v3/sessions/", { error: { code: "server_error" } });
    await failed;
    expect(strip.sessions.map((s) => s.uuid)).toEqual(["n", "a"]);
  });
});
