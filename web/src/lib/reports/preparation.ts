// What the report preparation panel shows while the service prepares a report: illustrative
// steps that move on every 10 s (they do not come from the service), a notice once the wait is
// long or the connection is interrupted, and tips that change by themselves.
import { m } from "$lib/paraglide/messages";

export type PreparationStepId = "receiving_audio" | "transcribing" | "anonymizing" | "securing" | "generating";

export const STEP_MS = 10_000;
export const SLOW_NOTICE_MS = 120_000;
export const TIP_MIN_MS = 7_000;
export const TIP_MS_PER_WORD = 300;
export const TIP_EXTRA_MS = 1_500;
export const TIP_SLIDE_MS = 350;

export function preparationSteps(hasRecordings: boolean): PreparationStepId[] {
  return [...(hasRecordings ? (["receiving_audio", "transcribing"] as const) : []), "anonymizing", "securing", "generating"];
}

/** The step shown `elapsedMs` after the panel appeared. */
export function shownStep(elapsedMs: number, count: number): number {
  if (count <= 0) return 0;
  return Math.floor(Math.max(0, elapsedMs) / STEP_MS) % count;
}

export type PreparationNotice = "interrupted" | "slow" | null;

export function preparationNotice(elapsedMs: number, interrupted: boolean): PreparationNotice {
  if (interrupted) return "interrupted";
  return elapsedMs >= SLOW_NOTICE_MS ? "slow" : null;
}

export interface TipConditions {
  capturePending: boolean;
  hasNotes: boolean;
  hasRecordings: boolean;
}

export type TipId =
  | "review"
  | "keep_using"
  | "notes_complement"
  | "several_captures"
  | "fixed_1"
  | "fixed_2"
  | "fixed_3"
  | "fixed_4"
  | "fixed_5"
  | "fixed_6"
  | "fixed_7";

const FIXED_TIPS: TipId[] = ["fixed_1", "fixed_2", "fixed_3", "fixed_4", "fixed_5", "fixed_6", "fixed_7"];

export function preparationTips(conditions: TipConditions): TipId[] {
  return [
    "review",
    ...(conditions.capturePending ? [] : (["keep_using"] as const)),
    ...(conditions.hasNotes && conditions.hasRecordings ? (["notes_complement"] as const) : []),
    ...(conditions.hasRecordings ? (["several_captures"] as const) : []),
    ...FIXED_TIPS,
  ];
}

/** The next tip: forward by a random step of 1 to count − 1, so the tip always changes. */
export function nextTipIndex(current: number, count: number, random: () => number = Math.random): number {
  if (count <= 1) return 0;
  const step = 1 + Math.min(count - 2, Math.floor(random() * (count - 1)));
  return (current + step) % count;
}

/** How long a tip stays before the next one comes by itself. */
export function tipDurationMs(text: string): number {
  const words = text.trim() === "" ? 0 : text.trim().split(/\s+/).length;
  return Math.max(TIP_MIN_MS, words * TIP_MS_PER_WORD + TIP_EXTRA_MS);
}

export function stepTitle(step: PreparationStepId): string {
  switch (step) {
    case "receiving_audio":
      return m.report_step_receiving_audio();
    case "transcribing":
      return m.report_step_transcribing();
    case "anonymizing":
      return m.report_step_anonymizing();
    case "securing":
      return m.report_step_securing();
    case "generating":
      return m.report_step_generating();
  }
}

export function stepText(step: PreparationStepId): string {
  switch (step) {
    case "receiving_audio":
      return m.report_step_receiving_audio_text();
    case "transcribing":
      return m.report_step_transcribing_text();
    case "anonymizing":
      return m.report_step_anonymizing_text();
    case "securing":
      return m.report_step_securing_text();
    case "generating":
      return m.report_step_generating_text();
  }
}

const TIP_TEXTS: Record<TipId, () => string> = {
  review: m.report_tip_review,
  keep_using: m.report_tip_keep_using,
  notes_complement: m.report_tip_notes_complement,
  several_captures: m.report_tip_several_captures,
  fixed_1: m.report_tip_fixed_1,
  fixed_2: m.report_tip_fixed_2,
  fixed_3: m.report_tip_fixed_3,
  fixed_4: m.report_tip_fixed_4,
  fixed_5: m.report_tip_fixed_5,
  fixed_6: m.report_tip_fixed_6,
  fixed_7: m.report_tip_fixed_7,
};

export function tipText(tip: TipId): string {
  return TIP_TEXTS[tip]();
}
