// Every key the interface keeps in browser storage, in one place.

export const StorageKeys = {
  theme: "sarvo_theme",
  locale: "sarvo_locale",
  /** An old session token; never written, only removed. */
  legacySessionToken: "sarvo-session-token",
  preferredMicrophone: "sarvo:recordings:preferred-microphone:v1",
  preferredDesktopMicrophone: "sarvo:recordings:preferred-desktop-microphone:v1",
  recordingOwnerPrefix: "sarvo.audio-v3.recording-owner.",
  updateSnoozedUntilPrefix: "sarvo.desktop.update.snoozedUntil.",
} as const;

export const CookieNames = {
  theme: "sarvo_theme",
  language: "django_language",
  /** The translation runtime's own locale cookie (written by the runtime itself). */
  runtimeLocale: "PARAGLIDE_LOCALE",
  sidebar: "sidebar:state",
  csrf: "csrftoken",
} as const;

export const CookieMaxAge = {
  theme: 63_072_000,
  language: 31_536_000,
  runtimeLocale: 34_560_000,
  sidebar: 604_800,
} as const;

export const IndexedDbNames = {
  recordingV3: "sarvo-recording-v3",
  recordingAudioV2: "sarvo-recording-audio-v2",
} as const;

export function recordingOwnerKey(recordingId: string): string {
  return StorageKeys.recordingOwnerPrefix + recordingId;
}

export function updateSnoozeKey(version: string): string {
  return StorageKeys.updateSnoozedUntilPrefix + version;
}

/** localStorage access that never throws: disabled storage reads as absent. */
export const safeStorage = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      /* storage disabled: the preference stays in memory */
    }
  },
  remove(key: string): void {
    window.localStorage.removeItem(key);
  },
};
