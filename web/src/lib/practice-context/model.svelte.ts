// The practice context being edited: the main practice language and the places of practice, with
// the rules that say when it can be saved, and the searchable lists of the pickers.

export type PracticeLanguage = "fr" | "en";

export interface Subdivision {
  code: string;
  name: string;
}

export interface Country {
  code: string;
  name: string;
  /** "required", "none", or any other value: territories are optional. */
  subdivision_requirement: string;
  subdivisions: Subdivision[];
}

export interface JurisdictionReferential {
  countries: Country[];
}

export interface PracticeJurisdiction {
  country_code: string;
  subdivision_codes: string[];
}

export interface PracticeContext {
  practice_language: PracticeLanguage;
  practice_jurisdictions: PracticeJurisdiction[];
}

export interface JurisdictionRow {
  id: number;
  countryCode: string;
  subdivisionCodes: string[];
}

export function isPracticeLanguage(value: unknown): value is PracticeLanguage {
  return value === "fr" || value === "en";
}

/** Reads a service reply as a practice context; null when it is not one. */
export function readPracticeContext(value: unknown): PracticeContext | null {
  if (!value || typeof value !== "object") return null;
  const { practice_language, practice_jurisdictions } = value as Record<string, unknown>;
  if (!isPracticeLanguage(practice_language) || !Array.isArray(practice_jurisdictions)) return null;
  const rows: PracticeJurisdiction[] = [];
  for (const entry of practice_jurisdictions) {
    if (!entry || typeof entry !== "object") return null;
    const { country_code, subdivision_codes } = entry as Record<string, unknown>;
    if (typeof country_code !== "string") return null;
    const codes = Array.isArray(subdivision_codes) ? subdivision_codes.filter((c): c is string => typeof c === "string") : [];
    rows.push({ country_code, subdivision_codes: codes });
  }
  return { practice_language, practice_jurisdictions: rows };
}

/** Reads a service reply as the jurisdiction referential; null when it is not one. */
export function readReferential(value: unknown): JurisdictionReferential | null {
  const countries = value && typeof value === "object" ? (value as { countries?: unknown }).countries : undefined;
  if (!Array.isArray(countries)) return null;
  const out: Country[] = [];
  for (const entry of countries) {
    if (!entry || typeof entry !== "object") continue;
    const country = entry as Record<string, unknown>;
    if (typeof country.code !== "string" || typeof country.name !== "string") continue;
    const subdivisions = Array.isArray(country.subdivisions)
      ? country.subdivisions.filter(
          (s): s is Subdivision => !!s && typeof s === "object" && typeof (s as Subdivision).code === "string" && typeof (s as Subdivision).name === "string",
        )
      : [];
    out.push({
      code: country.code,
      name: country.name,
      subdivision_requirement: typeof country.subdivision_requirement === "string" ? country.subdivision_requirement : "optional",
      subdivisions,
    });
  }
  return { countries: out };
}

/** A text prepared for searching: accents decomposed and dropped, trimmed, lower case. */
export function foldForSearch(text: string): string {
  return text.normalize("NFD").replace(/\p{Diacritic}/gu, "").trim().toLowerCase();
}

/** The entries whose name, a space and code contain the query, both folded. */
export function searchEntries<T extends { code: string; name: string }>(entries: readonly T[], query: string): T[] {
  const wanted = foldForSearch(query);
  if (wanted === "") return [...entries];
  return entries.filter((entry) => foldForSearch(`${entry.name} ${entry.code}`).includes(wanted));
}

/** One place of practice as the summaries show it: "Canada — Ontario, Québec" (codes when unknown). */
export function describeJurisdiction(place: PracticeJurisdiction, referential: JurisdictionReferential | null): string {
  const country = referential?.countries.find((c) => c.code === place.country_code);
  const name = country?.name ?? place.country_code;
  if (place.subdivision_codes.length === 0) return name;
  const subdivisions = place.subdivision_codes.map((code) => country?.subdivisions.find((s) => s.code === code)?.name ?? code);
  return `${name} — ${subdivisions.join(", ")}`;
}

