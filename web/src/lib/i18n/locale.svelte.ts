// The interface locale. Importing this module makes it the source of the translation runtime's
// current locale and the target of the runtime's locale changes (no reload, no runtime cookie).

import { overwriteGetLocale, overwriteSetLocale } from "$lib/paraglide/runtime";
import { CookieMaxAge, CookieNames, StorageKeys, safeStorage } from "$lib/storage/keys";
import { readCookie, writeCookie } from "$lib/storage/cookies";
import { pickInitialLocale } from "./locale-rule";

export type Locale = "en" | "fr";
export const availableLocales: readonly Locale[] = ["en", "fr"];

export function isLocale(value: unknown): value is Locale {
  return value === "en" || value === "fr";
}

function browserLanguage(): string {
  try {
    return String(navigator.language || "");
  } catch {
    return "";
  }
}

/** Stored choice, else the service's language cookie, else the browser's language, else English. */
export function initialLocale(): Locale {
  const initial = pickInitialLocale(safeStorage.get(StorageKeys.locale), readCookie(CookieNames.language), browserLanguage());
  if (initial.store) safeStorage.set(StorageKeys.locale, initial.locale);
  return initial.locale;
}

export class LocaleStore {
  locale = $state<Locale>("en");
  readonly availableLocales = availableLocales;
  #choices = 0;

  constructor() {
    this.locale = initialLocale();
    document.documentElement.lang = this.locale;
    writeCookie(CookieNames.language, this.locale, CookieMaxAge.language);
  }

  #apply(locale: Locale): void {
    this.locale = locale;
    document.documentElement.lang = locale;
    safeStorage.set(StorageKeys.locale, locale);
    writeCookie(CookieNames.language, locale, CookieMaxAge.language);
  }

  /**
   * Switches the interface language; with `patch` the account's language is saved too, and the
   * result says whether the service took it (texts the service writes in the account's language,
   * such as the profession's name, are then read again).
   */
  async changeLocale(locale: string, options: { patch?: boolean } = {}): Promise<boolean> {
    if (!isLocale(locale)) return false;
    this.#choices += 1;
    this.#apply(locale);
    if (!options.patch) return true;
    try {
      const { apiClient } = await import("$lib/api/client");
      const { error } = await apiClient.PATCH("/api/accounts/me/", { body: { language: locale } });
      if (error === undefined) return true;
      console.error("Failed to save language preference:", error);
    } catch (error) {
      console.error("Failed to save language preference:", error);
    }
    return false;
  }

  /** How many languages were chosen here: read before asking the service for the account. */
  get choices(): number {
    return this.#choices;
  }

  /**
   * Follows the account's language when it differs from the stored choice. `askedAt` is `choices`
   * when the account was asked for: a reply asked for before a language was chosen here does not
   * undo that choice (its own save is on its way).
   */
  syncFromServer(locale: unknown, askedAt = this.#choices): void {
    if (!isLocale(locale) || askedAt !== this.#choices) return;
    if (locale === safeStorage.get(StorageKeys.locale)) return;
    this.#apply(locale);
  }
}

export const localeStore = new LocaleStore();

overwriteGetLocale(() => localeStore.locale);
overwriteSetLocale((locale) => {
  void localeStore.changeLocale(locale);
});
