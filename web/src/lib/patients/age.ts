// Age in whole years from an ISO date of birth: one less before the birthday in the current year.

/** The calendar date of an ISO "YYYY-MM-DD" text, or null for a date that does not exist. */
export function readIsoDate(text: unknown): { year: number; month: number; day: number } | null {
  if (typeof text !== "string") return null;
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const check = new Date(Date.UTC(year, month - 1, day));
  if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) return null;
  return { year, month, day };
}

/** Whole years on `today` (its local date); null without a date, for an impossible or future one. */
export function ageInYears(dateOfBirth: unknown, today: Date): number | null {
  const birth = readIsoDate(dateOfBirth);
  if (!birth) return null;
  const year = today.getFullYear();
  const month = today.getMonth() + 1;
  const day = today.getDate();
  let age = year - birth.year;
  if (month < birth.month || (month === birth.month && day < birth.day)) age -= 1;
  return age < 0 ? null : age;
}

/** A date of birth as day, short month and year; null when it cannot be read. */
export function formatIsoDay(text: unknown, locale: string): string | null {
  const date = readIsoDate(text);
  if (!date) return null;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric" }).format(
    new Date(date.year, date.month - 1, date.day),
  );
}

/** A date-time as day, short month and year (local); null when it cannot be read. */
export function formatDayOf(iso: unknown, locale: string): string | null {
  if (typeof iso !== "string") return null;
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric" }).format(date);
}
