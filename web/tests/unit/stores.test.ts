import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { renderPage } from "$lib/boot/render-page";
import { installFakes, json } from "./fake-shell";

/** The page's first inline script (theme and locale before the first paint), as the build writes it. */
function bootScript(): string {
  const html = renderPage(fs.readFileSync(path.resolve("src/app.html"), "utf8"));
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)?.[1];
  if (!script || script.includes("%sarvo.")) throw new Error("the boot script was not rendered");
  return script;
}

// The stores are module singletons initialised on first import: each case loads them afresh.
async function loadTheme() {
  vi.resetModules();
  return import("$lib/theme/theme.svelte");
}
async function loadLocale() {
  vi.resetModules();
  return import("$lib/i18n/locale.svelte");
}

function setLanguage(language: string) {
  Object.defineProperty(window.navigator, "language", { value: language, configurable: true });
}

beforeAll(async () => {
  // Warm the module graph once so that each fresh load below only re-evaluates it.
  await import("$lib/i18n/locale.svelte");
  await import("$lib/theme/theme.svelte");
});

beforeEach(() => {
  setLanguage("en-US");
  document.documentElement.lang = "en";
  window.applyTheme = vi.fn();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("ThemeStore", () => {
  const initial = [
    { stored: "dark", cookie: null, expect: "dark" },
    { stored: "blue", cookie: null, expect: "system" },
    { stored: null, cookie: "light", expect: "light" },
    { stored: null, cookie: "purple", expect: "system" },
    { stored: null, cookie: null, expect: "system" },
  ];
  for (const c of initial) {
    it(`starts from storage ${c.stored} / cookie ${c.cookie} as ${c.expect}`, async () => {
      if (c.stored) localStorage.setItem("sarvo_theme", c.stored);
      if (c.cookie) document.cookie = `sarvo_theme=${c.cookie}; path=/`;
      const { themeStore } = await loadTheme();
      expect(themeStore.preference).toBe(c.expect);
    });
  }

  it("setTheme stores the preference, writes the browser cookie and applies it", async () => {
    installFakes({ desktop: false });
    const { themeStore } = await loadTheme();
    themeStore.setTheme("dark");
    expect(themeStore.preference).toBe("dark");
    expect(themeStore.isDark).toBe(true);
    expect(localStorage.getItem("sarvo_theme")).toBe("dark");
    expect(document.cookie).toContain("sarvo_theme=dark");
    expect(window.applyTheme).toHaveBeenCalledWith("dark");
    themeStore.setTheme("blue");
    expect(themeStore.preference).toBe("dark");
    expect(window.applyTheme).toHaveBeenCalledTimes(1);
  });

  it("writes no cookie in the desktop shell", async () => {
    installFakes({ desktop: true });
    const { themeStore } = await loadTheme();
    themeStore.setTheme("light");
    expect(localStorage.getItem("sarvo_theme")).toBe("light");
    expect(document.cookie).not.toContain("sarvo_theme");
  });

  it("survives disabled storage", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("disabled", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("disabled", "SecurityError");
    });
    const { themeStore } = await loadTheme();
    expect(themeStore.preference).toBe("system");
    themeStore.setTheme("dark");
    expect(themeStore.preference).toBe("dark");
  });
});

