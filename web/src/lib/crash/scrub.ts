// Scrubbing of crash reports: nothing that identifies a patient or grants access leaves the machine.

export const SCRUBBED = "[scrubbed]";

/** Fields of patient content, identity and credentials, matched exactly. */
export const SCRUBBED_KEYS: ReadonlySet<string> = new Set([
  "transcript",
  "text",
  "result",
  "formatted_text",
  "prompt",
  "dictation_formatting_instructions",
  "dictation_default_formatting_instructions",
  "formatting_instructions",
  "dictated_text",
  "audio",
  "concise_summary",
  "detailed_summary",
  "next_topics",
  "content",
  "notes",
  "manual_notes",
  "feedback",
  "enquiry_text",
  "summaries_feedback",
  "first_name",
  "last_name",
  "full_name",
  "date_of_birth",
  "address",
  "phone_number",
  "email",
  "search",
  "totp_url",
  "totp_secret",
  "password",
  "password1",
  "password2",
  "id_token",
  "access_token",
  "refresh_token",
  "client_secret",
  "code_verifier",
  "acceptance_token",
  "legal_acceptance_token",
  "request_token",
  "token",
]);

// Patient and session fields beyond the fixed list: the report's topics for the next session,
// a session's title (it usually names the patient) and a patient's city.
const MORE_SCRUBBED_KEYS: ReadonlySet<string> = new Set(["next_session_topics", "title", "city"]);

// Further secrets that the interface sends or receives: second-factor and recovery codes, e-mail
// and reset keys, session tokens in bodies and headers, CSRF values and every password field.
const SECRET_KEYS_LOWER: ReadonlySet<string> = new Set([
  "code",
  "codes",
  "unused_codes",
  "key",
  "authorization",
  "cookie",
  "set-cookie",
  "x-csrftoken",
  "csrfmiddlewaretoken",
  "sessionid",
  "session",
]);

const SECRET_KEY_PARTS = ["password", "passwd", "secret", "token", "verifier", "recovery", "reset-key", "reset_key", "totp"];

/** Whether a field (or query parameter) name holds a secret beyond the fixed list. */
export function isSecretKey(key: string): boolean {
  const lower = key.toLowerCase();
  if (SECRET_KEYS_LOWER.has(lower)) return true;
  return SECRET_KEY_PARTS.some((part) => lower.includes(part));
}

function isScrubbedKey(key: string): boolean {
  return SCRUBBED_KEYS.has(key) || MORE_SCRUBBED_KEYS.has(key) || isSecretKey(key);
}

function isScrubbedParam(name: string): boolean {
  const lower = name.toLowerCase();
  return SCRUBBED_KEYS.has(lower) || MORE_SCRUBBED_KEYS.has(lower) || lower === "state" || isSecretKey(lower);
}

/** Scrubs a query string (without its "?"); the text is rebuilt only when something changed. */
export function scrubQuery(query: string): string {
  const params = new URLSearchParams(query);
  let changed = false;
  for (const name of new Set(params.keys())) {
    if (isScrubbedParam(name) && params.getAll(name).some((v) => v !== SCRUBBED)) {
      params.set(name, SCRUBBED);
      changed = true;
    }
  }
  return changed ? params.toString() : query;
}

// A query inside a text: from a "?" up to the next "#", white space or further "?" (a text may
// hold several addresses, and an address may carry another one in a parameter).
const QUERY_IN_TEXT = /\?([^#?\s]*)/g;

/** Scrubs the query of every address inside a text; the text is rebuilt only when something changed. */
export function scrubText(text: string): string {
  if (!text.includes("?")) return text;
  return text.replace(QUERY_IN_TEXT, (whole, query: string) => {
    const scrubbed = scrubQuery(query);
    return scrubbed === query ? whole : `?${scrubbed}`;
  });
}

export function scrubReportData<T>(value: T): T {
  return scrub(value, new WeakSet()) as T;
}

function scrub(value: unknown, seen: WeakSet<object>): unknown {
  if (value === null || value === undefined) return value;
  if (typeof value === "string") return scrubText(value);
  if (typeof value !== "object") return value;
  if (seen.has(value)) return "[circular]";
  seen.add(value);
  if (Array.isArray(value)) return value.map((item) => scrub(item, seen));
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
    if (isScrubbedKey(key)) out[key] = SCRUBBED;
    else if (key === "query_string" && typeof item === "string") out[key] = scrubQuery(item);
    else out[key] = scrub(item, seen);
  }
  return out;
}
