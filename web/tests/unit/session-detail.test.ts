// The session workspace's rules apart from its looks: how often the store reads the session again
// (and that its timer restarts only when that pace changes), reads that join, the 30 s focus
// refresh, the report hint, the breadcrumb's cut, the title editor's saves and the preparation
// panel's steps and tips.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionDetailStore } from "$lib/sessions/detail/session-detail-store.svelte";
import {
  autoGenerationMinutes,
  breadcrumbTitle,
  generateAction,
  pollInterval,
  reportHint,
  type SessionRecord,
} from "$lib/sessions/detail/session";
import { SessionTitleSaver } from "$lib/sessions/detail/title-editor.svelte";
import { nextTipIndex, preparationNotice, preparationSteps, preparationTips, shownStep, tipDurationMs } from "$lib/reports/preparation";

const UUID = "7f6c2f4e-3a1b-4c2d-9e8f-0a1b2c3d4e5f";
const REPORT = {
  concise_summary: "a",
  detailed_summary: "b",
  next_session_topics: "c",
  concise_summary_is_custom: false,
  detailed_summary_is_custom: false,
  next_session_topics_is_custom: false,
};

function session(fields: Partial<SessionRecord> = {}): SessionRecord {
  return {
    uuid: UUID,
    title: "Session",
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
const recording = (status: string) => ({ uuid: `r-${status}`, status });

type IntervalCase = readonly [string, SessionRecord, number | null];

describe("poll interval", () => {
  it.each<IntervalCase>([
    ["a report being prepared", session({ report_status: "processing" }), 1_500],
    ["a report waiting for the transcription", session({ report_status: "awaiting_transcription" }), 1_500],
    ...["recording", "stopping", "finalizing", "interrupted"].map(
      (status): IntervalCase => [`a capture ${status}`, session({ report_status: "ready", report: REPORT, recordings: [recording(status)] }), 1_500],
    ),
    ["a capture pending while an automatic report may come", session({ can_generate_report: true, recordings: [recording("stopping")] }), 1_500],
    ["only an automatic report may come", session({ report_status: "none", can_generate_report: true }), 15_000],
    ["no report and nothing to generate from", session({ report_status: "none", can_generate_report: false }), null],
    ["a ready report with changed inputs", session({ report_status: "ready", report: REPORT, can_generate_report: true }), null],
    ["a failed report", session({ report_status: "failed", can_generate_report: true }), null],
    ...["finalized", "failed", "cancelled"].map(
      (status): IntervalCase => [`a capture ${status}`, session({ report_status: "ready", report: REPORT, recordings: [recording(status)] }), null],
    ),
  ])("%s", (_name, record, interval) => {
    expect(pollInterval(record)).toBe(interval);
  });
});

describe("session detail store", () => {
  let reads: Array<{ resolve: (value: SessionRecord) => void; reject: (error: unknown) => void }>;
  let client: { GET: ReturnType<typeof vi.fn> };
  let stores: SessionDetailStore[];

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    reads = [];
    stores = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    client = {
      GET: vi.fn(
        () =>
          new Promise((resolve, reject) => {
            reads.push({
              resolve: (data) => resolve({ data, error: undefined, response: new Response(null, { status: 200 }) }),
              reject,
            });
          }),
      ),
    };
  });
  afterEach(() => {
    for (const store of stores) store.destroy();
    vi.useRealTimers();
  });

  function store(start: SessionRecord, onError?: (error: unknown) => void): SessionDetailStore {
    const created = new SessionDetailStore(start, { client: client as never, onError });
    stores.push(created);
    return created;
  }

  /** Answers every read that is waiting with `next`. */
  async function answer(next: SessionRecord): Promise<void> {
    for (const read of reads.splice(0)) read.resolve(next);
    await vi.advanceTimersByTimeAsync(0);
  }

  it("polls every 1.5 s while the report is prepared, then every 15 s, then stops, restarting its timer only on a change of pace", async () => {
    const setInterval = vi.spyOn(globalThis, "setInterval");
    const s = store(session({ report_status: "processing" }));
    s.startPolling();
    expect(s.pollingIntervalMs).toBe(1_500);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(client.GET).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(client.GET).toHaveBeenCalledTimes(1);
    // Still in progress: the same pace keeps the same timer.
    await answer(session({ report_status: "processing" }));
    await vi.advanceTimersByTimeAsync(1_500);
    expect(client.GET).toHaveBeenCalledTimes(2);
    expect(setInterval).toHaveBeenCalledTimes(1);

    // Failed, with a generation possible: nothing more comes by itself.
    await answer(session({ report_status: "failed", can_generate_report: true }));
    expect(s.pollingIntervalMs).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(client.GET).toHaveBeenCalledTimes(2);

    // Adopting a session that may be prepared automatically: the slow pace.
    s.adopt(session({ report_status: "none", can_generate_report: true }));
    expect(s.pollingIntervalMs).toBe(15_000);
    expect(setInterval).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(client.GET).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(client.GET).toHaveBeenCalledTimes(3);
    await answer(session({ report_status: "ready", report: REPORT }));
    expect(s.current.report).toEqual(REPORT);
    expect(s.pollingIntervalMs).toBeNull();
  });

  it("stopPolling and destroy end the timer; a destroyed store adopts and reads nothing", async () => {
    const s = store(session({ report_status: "processing" }));
    s.startPolling();
    s.stopPolling();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(client.GET).not.toHaveBeenCalled();
    s.startPolling();
    s.destroy();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(client.GET).not.toHaveBeenCalled();
    s.adopt(session({ title: "Later" }));
    expect(s.current.title).toBe("Session");
    expect(await s.refresh()).toBeNull();
    expect(client.GET).not.toHaveBeenCalled();
  });

  it("adopts only its own session", () => {
    const s = store(session());
    s.adopt(session({ uuid: "another", title: "Other" }));
    expect(s.current.title).toBe("Session");
    s.adopt(session({ title: "Renamed" }));
    expect(s.current.title).toBe("Renamed");
  });

  it("a read that brings the session as it is keeps the record shown; any change of it replaces the record", async () => {
    const shown = session({ recordings: [{ uuid: "r-1", status: "recording", segments: [1, 2], duration: null }] });
    const s = store(shown);
    s.startPolling();
    expect(s.pollingIntervalMs).toBe(1_500);
    const same = structuredClone(shown);
    await vi.advanceTimersByTimeAsync(1_500);
    // The same entries in another order are the same session.
    await answer({ ...same, recordings: same.recordings.map((r) => ({ duration: r.duration, status: r.status, uuid: r.uuid, segments: r.segments })) } as SessionRecord);
    expect(s.current).toBe(shown);
    expect(s.lastRefreshedAtMs).not.toBeNull();
    for (const changed of [
      { ...same, title: "Renamed" },
      { ...same, recordings: [{ ...same.recordings[0], segments: [1, 2, 3] }] },
      { ...same, recordings: [{ ...same.recordings[0], duration: 0 }] },
      { ...same, recordings: [...same.recordings, { uuid: "r-2", status: "stopping" }] },
      { ...same, recordings: [{ ...same.recordings[0], extra: null }] },
      { ...same, notes: null },
    ]) {
      const before = s.current;
      await vi.advanceTimersByTimeAsync(1_500);
      await answer(changed as SessionRecord);
      expect(s.current).not.toBe(before);
      expect(s.current).toEqual(changed);
    }
  });

  it("a second refresh joins the running read; a visible one counts while it runs", async () => {
    const s = store(session());
    const silent = s.refresh();
    const visible = s.refresh({ visible: true });
    expect(client.GET).toHaveBeenCalledTimes(1);
    expect(s.isRefreshing).toBe(true);
    await answer(session({ title: "Fresh" }));
    expect(await silent).toMatchObject({ title: "Fresh" });
    expect(await visible).toMatchObject({ title: "Fresh" });
    expect(s.isRefreshing).toBe(false);
    expect(s.lastRefreshedAtMs).toBe(Date.now());
  });

  it("a failed read is kept and told once; it throws only for a caller that asks", async () => {
    const onError = vi.fn();
    const s = store(session(), onError);
    const silent = s.refresh();
    const loud = s.refresh({ throwOnError: true });
    reads.splice(0).forEach((read) => read.reject(new TypeError("Failed to fetch")));
    expect(await silent).toBeNull();
    await expect(loud).rejects.toThrow("Failed to fetch");
    expect(onError).toHaveBeenCalledTimes(1);
    expect(s.lastRefreshError).toBeInstanceOf(TypeError);
    expect(console.error).toHaveBeenCalledWith("[session-v3] detail refresh failed:", expect.any(TypeError));
    // A session adopted later clears the error.
    s.adopt(session());
    expect(s.lastRefreshError).toBeNull();
  });

  it("a refused read keeps the service's message", async () => {
    client.GET.mockResolvedValueOnce({ data: undefined, error: { code: "not_found", message: "Session not found." }, response: new Response(null, { status: 404 }) });
    const s = store(session());
    await expect(s.refresh({ throwOnError: true })).rejects.toMatchObject({ message: "Session not found.", status: 404 });
  });

  it("focus refreshes read at most once per 30 s, counted from the last read's start", async () => {
    const s = store(session());
    // Created just now: a refocus within 30 s reads nothing.
    await vi.advanceTimersByTimeAsync(29_999);
    void s.refreshIfStale();
    expect(client.GET).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    void s.refreshIfStale();
    void s.refreshIfStale();
    expect(client.GET).toHaveBeenCalledTimes(1);
    await answer(session());
    await vi.advanceTimersByTimeAsync(10_000);
    void s.refreshIfStale();
    expect(client.GET).toHaveBeenCalledTimes(1);
    void s.refreshIfStale({ minIntervalMs: 5_000 });
    expect(client.GET).toHaveBeenCalledTimes(2);
  });
});

