// The three ways a dictation reaches the notes: the account's preference and the value the
// service is asked for.
import { m } from "$lib/paraglide/messages";

export const DICTATION_MODES = ["live_raw", "deferred_raw", "deferred_formatted"] as const;
export type DictationMode = (typeof DICTATION_MODES)[number];

export function isDictationMode(value: unknown): value is DictationMode {
  return typeof value === "string" && (DICTATION_MODES as readonly string[]).includes(value);
}

export function dictationModeLabel(mode: DictationMode): string {
  switch (mode) {
    case "live_raw":
      return m.dictation_mode_live_raw();
    case "deferred_raw":
      return m.dictation_mode_deferred_raw();
    case "deferred_formatted":
      return m.dictation_mode_deferred_formatted();
  }
}

export function dictationModeHelp(mode: DictationMode): string {
  switch (mode) {
    case "live_raw":
      return m.dictation_mode_live_raw_help();
    case "deferred_raw":
      return m.dictation_mode_deferred_raw_help();
    case "deferred_formatted":
      return m.dictation_mode_deferred_formatted_help();
  }
}
