// The field errors of a "validation_error" refusal: field name to its messages.

export type FieldErrors = Record<string, string[]>;

export function readFieldErrors(error: unknown): FieldErrors | null {
  if (typeof error !== "object" || error === null || (error as { code?: unknown }).code !== "validation_error") return null;
  const out: FieldErrors = {};
  const list = (error as { errors?: unknown }).errors;
  for (const entry of Array.isArray(list) ? list : []) {
    if (typeof entry !== "object" || entry === null) continue;
    const { field, message } = entry as { field?: unknown; message?: unknown };
    if (typeof field !== "string") continue;
    (out[field] ??= []).push(typeof message === "string" ? message : "");
  }
  return out;
}

export function errorCode(error: unknown): string | null {
  const code = typeof error === "object" && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : null;
}

export const LEGAL_FIELDS = ["accepted_legal_terms", "legal_acceptance_token", "legal_locale_selections"] as const;
export const STALE_LEGAL_FIELDS = ["legal_acceptance_token", "legal_locale_selections"] as const;

export function firstError(errors: FieldErrors, fields: readonly string[]): string | null {
  for (const field of fields) {
    const found = errors[field]?.find((message) => message !== "");
    if (found) return found;
  }
  return null;
}

export function hasErrors(errors: FieldErrors, fields: readonly string[]): boolean {
  return fields.some((field) => (errors[field]?.length ?? 0) > 0);
}
