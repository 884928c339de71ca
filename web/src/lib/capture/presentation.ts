// The texts and colours of the capture views: elapsed time, durations, status chips, diagnostic
// messages and start errors.

import { m } from "$lib/paraglide/messages";

/** The meter's filled fraction: -60 dBFS and below empty, 0 dBFS full. */
export function levelFraction(rms: number | null | undefined): number {
  if (typeof rms !== "number" || !Number.isFinite(rms) || rms <= 0) return 0;
  const fraction = (20 * Math.log10(Math.min(rms, 1)) + 60) / 60;
  return Math.min(1, Math.max(0, fraction));
}

/** "{m} min {s} s" below an hour, "{h} h {m} min {s} s" from an hour. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  if (hours > 0) return m.capture_elapsed_hours({ hours, minutes, seconds });
  return m.capture_elapsed_minutes({ minutes, seconds });
}

export interface SessionRecordingView {
  uuid: string;
  status: string;
  audio_completeness?: string | null;
  available_audio_duration_ms?: number | null;
  started_at?: string | null;
  capture_closed_at?: string | null;
  ended_at?: string | null;
  diagnostic_codes?: string[] | null;
  diagnostic_status?: string | null;
}

function durationMs(r: SessionRecordingView): number | null {
  if (typeof r.available_audio_duration_ms === "number" && Number.isFinite(r.available_audio_duration_ms)) {
    return r.available_audio_duration_ms;
  }
  const end = r.capture_closed_at ?? r.ended_at;
  if (!r.started_at || !end) return null;
  const from = Date.parse(r.started_at);
  const to = Date.parse(end);
  if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
  return to - from;
}

/** The recording's length, or null under a second or when it cannot be told. */
export function formatRecordingDuration(r: SessionRecordingView): string | null {
  const ms = durationMs(r);
  if (ms === null) return null;
  const total = Math.floor(ms / 1000);
  if (total < 1) return null;
  if (total < 60) return m.capture_duration_seconds({ seconds: total });
  return formatElapsed(total * 1000);
}

export type ChipTone = "primary" | "warning" | "success" | "muted" | "destructive";

export function recordingChip(r: SessionRecordingView): { text: string; tone: ChipTone } {
  switch (r.status) {
    case "recording":
      return { text: m.capture_chip_recording(), tone: "primary" };
    case "stopping":
    case "finalizing":
      return { text: m.capture_chip_preparing(), tone: "primary" };
    case "finalized":
      return r.audio_completeness === "partial"
        ? { text: m.capture_chip_partial(), tone: "warning" }
        : { text: m.capture_chip_ready(), tone: "success" };
    case "interrupted":
      return { text: m.capture_chip_interrupted(), tone: "muted" };
    case "failed":
      return { text: m.capture_chip_failed(), tone: "destructive" };
    case "cancelled":
      return { text: m.capture_chip_cancelled(), tone: "muted" };
    default:
      return { text: m.capture_chip_unknown({ status: String(r.status) }), tone: "muted" };
  }
}

export function recordingDiagnostic(r: SessionRecordingView): string | null {
  if (Array.isArray(r.diagnostic_codes) && r.diagnostic_codes.includes("backend_audio_no_usable_signal")) return m.capture_diag_no_signal();
  if (r.diagnostic_status === "error") return m.capture_diag_error();
  if (r.diagnostic_status === "warning") return m.capture_diag_warning();
  return null;
}

export function startErrorMessage(errorName: string | null): string {
  switch (errorName) {
    case "ConnectionUnavailable":
      return m.capture_error_connection();
    case "RecordingAlreadyActive":
      return m.capture_error_already_active();
    case "PreferredMicrophoneUnavailable":
      return m.capture_error_preferred_unavailable();
    case "NotFoundError":
    case "NotReadableError":
    case "OverconstrainedError":
      return m.capture_error_device_unavailable();
    default:
      return m.capture_error_generic();
  }
}

export function lossMessage(errorName: string | null): string {
  return errorName === "RecordingInvalidated" ? m.capture_lost_invalidated() : m.capture_lost_other();
}

/** "/sessions-v3/{uuid}" with the trailing "/" removed; the empty path reads as "/". */
export function normalisePath(pathname: string): string {
  const trimmed = pathname.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}