describe("report hint and generate button", () => {
  it.each([
    [{ can_generate_report: true, report_status: "none" }, "auto-generation"],
    [{ can_generate_report: true, report_status: "ready" }, null],
    [{ can_generate_report: true, report_status: "failed" }, null],
    [{ can_generate_report: false, report_status: "processing" }, "in-progress"],
    [{ can_generate_report: false, report_status: "awaiting_transcription" }, "in-progress"],
    [{ can_generate_report: false, report_status: "none" }, "add-content"],
    [{ can_generate_report: false, report_status: "ready" }, "up-to-date"],
    [{ can_generate_report: false, report_status: "failed" }, "nothing-usable"],
    [{ can_generate_report: false, report_status: "unknown" }, null],
  ] as const)("%j gives %s", (fields, hint) => {
    expect(reportHint(session(fields))).toBe(hint);
  });

  it.each([
    [20, 1],
    [0, 1],
    [89, 1],
    [90, 2],
    [600, 10],
    [629, 10],
  ])("an automatic delay of %i s reads %i min", (seconds, minutes) => {
    expect(autoGenerationMinutes(seconds)).toBe(minutes);
  });

  it.each([
    [{ report_status: "failed", report: REPORT }, "retry"],
    [{ report_status: "ready", report: REPORT }, "regenerate"],
    [{ report_status: "none", report: null }, "generate"],
  ] as const)("%j: %s", (fields, action) => {
    expect(generateAction(session(fields))).toBe(action);
  });
});

