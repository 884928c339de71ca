// The jurisdiction referential of the development service: the countries where Sarvo can be used
// professionally, their states or territories, and whether a practitioner must name them. The
// practice context, the legal documents and the profile set-up all read this one list.
//
// subdivision_requirement: "required" (at least one territory), "none" (territories are not
// asked for) or "optional" (any number).

export const COUNTRIES = [
  { code: "FR", name: "France", subdivision_requirement: "none", subdivisions: [] },
  { code: "BE", name: "Belgique", subdivision_requirement: "none", subdivisions: [] },
  {
    code: "CA",
    name: "Canada",
    subdivision_requirement: "required",
    subdivisions: [
      { code: "AB", name: "Alberta" },
      { code: "BC", name: "Colombie-Britannique" },
      { code: "NB", name: "Nouveau-Brunswick" },
      { code: "ON", name: "Ontario" },
      { code: "QC", name: "Québec" },
    ],
  },
  {
    code: "CH",
    name: "Suisse",
    subdivision_requirement: "optional",
    subdivisions: [
      { code: "GE", name: "Genève" },
      { code: "NE", name: "Neuchâtel" },
      { code: "VD", name: "Vaud" },
      { code: "ZH", name: "Zurich" },
    ],
  },
  { code: "CI", name: "Côte d’Ivoire", subdivision_requirement: "none", subdivisions: [] },
  { code: "LU", name: "Luxembourg", subdivision_requirement: "none", subdivisions: [] },
];

export function countryOf(code) {
  return COUNTRIES.find((country) => country.code === code) ?? null;
}

/** The referential as GET /api/legal/jurisdictions/ answers it. */
export function jurisdictionReferential() {
  return { countries: COUNTRIES.map((country) => ({ ...country, subdivisions: country.subdivisions.map((s) => ({ ...s })) })) };
}

/**
 * Checks a list of places of practice ({country_code, subdivision_codes}) against the referential.
 * Answers {value} with the subdivision codes sorted, or {message} saying what is wrong.
 */
export function checkPracticeJurisdictions(input) {
  if (!Array.isArray(input) || input.length === 0) return { message: "List at least one country of practice." };
  const seen = new Set();
  const value = [];
  for (const entry of input) {
    const code = entry && typeof entry === "object" ? entry.country_code : undefined;
    const country = typeof code === "string" ? countryOf(code) : null;
    if (!country) return { message: `Unknown country: ${String(code)}.` };
    if (seen.has(code)) return { message: `The country ${code} is listed twice.` };
    seen.add(code);
    const subdivisions = entry.subdivision_codes ?? [];
    if (!Array.isArray(subdivisions) || !subdivisions.every((s) => typeof s === "string")) {
      return { message: "subdivision_codes must be a list of codes." };
    }
    const unique = [...new Set(subdivisions)].sort();
    if (unique.length !== subdivisions.length) return { message: `A territory of ${code} is listed twice.` };
    for (const s of unique) {
      if (!country.subdivisions.some((known) => known.code === s)) return { message: `Unknown territory of ${code}: ${s}.` };
    }
    if (country.subdivision_requirement === "required" && unique.length === 0) {
      return { message: `Select at least one territory of ${country.name}.` };
    }
    if (country.subdivision_requirement === "none" && unique.length > 0) {
      return { message: `${country.name} has no territories to select.` };
    }
    value.push({ country_code: code, subdivision_codes: unique });
  }
  return { value };
}
