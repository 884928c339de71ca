// What the capture views show: elapsed times, durations, chips, diagnostics, start errors, the
// meter's fraction, and the convergence polling after a cancel.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  formatElapsed,
  formatRecordingDuration,
  levelFraction,
  normalisePath,
  recordingChip,
  recordingDiagnostic,
  startErrorMessage,
} from "$lib/capture/presentation";
import { CONVERGENCE_WAITS_MS, startConvergencePolling } from "$lib/capture/convergence";

describe("capture presentation", () => {
  it.each([
    [5_000, "0 min 5 s"],
    [59_999, "0 min 59 s"],
    [61_000, "1 min 1 s"],
    [3_600_000, "1 h 0 min 0 s"],
    [3_725_000, "1 h 2 min 5 s"],
  ])("elapsed %d ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it.each([
    [{ available_audio_duration_ms: 999 }, null],
    [{ available_audio_duration_ms: 45_900 }, "45 s"],
    [{ available_audio_duration_ms: 125_000 }, "2 min 5 s"],
    [{ available_audio_duration_ms: 3_601_000 }, "1 h 0 min 1 s"],
    [{ started_at: "2026-12-16T07:00:00Z", capture_closed_at: "2026-12-16T07:00:30Z" }, "30 s"],
    [{ started_at: "2026-12-16T07:00:00Z", ended_at: "2026-12-16T07:01:00Z" }, "1 min 0 s"],
    [{ started_at: "2026-12-16T07:00:00Z" }, null],
    [{ started_at: "not a time", ended_at: "2026-12-16T07:01:00Z" }, null],
  ])("duration of %o reads %s", (fields, text) => expect(formatRecordingDuration({ uuid: "r", status: "finalized", ...fields })).toBe(text));

  it.each([
    ["recording", null, "Capture in progress", "primary"],
    ["stopping", null, "Preparing capture", "primary"],
    ["finalizing", null, "Preparing capture", "primary"],
    ["finalized", "partial", "Partial capture ready", "warning"],
    ["finalized", "complete", "Capture ready", "success"],
    ["interrupted", null, "Capture interrupted", "muted"],
    ["failed", null, "Capture unusable", "destructive"],
    ["cancelled", null, "Capture cancelled", "muted"],
    ["exotic", null, "Unknown status (exotic)", "muted"],
  ])("status %s (%s) is the chip %s in %s", (status, completeness, text, tone) => {
    expect(recordingChip({ uuid: "r", status, audio_completeness: completeness })).toEqual({ text, tone });
  });

  it("names the diagnostics, the no-signal code first", () => {
    expect(recordingDiagnostic({ uuid: "r", status: "finalized", diagnostic_codes: ["backend_audio_no_usable_signal"], diagnostic_status: "error" })).toMatch(/^No usable sound/);
    expect(recordingDiagnostic({ uuid: "r", status: "finalized", diagnostic_status: "error" })).toMatch(/^A significant issue/);
    expect(recordingDiagnostic({ uuid: "r", status: "finalized", diagnostic_status: "warning" })).toMatch(/^Some parts/);
    expect(recordingDiagnostic({ uuid: "r", status: "finalized", diagnostic_status: "ok" })).toBeNull();
  });

  it.each([
    ["ConnectionUnavailable", /^Connection unavailable/],
    ["RecordingAlreadyActive", /^A capture is already in progress elsewhere/],
    ["PreferredMicrophoneUnavailable", /^Your usual microphone cannot be found/],
    ["NotFoundError", /^The selected microphone is unavailable/],
    ["NotReadableError", /^The selected microphone is unavailable/],
    ["OverconstrainedError", /^The selected microphone is unavailable/],
    ["DeclareError", /^Could not start the capture/],
    [null, /^Could not start the capture/],
  ])("start error %s", (name, text) => expect(startErrorMessage(name)).toMatch(text));

  it.each([
    [1, 1],
    [2, 1],
    [0.1, 2 / 3],
    [0.001, 0],
    [0.0001, 0],
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [null, 0],
  ])("an RMS of %s fills %d of the meter", (rms, fraction) => expect(levelFraction(rms as number)).toBeCloseTo(fraction, 6));

  it.each([
    ["/sessions-v3/abc/", "/sessions-v3/abc"],
    ["/sessions-v3/abc", "/sessions-v3/abc"],
    ["", "/"],
    ["/", "/"],
  ])("path %s compares as %s", (path, normal) => expect(normalisePath(path)).toBe(normal));
});

describe("convergence polling after a cancel", () => {
  afterEach(() => vi.useRealTimers());

  function client(replies: Array<() => unknown>) {
    const GET = vi.fn(async () => {
      const next = replies.length > 1 ? replies.shift()! : replies[0];
      return next() as never;
    });
    return { GET } as never as { GET: ReturnType<typeof vi.fn> };
  }

  it("reads 1.5 s after the cancel and stops once the recording is cancelled", async () => {
    vi.useFakeTimers();
    const recording = (status: string) => ({ data: { recordings: [{ uuid: "rec", status }] } });
    const c = client([() => recording("recording"), () => ({ data: undefined, error: { message: "boom" } }), () => recording("cancelled")]);
    const adopted: unknown[] = [];
    vi.spyOn(console, "warn").mockImplementation(() => {});
    startConvergencePolling({ client: c as never, sessionUuid: "s", recordingUuid: "rec", adopt: (s) => adopted.push(s) });
    await vi.advanceTimersByTimeAsync(1_499);
    expect(c.GET).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.GET).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(c.GET).toHaveBeenCalledTimes(3);
    expect(console.warn).toHaveBeenCalledWith("[audio-v3] backend convergence polling failed:", expect.objectContaining({ message: "boom" }));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(c.GET).toHaveBeenCalledTimes(3);
    expect(adopted).toHaveLength(2);
  });

  it("gives up quietly after 20 × 1.5 s and 6 × 5 s of waits", async () => {
    vi.useFakeTimers();
    expect(CONVERGENCE_WAITS_MS.reduce((a, b) => a + b, 0)).toBe(60_000);
    const c = client([() => ({ data: { recordings: [{ uuid: "rec", status: "recording" }] } })]);
    startConvergencePolling({ client: c as never, sessionUuid: "s", recordingUuid: "rec", adopt: () => {} });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(c.GET).toHaveBeenCalledTimes(25);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.GET).toHaveBeenCalledTimes(26);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(c.GET).toHaveBeenCalledTimes(26);
  });

  it("a recording gone from the session ends it, and a stop ends it too", async () => {
    vi.useFakeTimers();
    const gone = client([() => ({ data: { recordings: [] } })]);
    startConvergencePolling({ client: gone as never, sessionUuid: "s", recordingUuid: "rec", adopt: () => {} });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(gone.GET).toHaveBeenCalledTimes(1);
    const stopped = client([() => ({ data: { recordings: [{ uuid: "rec", status: "recording" }] } })]);
    const stop = startConvergencePolling({ client: stopped as never, sessionUuid: "s", recordingUuid: "rec", adopt: () => {} });
    await vi.advanceTimersByTimeAsync(3_000);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(stopped.GET).toHaveBeenCalledTimes(2);
  });
});
