// The desktop shell's window, dialog, process and opener services as the interface uses them.
// In a plain browser the native-only operations are refused with ShellUnavailableError.

import { invoke, isDesktopShell, listen, ShellUnavailableError } from "./bridge";

export interface InstallLocationStatus {
  isSupported: boolean;
  isDebugBuild: boolean;
  platform: string;
  currentExe: string | null;
  appPath: string | null;
  reasonCodes: string[];
}

export type InstallLocationCategory =
  | "debug_build"
  | "supported"
  | "windows_downloads"
  | "windows_desktop"
  | "windows_temp"
  | "windows_recycle_bin"
  | "macos_dmg_volume"
  | "macos_app_translocation"
  | "macos_downloads"
  | "macos_desktop"
  | "macos_trash"
  | "unsupported_other";

const CATEGORY_CODES: readonly InstallLocationCategory[] = [
  "windows_downloads",
  "windows_desktop",
  "windows_temp",
  "windows_recycle_bin",
  "macos_dmg_volume",
  "macos_app_translocation",
  "macos_downloads",
  "macos_desktop",
  "macos_trash",
];

export interface AskOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel: string;
  cancelLabel: string;
}

/** A close request of window `main`: the window closes afterwards unless a handler prevents it. */
export interface CloseRequestedEvent {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

const CLOSE_REQUESTED = "sarvo://close-requested";

function requireShell(what: string): void {
  if (!isDesktopShell()) throw new ShellUnavailableError(what);
}

export const DesktopShellAdapter = {
  /** Focus changes of the window; resolves with the function that stops listening. */
  async onFocusChanged(callback: (focused: boolean) => void): Promise<() => void> {
    const onFocus = () => callback(true);
    const onBlur = () => callback(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  },

  /**
   * Holds every close request of window `main` while registered. The handler decides; unless it
   * calls preventDefault, the window is destroyed afterwards.
   */
  async onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<() => Promise<void>> {
    requireShell("close requests");
    return listen(CLOSE_REQUESTED, async () => {
      let prevented = false;
      const event: CloseRequestedEvent = {
        preventDefault() {
          prevented = true;
        },
        get defaultPrevented() {
          return prevented;
        },
      };
      await handler(event);
      if (!prevented) await DesktopShellAdapter.destroyWindow();
    });
  },

  async destroyWindow(): Promise<void> {
    requireShell("plugin:window|destroy");
    await invoke("plugin:window|destroy", { label: "main" });
  },

  /** A native yes/no question; true exactly when the OK button was pressed. */
  async ask(message: string, options: AskOptions): Promise<boolean> {
    requireShell("plugin:dialog|message");
    const pressed = await invoke<string>("plugin:dialog|message", {
      message,
      title: options.title,
      kind: options.kind ?? "info",
      buttons: { ok: options.okLabel, cancel: options.cancelLabel },
    });
    return pressed === options.okLabel;
  },

  async getInstallLocationStatus(): Promise<InstallLocationStatus> {
    requireShell("get_install_location_status");
    return invoke<InstallLocationStatus>("get_install_location_status");
  },

  /** Ends the program. An explicit code is never held back by the shell's exit guard. */
  async exitApp(code = 0): Promise<void> {
    requireShell("plugin:process|exit");
    await invoke("plugin:process|exit", { code });
  },

  async restartApp(): Promise<void> {
    requireShell("plugin:process|restart");
    await invoke("plugin:process|restart");
  },

  /** Hands an address to the system browser (within the opener's allowed scope). */
  async openUrl(url: string): Promise<void> {
    requireShell("plugin:opener|open_url");
    await invoke("plugin:opener|open_url", { url });
  },

  installLocationCategory(status: InstallLocationStatus): InstallLocationCategory {
    if (status.isDebugBuild) return "debug_build";
    if (status.isSupported) return "supported";
    for (const code of status.reasonCodes ?? []) {
      if ((CATEGORY_CODES as readonly string[]).includes(code)) return code as InstallLocationCategory;
    }
    return "unsupported_other";
  },
};
