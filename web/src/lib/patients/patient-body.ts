// The patient form's values and the body that creating or editing a patient sends.

export type Sex = "M" | "F" | "I" | "U";
export const SEXES: readonly Sex[] = ["M", "F", "I", "U"];

export interface PatientFormValues {
  firstName: string;
  lastName: string;
  /** ISO date text, or empty. */
  dateOfBirth: string;
  sex: Sex | "";
  email: string;
  phone: string;
  city: string;
  address: string;
  misc: string;
}

export interface PatientBody {
  first_name: string;
  last_name: string;
  date_of_birth?: string;
  sex?: Exclude<Sex, "U">;
  email?: string;
  phone_number?: string;
  city?: string;
  address?: string;
  misc?: string;
}

export const NAME_MAX_LENGTH = 150;

export function emptyPatientForm(firstName = ""): PatientFormValues {
  return { firstName, lastName: "", dateOfBirth: "", sex: "", email: "", phone: "", city: "", address: "", misc: "" };
}

/** Both names hold something once trimmed. */
export function namesFilled(values: PatientFormValues): boolean {
  return values.firstName.trim() !== "" && values.lastName.trim() !== "";
}

/**
 * The two names (trimmed) always; then only what is given: the date of birth when set, the sex
 * when set and not "U", each other text trimmed and only when not empty.
 */
export function buildPatientBody(values: PatientFormValues): PatientBody {
  const body: PatientBody = { first_name: values.firstName.trim(), last_name: values.lastName.trim() };
  const date = values.dateOfBirth.trim();
  if (date) body.date_of_birth = date;
  if (values.sex && values.sex !== "U") body.sex = values.sex;
  const texts: Array<[keyof PatientBody, string]> = [
    ["email", values.email],
    ["phone_number", values.phone],
    ["city", values.city],
    ["address", values.address],
    ["misc", values.misc],
  ];
  for (const [key, raw] of texts) {
    const text = raw.trim();
    if (text) (body as unknown as Record<string, string>)[key] = text;
  }
  return body;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The form pre-filled from a stored patient (absent values as empty texts). */
export function formFromPatient(record: Record<string, unknown>): PatientFormValues {
  const sex = record.sex;
  return {
    firstName: text(record.first_name),
    lastName: text(record.last_name),
    dateOfBirth: text(record.date_of_birth),
    sex: typeof sex === "string" && (SEXES as readonly string[]).includes(sex) ? (sex as Sex) : "",
    email: text(record.email),
    phone: text(record.phone_number),
    city: text(record.city),
    address: text(record.address),
    misc: text(record.misc),
  };
}

export const PATIENT_FIELDS = ["first_name", "last_name", "date_of_birth", "sex", "email", "phone_number", "city", "address", "misc"] as const;
export type PatientField = (typeof PATIENT_FIELDS)[number];

/**
 * The field messages of a "validation_error" refusal, joined by spaces per field; null for any
 * other refusal.
 */
export function validationMessages(error: unknown): Partial<Record<PatientField, string>> | null {
  if (!error || typeof error !== "object") return null;
  const body = error as { code?: unknown; errors?: unknown };
  if (body.code !== "validation_error") return null;
  const out: Partial<Record<PatientField, string[]>> = {};
  for (const entry of Array.isArray(body.errors) ? body.errors : []) {
    if (!entry || typeof entry !== "object") continue;
    const { field, message } = entry as { field?: unknown; message?: unknown };
    if (typeof field !== "string" || typeof message !== "string") continue;
    if (!(PATIENT_FIELDS as readonly string[]).includes(field)) continue;
    (out[field as PatientField] ??= []).push(message);
  }
  return Object.fromEntries(Object.entries(out).map(([k, v]) => [k, v.join(" ")]));
}
