// How legal places, languages and deadlines read in the interface language.

import type { Jurisdiction, JurisdictionReferential } from "./types";

/** The country's name (its code when unknown), then " — " and the subdivision's for a subdivision. */
export function jurisdictionName(jurisdiction: Jurisdiction, referential: JurisdictionReferential | null): string {
  const country = referential?.countries.find((c) => c.code === jurisdiction.country_code);
  const name = country?.name ?? jurisdiction.country_code;
  if (!jurisdiction.subdivision_code) return name;
  const subdivision = country?.subdivisions.find((s) => s.code === jurisdiction.subdivision_code);
  return `${name} — ${subdivision?.name ?? jurisdiction.subdivision_code}`;
}

/** Items as a list of the language: commas and a final conjunction. */
export function formatList(items: readonly string[], locale: string): string {
  try {
    return new Intl.ListFormat(locale, { style: "long", type: "conjunction" }).format(items);
  } catch {
    return items.join(", ");
  }
}

export function jurisdictionsLabel(jurisdictions: readonly Jurisdiction[], referential: JurisdictionReferential | null, locale: string): string {
  return formatList(
    jurisdictions.map((j) => jurisdictionName(j, referential)),
    locale,
  );
}

/** A locale's name in the interface language ("fr" reads "French" in English, "français" in French). */
export function localeName(code: string, locale: string): string {
  try {
    const name = new Intl.DisplayNames([locale], { type: "language" }).of(code);
    if (!name) return code;
    return name.charAt(0).toLocaleUpperCase(locale) + name.slice(1);
  } catch {
    return code;
  }
}

/** The long date form of a date-time text in the interface language; the text itself when unreadable. */
export function longDate(text: string, locale: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return new Intl.DateTimeFormat(locale, { dateStyle: "long" }).format(date);
}