export class PracticeContextModel {
  practiceLanguage = $state<PracticeLanguage>("fr");
  practiceJurisdictions = $state<JurisdictionRow[]>([{ id: 1, countryCode: "", subdivisionCodes: [] }]);
  referential = $state<JurisdictionReferential | null>(null);
  cleanSnapshot = $state("");
  #nextId = 2;

  readonly payload = $derived<PracticeContext>({
    practice_language: this.practiceLanguage,
    practice_jurisdictions: this.practiceJurisdictions.map((row) => ({
      country_code: row.countryCode,
      subdivision_codes: [...row.subdivisionCodes].sort(),
    })),
  });
  readonly isDirty = $derived(JSON.stringify(this.payload) !== this.cleanSnapshot);
  readonly isComplete = $derived(this.#complete());

  constructor(referential: JurisdictionReferential | null = null) {
    this.referential = referential;
    this.cleanSnapshot = this.serialize();
  }

  serialize(): string {
    return JSON.stringify(this.payload);
  }

  #complete(): boolean {
    const rows = this.practiceJurisdictions;
    if (rows.length === 0) return false;
    const seen = new Set<string>();
    for (const row of rows) {
      if (row.countryCode === "" || seen.has(row.countryCode)) return false;
      seen.add(row.countryCode);
      const country = this.country(row.countryCode);
      if (!country) return false;
      if (country.subdivision_requirement === "required" && row.subdivisionCodes.length === 0) return false;
      if (country.subdivision_requirement === "none" && row.subdivisionCodes.length > 0) return false;
    }
    return true;
  }

  country(code: string): Country | null {
    return this.referential?.countries.find((c) => c.code === code) ?? null;
  }

  /** Fills the model from a stored context and marks it clean. */
  hydrate(context: PracticeContext): void {
    this.practiceLanguage = context.practice_language;
    this.practiceJurisdictions = context.practice_jurisdictions.map((place, index) => ({
      id: index + 1,
      countryCode: place.country_code,
      subdivisionCodes: [...place.subdivision_codes].sort(),
    }));
    this.#nextId = this.practiceJurisdictions.length + 1;
    this.markClean();
  }

  markClean(): void {
    this.cleanSnapshot = this.serialize();
  }

  /** The countries a row may choose: the referential's, minus those chosen in the other rows. */
  countriesFor(rowId: number): Country[] {
    const taken = new Set(this.practiceJurisdictions.filter((r) => r.id !== rowId).map((r) => r.countryCode));
    return (this.referential?.countries ?? []).filter((c) => !taken.has(c.code));
  }

  setCountry(rowId: number, code: string): void {
    const row = this.practiceJurisdictions.find((r) => r.id === rowId);
    if (!row || row.countryCode === code) return;
    row.countryCode = code;
    row.subdivisionCodes = [];
  }

  toggleSubdivision(rowId: number, code: string): void {
    const row = this.practiceJurisdictions.find((r) => r.id === rowId);
    if (!row) return;
    const next = row.subdivisionCodes.includes(code) ? row.subdivisionCodes.filter((c) => c !== code) : [...row.subdivisionCodes, code];
    row.subdivisionCodes = next.sort();
  }

  /** "Add a country" is offered while every row has its country. */
  get canAddRow(): boolean {
    return this.practiceJurisdictions.every((r) => r.countryCode !== "");
  }

  addRow(): void {
    if (!this.canAddRow) return;
    this.practiceJurisdictions.push({ id: this.#nextId++, countryCode: "", subdivisionCodes: [] });
  }

  removeRow(rowId: number): void {
    if (this.practiceJurisdictions.length <= 1) return;
    this.practiceJurisdictions = this.practiceJurisdictions.filter((r) => r.id !== rowId);
  }
}
