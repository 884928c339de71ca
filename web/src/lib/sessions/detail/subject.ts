// The word for the people the practitioner follows, from the account's profession: "patient"
// unless its vocabulary says "client".
import type { AccountMe } from "$lib/api/paths";
import { m } from "$lib/paraglide/messages";

export type SubjectKind = "patient" | "client";

export function subjectKind(me: AccountMe | null | undefined): SubjectKind {
  const profession = me?.profession as { vocabulary?: Record<string, unknown> } | null | undefined;
  return profession?.vocabulary?.subject === "client" ? "client" : "patient";
}

/** The singular term as the messages give it ("Patient", "Client"). */
export function subjectTerm(kind: SubjectKind): string {
  return kind === "client" ? m.session_subject_client() : m.session_subject_patient();
}
