// The panel's message for a dictation error code; the first rule that matches wins.
import { m } from "$lib/paraglide/messages";

export function dictationErrorMessage(code: string): string {
  if (code === "CaptureBusy") return m.dictation_error_capture_busy();
  if (code === "capture_lost") return m.dictation_error_capture_lost();
  if (code.includes("timeout")) return m.dictation_error_timeout();
  if (code === "NotAllowedError" || code === "SecurityError") return m.dictation_error_denied();
  if (["PreferredMicrophoneUnavailable", "NotFoundError", "OverconstrainedError"].includes(code)) return m.dictation_error_unavailable();
  if (["NotReadableError", "AbortError", "TrackStartError", "NativeRecorderInactive"].includes(code)) return m.dictation_error_unreadable();
  return m.dictation_error_generic();
}

/** The meter's fill for an RMS level: a -60 dBFS floor, 0 to 1. */
export function levelFraction(level: number | null | undefined): number {
  if (level === null || level === undefined || !Number.isFinite(level) || level <= 0) return 0;
  const fraction = (20 * Math.log10(Math.min(level, 1)) + 60) / 60;
  return Math.max(0, Math.min(1, fraction));
}

/** Minutes and two-digit seconds. */
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
