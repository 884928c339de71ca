// The desktop shell's window, dialog, process and opener services as the interface uses them.
// In a plain browser the native-only operations are refused with ShellUnavailableError.

import { invoke, isDesktopShell, listen, shellBridge, ShellUnavailableError, type ShellBridge } from "./bridge";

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

/** A close request of window `main` as one handler sees it: preventDefault holds the request. */
export interface CloseRequestedEvent {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
  /** Another handler of the same request holds it (and closes the window itself, or not). */
  readonly heldElsewhere?: boolean;
}

export type CloseRequestedHandler = (event: CloseRequestedEvent) => void | Promise<void>;

const CLOSE_REQUESTED = "sarvo://close-requested";

function requireShell(what: string): void {
  if (!isDesktopShell()) throw new ShellUnavailableError(what);
}

// Every registered close handler of a page shares one listener of the close-requested event. A
// request goes to every handler, in registration order, each with its own event; the handlers run
// side by side (one asking the user does not keep the request from the others). Once all of them
// have settled, the window is destroyed exactly when none held the request. A held request leaves
// the window open until the holder destroys it itself.
interface CloseRegistry {
  handlers: Array<{ handler: CloseRequestedHandler }>;
  listening: Promise<() => Promise<void>> | null;
}

const closeRegistries = new WeakMap<ShellBridge, CloseRegistry>();

function closeRegistry(bridge: ShellBridge): CloseRegistry {
  let registry = closeRegistries.get(bridge);
  if (!registry) {
    registry = { handlers: [], listening: null };
    closeRegistries.set(bridge, registry);
  }
  return registry;
}

async function handleCloseRequest(registry: CloseRegistry): Promise<void> {
  const held: boolean[] = [];
  const runs = registry.handlers.slice().map(async ({ handler }, index) => {
    held[index] = false;
    const event: CloseRequestedEvent = {
      preventDefault() {
        held[index] = true;
      },
      get defaultPrevented() {
        return held[index];
      },
      get heldElsewhere() {
        return held.some((holds, other) => holds && other !== index);
      },
    };
    try {
      await handler(event);
    } catch (error) {
      // A failing handler holds the request only if it prevented it before failing.
      console.error("[shell] close-requested handler failed", error);
    }
  });
  await Promise.all(runs);
  if (held.some(Boolean)) return;
  try {
    await DesktopShellAdapter.destroyWindow();
  } catch (error) {
    console.error("[shell] the window could not be destroyed", error);
  }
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
   * Registers a close handler of window `main`; resolves with the function that unregisters it.
   * The handler holds a request by calling preventDefault (then it destroys the window itself
   * when it is done); the window closes at once when no registered handler holds the request.
   */
  async onCloseRequested(handler: CloseRequestedHandler): Promise<() => Promise<void>> {
    requireShell("close requests");
    const registry = closeRegistry(shellBridge()!);
    const entry = { handler };
    registry.handlers.push(entry);
    if (!registry.listening) {
      const listening = listen(CLOSE_REQUESTED, () => {
        void handleCloseRequest(registry);
      });
      registry.listening = listening;
      // A failed listen is forgotten, so that the next registration tries again.
      listening.catch(() => {
        if (registry.listening === listening) registry.listening = null;
      });
    }
    try {
      await registry.listening;
    } catch (error) {
      registry.handlers = registry.handlers.filter((e) => e !== entry);
      throw error;
    }
    let registered = true;
    return async () => {
      if (!registered) return;
      registered = false;
      registry.handlers = registry.handlers.filter((e) => e !== entry);
      if (registry.handlers.length > 0 || !registry.listening) return;
      // The last handler is gone: release the listener, so the window closes as without any.
      const listening = registry.listening;
      registry.listening = null;
      const stop = await listening.catch(() => null);
      await stop?.();
    };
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
      buttons: { OkCancelCustom: [options.okLabel, options.cancelLabel] },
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
