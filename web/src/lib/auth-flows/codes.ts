// The one-time codes typed on the reset, verification and set-up pages.

/** Codes are at least this long; shorter entries keep the submit button disabled. */
export const CODE_MIN_LENGTH = 6;

/** The code as it is sent: white space (typed or pasted, e.g. "123 456") is dropped. */
export function cleanCode(raw: string): string {
  return raw.replace(/\s+/g, "");
}

export function codeReady(raw: string): boolean {
  return cleanCode(raw).length >= CODE_MIN_LENGTH;
}
