// The word for the people a practitioner follows comes from the account's profession:
// `profession.vocabulary.subject` is "patient" or "client"; anything else reads "patient".
import { m } from "$lib/paraglide/messages";

export type SubjectKey = "patient" | "client";

export interface SubjectTerms {
  /** "Patient" or "Client", as the catalogue gives it. */
  singular: string;
  /** "Patients" or "Clients". */
  plural: string;
  /** The singular term lower-cased in the interface language. */
  lower: string;
}

export function subjectKey(me: unknown): SubjectKey {
  const profession = me && typeof me === "object" ? (me as { profession?: unknown }).profession : undefined;
  const vocabulary = profession && typeof profession === "object" ? (profession as { vocabulary?: unknown }).vocabulary : undefined;
  const subject = vocabulary && typeof vocabulary === "object" ? (vocabulary as { subject?: unknown }).subject : undefined;
  return subject === "client" ? "client" : "patient";
}

export function subjectTerms(me: unknown, locale: string): SubjectTerms {
  const key = subjectKey(me);
  const singular = key === "client" ? m.layout_term_client() : m.layout_term_patient();
  const plural = key === "client" ? m.layout_term_clients() : m.layout_term_patients();
  return { singular, plural, lower: singular.toLocaleLowerCase(locale) };
}
