// The three ways a dictation reaches the notes: the account's preference and the value the
// service is asked for.
import { m } from "$lib/paraglide/messages";

import type { DictationMode } from "./preferences.svelte";

export { DICTATION_MODES, isDictationMode, type DictationMode } from "./preferences.svelte";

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
      return m.dictation_mode_live_raw_text();
    case "deferred_raw":
      return m.dictation_mode_deferred_raw_text();
    case "deferred_formatted":
      return m.dictation_mode_deferred_formatted_text();
  }
}
