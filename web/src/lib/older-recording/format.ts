// Texts of the recording card and the status bar.

import { m } from "$lib/paraglide/messages";
import type { FailureReason } from "./controller.svelte";

/** "{m} min {s} s" below a minute, "{m} min" below an hour, else "{h} h {m} min". */
export function liveDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return m.olderrec_duration_s({ m: 0, s });
  if (s < 3600) return m.olderrec_duration_m({ m: Math.floor(s / 60) });
  return m.olderrec_duration_h({ h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
}

/** h:mm:ss from one hour on, else m:ss. */
export function clockDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function msDuration(ms: number | null | undefined): string {
  return liveDuration(Math.floor((ms ?? 0) / 1000));
}

export function statusLabel(status: string): string {
  switch (status) {
    case "starting":
      return m.olderrec_status_starting();
    case "recording":
      return m.olderrec_status_recording();
    case "stop_requested":
    case "stopping":
      return m.olderrec_status_stopping();
    case "recovery_pending":
      return m.olderrec_status_recovery_pending();
    case "processing":
      return m.olderrec_status_processing();
    case "partial_finalizing":
      return m.olderrec_status_partial_finalizing();
    case "done":
      return m.olderrec_status_done();
    case "done_partial":
      return m.olderrec_status_done_partial();
    case "cancelled":
      return m.olderrec_status_cancelled();
    case "interrupted":
      return m.olderrec_status_interrupted();
    default:
      return m.olderrec_status_error();
  }
}

export function pageFailureMessage(reason: FailureReason | string | undefined): string {
  switch (reason) {
    case "already_active":
      return m.olderrec_err_already_active();
    case "microphone":
      return m.olderrec_err_microphone();
    case "stop":
      return m.olderrec_err_stop();
    case "cancel":
      return m.olderrec_err_cancel();
    case "network":
      return m.olderrec_err_network();
    case "storage":
      return m.olderrec_err_storage();
    case "power":
      return m.olderrec_err_power();
    default:
      return m.olderrec_err_start();
  }
}

export function barFailureMessage(reason: string | undefined): string {
  if (reason === "cancel") return m.olderrec_err_cancel();
  if (reason === "network") return m.olderrec_err_network();
  if (reason === "stop") return m.olderrec_err_stop();
  return m.olderrec_err_start();
}

/** Bars lit at 0.2, 0.4, 0.6 and 0.8 of min(1, level × 5). */
export function litBars(level: number): boolean[] {
  const v = Math.min(1, level * 5);
  return [0.2, 0.4, 0.6, 0.8].map((t) => v >= t);
}
