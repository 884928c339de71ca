// The program's build configuration as the interface sees it: identity comes from the same
// constants as the native side, the version from the VERSION file the native build reads too;
// deployment values are build settings.

export const appConfig = {
  productName: "Sarvo",
  version: __SARVO_VERSION__,
  identifier: "app.korvane.desktop",
} as const;

export const buildSettings = __SARVO_SETTINGS__;
