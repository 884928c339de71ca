// The field errors of a refused save, and which of them concern the legal acceptance step.

/** Field errors of a "validation_error" refusal, by field. */
export type FieldErrors = Record<string, string[]>;

export function fieldErrorsOf(error: unknown): FieldErrors | null {
  if (!error || typeof error !== "object" || (error as { code?: unknown }).code !== "validation_error") return null;
  const out: FieldErrors = {};
  const list = (error as { errors?: unknown }).errors;
  if (Array.isArray(list)) {
    for (const entry of list) {
      if (!entry || typeof entry !== "object") continue;
      const { field, message } = entry as { field?: unknown; message?: unknown };
      if (typeof field !== "string") continue;
      (out[field] ??= []).push(typeof message === "string" ? message : "");
    }
  }
  return out;
}

/** The errors of the acceptance step, shown in the documents block: the first one that exists. */
export const ACCEPTANCE_FIELDS = ["accepted_legal_terms", "legal_acceptance_token", "legal_locale_selections"] as const;
/** Refusals for these fields mean the preview is no longer good: a new one is requested. */
export const STALE_PREVIEW_FIELDS = ["legal_acceptance_token", "legal_locale_selections"] as const;

export function firstFieldError(errors: FieldErrors, fields: readonly string[]): string | null {
  for (const field of fields) {
    const message = errors[field]?.find((text) => text !== "");
    if (message) return message;
  }
  return null;
}

export function needsNewPreview(errors: FieldErrors): boolean {
  return STALE_PREVIEW_FIELDS.some((field) => (errors[field]?.length ?? 0) > 0);
}