describe("LocaleStore", () => {
  const initial = [
    { name: "stored choice wins", stored: "fr", cookie: "en", browser: "en-US", expect: "fr", storedAfter: "fr" },
    { name: "the service's cookie next (then stored)", stored: null, cookie: "fr", browser: "en-US", expect: "fr", storedAfter: "fr" },
    { name: "an invalid stored value falls through", stored: "de", cookie: "fr", browser: "en-US", expect: "fr", storedAfter: "fr" },
    { name: "the browser's primary subtag", stored: null, cookie: null, browser: "fr-CA", expect: "fr", storedAfter: "fr" },
    { name: "an unknown browser language gives English, not stored", stored: null, cookie: null, browser: "de-DE", expect: "en", storedAfter: null },
  ];
  for (const c of initial) {
    it(c.name, async () => {
      installFakes({ desktop: false });
      if (c.stored) localStorage.setItem("sarvo_locale", c.stored);
      if (c.cookie) document.cookie = `django_language=${c.cookie}; path=/`;
      setLanguage(c.browser);
      const { localeStore } = await loadLocale();
      expect(localeStore.locale).toBe(c.expect);
      expect(document.documentElement.lang).toBe(c.expect);
      expect(localStorage.getItem("sarvo_locale")).toBe(c.storedAfter ?? null);
      expect(document.cookie).toContain(`django_language=${c.expect}`);
    });
  }

  // The boot script paints first, the store takes over: both must read the same stored values the
  // same way, or the first paint is in another language than the page.
  const startValues = [
    { stored: "de", cookie: null, browser: "fr-FR", expect: "fr", storedAfter: "fr" },
    { stored: "de", cookie: "xx", browser: "en-US", expect: "en", storedAfter: "en" },
    { stored: "de", cookie: "xx", browser: "de-DE", expect: "en", storedAfter: "de" },
    { stored: "FR", cookie: "fr", browser: "en-US", expect: "fr", storedAfter: "fr" },
    { stored: "", cookie: "fr", browser: "en-US", expect: "fr", storedAfter: "fr" },
    { stored: " fr", cookie: null, browser: "en-US", expect: "en", storedAfter: "en" },
    { stored: "fr-FR", cookie: "en", browser: "fr-FR", expect: "en", storedAfter: "en" },
    { stored: "null", cookie: "EN", browser: "FR-ca", expect: "fr", storedAfter: "fr" },
    { stored: null, cookie: "fr%20", browser: "de-DE", expect: "en", storedAfter: null },
    { stored: null, cookie: null, browser: "", expect: "en", storedAfter: null },
    { stored: "en", cookie: "fr", browser: "fr-FR", expect: "en", storedAfter: "en" },
  ];
  for (const c of startValues) {
    it(`boot script and store agree: stored ${JSON.stringify(c.stored)}, cookie ${c.cookie}, browser "${c.browser}" → ${c.expect}`, async () => {
      installFakes({ desktop: false });
      if (c.stored !== null) localStorage.setItem("sarvo_locale", c.stored);
      if (c.cookie) document.cookie = `django_language=${c.cookie}; path=/`;
      setLanguage(c.browser);
      new Function(bootScript())();
      expect(document.documentElement.lang).toBe(c.expect);
      expect(localStorage.getItem("sarvo_locale")).toBe(c.storedAfter);
      document.documentElement.lang = "xx";
      const { localeStore } = await loadLocale();
      expect(localeStore.locale).toBe(c.expect);
      expect(document.documentElement.lang).toBe(c.expect);
      expect(localStorage.getItem("sarvo_locale")).toBe(c.storedAfter);
    });
  }

  it("first desktop run on a French system: French, stored, and no cookies", async () => {
    installFakes({ desktop: true });
    setLanguage("fr-FR");
    const { localeStore } = await loadLocale();
    const { m } = await import("$lib/paraglide/messages");
    expect(localeStore.locale).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");
    expect(localStorage.getItem("sarvo_locale")).toBe("fr");
    expect(m.error_not_found_heading()).toBe("Page introuvable");
    expect(document.cookie).not.toContain("django_language");
    expect(document.cookie).not.toContain("PARAGLIDE_LOCALE");
  });

  it("changeLocale switches the messages at once and saves the account's language on request", async () => {
    const env = installFakes({ desktop: false });
    env.service = (request) => json(200, JSON.parse(request.body ?? "{}"));
    const { localeStore } = await loadLocale();
    const { m } = await import("$lib/paraglide/messages");
    expect(m.error_reload()).toBe("Reload the page");
    await localeStore.changeLocale("fr", { patch: true });
    expect(m.error_reload()).toBe("Recharger la page");
    expect(m.error_reload({}, { locale: "en" })).toBe("Reload the page");
    expect(localStorage.getItem("sarvo_locale")).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");
    const patch = env.requests.find((r) => r.method === "PATCH");
    expect(patch?.url).toMatch(/\/api\/accounts\/me\/$/);
    expect(patch?.body).toBe('{"language":"fr"}');
  });

  it("a failed save only logs", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => json(500, { code: "server_error" });
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { localeStore } = await loadLocale();
    await localeStore.changeLocale("fr", { patch: true });
    expect(localeStore.locale).toBe("fr");
    expect(errors).toHaveBeenCalledWith("Failed to save language preference:", { code: "server_error" });
  });

  it("ignores invalid locales and follows the account's language without a request", async () => {
    const env = installFakes({ desktop: false });
    const { localeStore } = await loadLocale();
    await localeStore.changeLocale("de", { patch: true });
    expect(localeStore.locale).toBe("en");
    localeStore.syncFromServer("xx");
    expect(localeStore.locale).toBe("en");
    localeStore.syncFromServer("fr");
    expect(localeStore.locale).toBe("fr");
    expect(localStorage.getItem("sarvo_locale")).toBe("fr");
    expect(env.requests).toHaveLength(0);
  });

  it("an account reply asked for before a language was chosen here does not undo the choice", async () => {
    installFakes({ desktop: false });
    const { localeStore } = await loadLocale();
    const before = localeStore.choices;
    await localeStore.changeLocale("fr");
    localeStore.syncFromServer("en", before);
    expect(localeStore.locale).toBe("fr");
    expect(localStorage.getItem("sarvo_locale")).toBe("fr");
    localeStore.syncFromServer("en", localeStore.choices);
    expect(localeStore.locale).toBe("en");
  });

  it("without the store, messages follow the runtime's cookie, else English", async () => {
    vi.resetModules();
    document.cookie = "PARAGLIDE_LOCALE=fr; path=/";
    const { m } = await import("$lib/paraglide/messages");
    expect(m.upgrade_required_title()).toBe("Mise à jour requise");
    document.cookie = "PARAGLIDE_LOCALE=; path=/; max-age=0";
    vi.resetModules();
    const fresh = await import("$lib/paraglide/messages");
    expect(fresh.m.upgrade_required_title()).toBe("Update required");
    expect(document.cookie).toContain("PARAGLIDE_LOCALE=en");
  });
});

describe("storage keys and cookies", () => {
  it("the cookie writer uses the documented form", async () => {
    installFakes({ desktop: false });
    vi.resetModules();
    const spy = vi.spyOn(document, "cookie", "set");
    const { writeCookie } = await import("$lib/storage/cookies");
    writeCookie("sarvo_theme", "dark mode", 63_072_000);
    expect(spy).toHaveBeenCalledWith("sarvo_theme=dark%20mode; path=/; max-age=63072000; SameSite=Lax");
  });

  it("the reader decodes the value up to the next semicolon", async () => {
    document.cookie = "a=1; path=/";
    document.cookie = "sidebar:state=false; path=/";
    const { readCookie } = await import("$lib/storage/cookies");
    expect(readCookie("sidebar:state")).toBe("false");
    expect(readCookie("missing")).toBeNull();
  });
});