describe("breadcrumb title", () => {
  it.each([
    ["Short title", "Short title"],
    ["a".repeat(28), "a".repeat(28)],
    ["a".repeat(29), `${"a".repeat(28)}…`],
    ["Follow-up on sleep and work rhythm", "Follow-up on sleep and work…"],
    // Trailing spaces of the cut are dropped before the ellipsis.
    [`${"a".repeat(26)}   tail`, `${"a".repeat(26)}…`],
    ["Séance du 16 déc. 2026 — Camille Durand", "Séance du 16 déc. 2026 — Cam…"],
  ])("%j shows as %j", (title, shown) => {
    expect(breadcrumbTitle(title)).toBe(shown);
  });
});

describe("session title editor", () => {
  function saver(current = "Session of Monday") {
    const send = vi.fn(async (title: string) => ({ data: { title }, error: undefined as unknown }));
    const onSaved = vi.fn();
    let title = current;
    const s = new SessionTitleSaver({
      currentTitle: () => title,
      send,
      onSaved: (fields) => {
        onSaved(fields);
        title = fields.title ?? title;
      },
    });
    return { s, send, onSaved };
  }

  it("sends nothing for the same title with spaces around it, and ends editing", async () => {
    const { s, send } = saver();
    s.start();
    s.draft = "   Session of Monday  ";
    expect(await s.save()).toBe(true);
    expect(send).not.toHaveBeenCalled();
    expect(s.editing).toBe(false);
  });

  it("sends the trimmed title once (a second save joins), merges the reply and ends editing", async () => {
    const { s, send, onSaved } = saver();
    s.start();
    s.draft = "  New title ";
    const first = s.save();
    const second = s.save();
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(send).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledWith("New title");
    expect(onSaved).toHaveBeenCalledWith({ title: "New title" });
    expect(s.editing).toBe(false);
  });

  it("a reply without data counts as refused; Escape drops the edit", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { s, send } = saver();
    send.mockResolvedValueOnce({ data: undefined as never, error: undefined });
    s.start();
    s.draft = "Other";
    expect(await s.save()).toBe(false);
    expect(s.status.status).toBe("error");
    expect(s.editing).toBe(true);
    s.discard();
    expect(s.status.status).toBe("idle");
    expect(s.editing).toBe(false);
    // The field's blur after Escape finds nothing to send.
    expect(await s.save()).toBe(true);
    expect(send).toHaveBeenCalledTimes(1);
  });

  it("flush saves an open edit and answers false when it fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { s, send } = saver();
    expect(await s.flush()).toBe(true);
    s.start();
    s.draft = "Flushed";
    expect(await s.flush()).toBe(true);
    expect(send).toHaveBeenCalledWith("Flushed");
    s.start();
    s.draft = "Refused";
    send.mockResolvedValueOnce({ data: undefined as never, error: { code: "validation_error" } });
    expect(await s.flush()).toBe(false);
  });
});

