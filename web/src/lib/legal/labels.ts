// Labels of a document's change and status.

import { m } from "$lib/paraglide/messages";
import type { LegalChange } from "./types";

/** The change label of a document; null without one. An updated document must name its previous version. */
export function changeLabel(change: LegalChange | null | undefined, current: string): string | null {
  if (!change) return null;
  switch (change.kind) {
    case "updated":
      if (!change.previous_version) {
        console.error("An updated legal document has no previous version:", current);
        return null;
      }
      return m.legal_change_updated({ previous: change.previous_version, current });
    case "unchanged":
      return m.legal_change_unchanged();
    case "first_acceptance":
      return m.legal_change_first_acceptance();
    case "unavailable":
      return m.legal_change_unavailable();
    default:
      return null;
  }
}

export function statusLabel(status: string): string {
  if (status === "accepted") return m.legal_status_accepted();
  if (status === "pending") return m.legal_status_pending();
  if (status === "upcoming") return m.legal_status_upcoming();
  return m.legal_status_information();
}

export function documentLabel(document: { name: string; version: string }): string {
  return `${document.name} · v${document.version}`;
}
