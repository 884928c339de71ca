// What changed among the documents presented for acceptance, as the sentences of the summary.

import { m } from "$lib/paraglide/messages";
import { formatList } from "./format";
import type { LegalChange } from "./types";

export interface SummaryDocument {
  name: string;
  change?: LegalChange | null;
}

/** Which sentence says what the documents that did not change keep. */
export type Retention = "others_keep" | "all_same" | "some_keep" | null;

export interface ChangeSummary {
  /** Distinct names of the updated documents, in order. */
  updated: string[];
  retention: Retention;
}

/** The summary over the documents to accept; null when none is updated or unchanged. */
export function changeSummary(documents: readonly SummaryDocument[]): ChangeSummary | null {
  const kind = (d: SummaryDocument) => d.change?.kind;
  const updated = documents.filter((d) => kind(d) === "updated");
  const unchanged = documents.filter((d) => kind(d) === "unchanged");
  if (updated.length === 0 && unchanged.length === 0) return null;
  let retention: Retention = null;
  if (unchanged.length > 0) {
    const onlyKnown = updated.length + unchanged.length === documents.length;
    if (onlyKnown && updated.length > 0) retention = "others_keep";
    else if (unchanged.length === documents.length) retention = "all_same";
    else retention = "some_keep";
  }
  return { updated: [...new Set(updated.map((d) => d.name))], retention };
}

/** The summary's sentences after its heading, in the given interface language. */
export function changeSummaryLines(summary: ChangeSummary, locale: "en" | "fr"): string[] {
  const lines: string[] = [];
  if (summary.updated.length > 0) lines.push(m.legal_summary_updated({ documents: formatList(summary.updated, locale) }, { locale }));
  if (summary.retention === "others_keep") lines.push(m.legal_summary_others_keep({}, { locale }));
  if (summary.retention === "all_same") lines.push(m.legal_summary_all_same({}, { locale }));
  if (summary.retention === "some_keep") lines.push(m.legal_summary_some_keep({}, { locale }));
  lines.push(m.legal_summary_covers_all({}, { locale }));
  return lines;
}