describe("report preparation panel", () => {
  it("has the capture steps only when the session has recordings, and moves every 10 s", () => {
    expect(preparationSteps(false)).toEqual(["anonymizing", "securing", "generating"]);
    expect(preparationSteps(true)).toEqual(["receiving_audio", "transcribing", "anonymizing", "securing", "generating"]);
    expect([0, 9_999, 10_000, 29_999, 30_000, 55_000].map((ms) => shownStep(ms, 3))).toEqual([0, 0, 1, 2, 0, 2]);
  });

  it.each([
    [119_999, false, null],
    [120_000, false, "slow"],
    [0, true, "interrupted"],
    [200_000, true, "interrupted"],
  ] as const)("after %i ms, interrupted %s: notice %s", (elapsed, interrupted, notice) => {
    expect(preparationNotice(elapsed, interrupted)).toBe(notice);
  });

  it.each([
    [{ capturePending: false, hasNotes: false, hasRecordings: false }, ["review", "keep_using"]],
    [{ capturePending: true, hasNotes: true, hasRecordings: true }, ["review", "notes_complement", "several_captures"]],
    [{ capturePending: false, hasNotes: true, hasRecordings: false }, ["review", "keep_using"]],
    [{ capturePending: false, hasNotes: false, hasRecordings: true }, ["review", "keep_using", "several_captures"]],
  ])("tips for %j start with %j, then the fixed ones", (conditions, first) => {
    const tips = preparationTips(conditions);
    expect(tips.slice(0, first.length)).toEqual(first);
    expect(tips.slice(first.length)).toEqual(["fixed_1", "fixed_2", "fixed_3", "fixed_4", "fixed_5", "fixed_6", "fixed_7"]);
  });

  it("the next tip is always another one, whatever the draw", () => {
    for (const count of [2, 3, 9]) {
      for (let current = 0; current < count; current++) {
        for (const draw of [0, 0.25, 0.5, 0.999999]) {
          const next = nextTipIndex(current, count, () => draw);
          expect(next).not.toBe(current);
          expect(next).toBeGreaterThanOrEqual(0);
          expect(next).toBeLessThan(count);
        }
      }
    }
  });

  it.each([
    ["Short tip.", 7_000],
    [Array.from({ length: 20 }, () => "word").join(" "), 7_500],
    [Array.from({ length: 30 }, () => "word").join(" "), 10_500],
  ])("%j stays %i ms", (text, ms) => {
    expect(tipDurationMs(text)).toBe(ms);
  });
});
