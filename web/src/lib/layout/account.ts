// How the practitioner's menu names the signed-in account.

export interface AccountNames {
  first_name?: unknown;
  last_name?: unknown;
  email?: unknown;
}

const text = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** First letters of first and last name; else the e-mail's first letter; else "?". */
export function accountInitials(me: AccountNames | null | undefined): string {
  const first = text(me?.first_name);
  const last = text(me?.last_name);
  const letters = `${[...first][0] ?? ""}${[...last][0] ?? ""}`.toUpperCase();
  if (letters) return letters;
  const email = text(me?.email);
  return email ? ([...email][0] ?? "?").toUpperCase() : "?";
}

/** First and last name; the e-mail address when there is no first name. */
export function accountDisplayName(me: AccountNames | null | undefined): string {
  const first = text(me?.first_name);
  if (!first) return text(me?.email);
  return `${first} ${text(me?.last_name)}`.trim();
}

/** A person's initials (patients in lists and cards). */
export function personInitials(first: unknown, last: unknown): string {
  return `${[...text(first)][0] ?? ""}${[...text(last)][0] ?? ""}`.toUpperCase();
}
