// The one rule for the locale a document starts in. The locale store calls it, and the page's
// first inline script carries its source text (written into the page when the build renders it),
// so that the first paint and the store always agree. It must stay self-contained: no imports,
// no outside names, nothing but plain script.

export interface InitialLocale {
  locale: "en" | "fr";
  /** Whether the choice is written to local storage (it came from the cookie or the browser). */
  store: boolean;
}

/**
 * The stored choice when valid; else the service's language cookie when valid; else the primary
 * subtag of the browser's language when valid; else English (not stored).
 */
export function pickInitialLocale(stored: unknown, cookie: unknown, browserLanguage: unknown): InitialLocale {
  function valid(value: unknown): value is "en" | "fr" {
    return value === "en" || value === "fr";
  }
  if (valid(stored)) return { locale: stored, store: false };
  if (valid(cookie)) return { locale: cookie, store: true };
  const primary = String(browserLanguage ?? "").split("-")[0].toLowerCase();
  if (valid(primary)) return { locale: primary, store: true };
  return { locale: "en", store: false };
}

/** The page with the rule's source text in place of its placeholder. */
export function withLocaleRule(html: string): string {
  return html.replaceAll("%sarvo.pickInitialLocale%", () => `(${pickInitialLocale.toString()})`);
}
