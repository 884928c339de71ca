// A date typed in three parts (day, month, year), in the order the interface's language writes
// them. Each part keeps exactly what was typed; the date is read from the three together, and a
// date that does not exist (30 February, 29 February of a common year) is refused, never moved to
// a neighbouring day.

export type DatePart = "day" | "month" | "year";

export interface DateParts {
  day: string;
  month: string;
  year: string;
}

export type DateReading =
  | { kind: "empty" }
  | { kind: "incomplete" }
  | { kind: "invalid" }
  | { kind: "date"; iso: string };

export const PART_LENGTH: Record<DatePart, number> = { day: 2, month: 2, year: 4 };

/** The parts' order in the language's own short date ("fr": day, month, year; "en-US": month, day, year). */
export function partOrder(locale: string): DatePart[] {
  let parts: Intl.DateTimeFormatPart[];
  try {
    parts = new Intl.DateTimeFormat(locale, { day: "2-digit", month: "2-digit", year: "numeric" }).formatToParts(new Date(2000, 10, 22));
  } catch {
    return ["day", "month", "year"];
  }
  const order = parts.map((p) => p.type).filter((t): t is DatePart => t === "day" || t === "month" || t === "year");
  return order.length === 3 ? order : ["day", "month", "year"];
}

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

export function readDate(parts: DateParts): DateReading {
  const day = parts.day.trim();
  const month = parts.month.trim();
  const year = parts.year.trim();
  if (!day && !month && !year) return { kind: "empty" };
  if (!day || !month || year.length < 4) return { kind: "incomplete" };
  if (![day, month, year].every((p) => /^\d+$/.test(p))) return { kind: "invalid" };
  const d = Number(day);
  const mo = Number(month);
  const y = Number(year);
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo)) return { kind: "invalid" };
  return { kind: "date", iso: `${year.padStart(4, "0")}-${String(mo).padStart(2, "0")}-${String(d).padStart(2, "0")}` };
}

/** The parts of a stored date ("YYYY-MM-DD"); anything else gives empty parts. */
export function partsOf(iso: string | null | undefined): DateParts {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso ?? "");
  return match ? { year: match[1], month: match[2], day: match[3] } : { day: "", month: "", year: "" };
}
