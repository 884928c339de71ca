// Capture durations of the dashboard, in whole minutes.

/** 0 ms is 0; otherwise max(1, round(ms / 60,000)). */
export function durationMinutes(ms: number): number {
  if (!Number.isFinite(ms) || ms <= 0) return 0;
  return Math.max(1, Math.round(ms / 60_000));
}

function unit(locale: string, value: number, name: "minute" | "hour"): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: name, unitDisplay: "short" }).format(value);
}

/** Minutes under an hour; otherwise hours and minutes (hours only when the minutes are 0). */
export function formatCaptureDuration(ms: number, locale: string): string {
  const minutes = durationMinutes(ms);
  if (minutes < 60) return unit(locale, minutes, "minute");
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? unit(locale, hours, "hour") : `${unit(locale, hours, "hour")} ${unit(locale, rest, "minute")}`;
}
