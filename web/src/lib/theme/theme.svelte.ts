import { CookieMaxAge, CookieNames, StorageKeys, safeStorage } from "$lib/storage/keys";
import { readCookie, writeCookie } from "$lib/storage/cookies";

export type ThemePreference = "light" | "dark" | "system";

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === "light" || value === "dark" || value === "system";
}

/** The stored preference as the boot script left it; anything else counts as "system". */
export function readThemePreference(): ThemePreference {
  const stored = safeStorage.get(StorageKeys.theme) ?? readCookie(CookieNames.theme);
  return isThemePreference(stored) ? stored : "system";
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export class ThemeStore {
  preference = $state<ThemePreference>("system");
  #systemDark = $state(false);
  readonly isDark = $derived(this.preference === "dark" || (this.preference === "system" && this.#systemDark));

  constructor() {
    this.preference = readThemePreference();
    this.#systemDark = systemDark();
    try {
      window.matchMedia(DARK_QUERY).addEventListener("change", (event) => {
        this.#systemDark = event.matches;
      });
    } catch {
      /* no media queries: the system counts as light */
    }
  }

  setTheme(mode: string): void {
    if (!isThemePreference(mode)) return;
    this.preference = mode;
    safeStorage.set(StorageKeys.theme, mode);
    writeCookie(CookieNames.theme, mode, CookieMaxAge.theme);
    window.applyTheme?.(mode);
  }
}

export const themeStore = new ThemeStore();
