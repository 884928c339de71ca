// See https://svelte.dev/docs/kit/types#app.d.ts
import type { ShellBridge } from "$lib/native/bridge";

declare global {
  const __SARVO_VERSION__: string;
  const __SARVO_SETTINGS__: {
    serviceOrigin: string;
    serviceDomain: string;
    downloadPageUrl: string;
    releasesBaseUrl: string;
    supportEmail: string;
  };
  interface Window {
    __SARVO_SHELL__?: ShellBridge;
    applyTheme?: (mode: string) => void;
    __sarvoMarkBootReady?: () => void;
  }
  namespace App {
    interface Error {
      message: string;
    }
  }
}

export {};
