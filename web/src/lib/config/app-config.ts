// The program's build configuration as the interface sees it: identity and version come from the
// same constants as the native side; deployment values are build settings.

export const appConfig = {
  productName: "Sarvo",
  version: "0.5.2",
  identifier: "app.korvane.desktop",
} as const;

export const buildSettings = __SARVO_SETTINGS__;
