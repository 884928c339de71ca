// Sessions of a list page grouped by calendar day against today, both at local midnight.

export type DayGroup = "today" | "yesterday" | "this_week" | "older";
export const DAY_GROUP_ORDER: readonly DayGroup[] = ["today", "yesterday", "this_week", "older"];

/** Whole calendar days from `date`'s local day to `now`'s local day (daylight-saving safe). */
export function calendarDaysBetween(date: Date, now: Date): number {
  const a = Date.UTC(date.getFullYear(), date.getMonth(), date.getDate());
  const b = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((b - a) / 86_400_000);
}

/** 0 days or less is today, 1 yesterday, 2 to 7 this week, more older. */
export function dayGroupOf(date: Date, now: Date): DayGroup {
  const days = calendarDaysBetween(date, now);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  if (days <= 7) return "this_week";
  return "older";
}

export interface Grouped<T> {
  group: DayGroup;
  items: T[];
}

/** Groups in the fixed order, only those that hold something; items keep the page's order. */
export function groupByDay<T>(items: readonly T[], createdAt: (item: T) => string, now: Date): Grouped<T>[] {
  const buckets = new Map<DayGroup, T[]>();
  for (const item of items) {
    const date = new Date(createdAt(item));
    const group = Number.isNaN(date.getTime()) ? "older" : dayGroupOf(date, now);
    const bucket = buckets.get(group) ?? [];
    bucket.push(item);
    buckets.set(group, bucket);
  }
  return DAY_GROUP_ORDER.filter((g) => buckets.has(g)).map((group) => ({ group, items: buckets.get(group)! }));
}

/** The date label of a session in its group, in the interface language. */
export function groupDateLabel(group: DayGroup, iso: string, locale: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  const time: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };
  if (group === "today" || group === "yesterday") return new Intl.DateTimeFormat(locale, time).format(date);
  if (group === "this_week") return new Intl.DateTimeFormat(locale, { weekday: "short", ...time }).format(date);
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric", ...time }).format(date);
}

/** Dashboard rows: day, short month, year, two-digit hour and minute. */
export function sessionDateTimeLabel(iso: string, locale: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" }).format(date);
}
