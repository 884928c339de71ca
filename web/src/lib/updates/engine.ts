// The update engine: checks for a newer signed release through the shell's update service, offers
// a recommended one, downloads and installs it and restarts the program. One engine per page load;
// one check in flight at a time (a required check supersedes a recommended one) and one
// download-and-install at a time.

import { appConfig } from "$lib/config/app-config";
import { reportError } from "$lib/crash/report";
import { Channel, invoke, isDesktopShell } from "$lib/native/bridge";
import { DesktopShellAdapter, type AskOptions } from "$lib/native/shell";
import { m } from "$lib/paraglide/messages";
import { safeStorage, updateSnoozeKey } from "$lib/storage/keys";
import { defaultDownloadPageUrl, fetchVersionPolicy, type VersionPolicy } from "./policy";
import { isDesktopVersionBelow } from "./version";

export const UPDATE_CHECK_TIMEOUT_MS = 15_000;
export const ATTEMPT_WAITS_MS = [0, 2_000, 10_000] as const;
export const DEFAULT_MIN_INTERVAL_MS = 1_800_000;
export const FAILURE_PAUSE_MS = 300_000;
export const SNOOZE_MS = 86_400_000;

/** An update as the update service offers it. */
export interface AvailableUpdate {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** A download event of the update service. */
export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: unknown };

/** What the engine needs of the shell; replaced in tests. */
export interface UpdateShell {
  isDesktop(): boolean;
  check(timeoutMs: number): Promise<AvailableUpdate | null>;
  /** Downloads the package; resolves with the handle of its bytes. */
  download(update: AvailableUpdate, onEvent: (event: DownloadEvent) => void): Promise<number>;
  install(update: AvailableUpdate, bytesRid: number): Promise<void>;
  restart(): Promise<void>;
  ask(message: string, options: AskOptions): Promise<boolean>;
  openUrl(url: string): Promise<void>;
  fetchPolicy(): Promise<VersionPolicy | null>;
  currentVersion(): string;
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const desktopUpdateShell: UpdateShell = {
  isDesktop: isDesktopShell,
  check: (timeout) => invoke<AvailableUpdate | null>("plugin:updater|check", { timeout }),
  async download(update, onEvent) {
    const channel = new Channel<DownloadEvent>(onEvent);
    try {
      return await invoke<number>("plugin:updater|download", { onEvent: channel, rid: update.rid });
    } finally {
      channel.close();
    }
  },
  install: async (update, bytesRid) => {
    await invoke("plugin:updater|install", { updateRid: update.rid, bytesRid });
  },
  restart: () => DesktopShellAdapter.restartApp(),
  ask: (message, options) => DesktopShellAdapter.ask(message, options),
  openUrl: (url) => DesktopShellAdapter.openUrl(url),
  fetchPolicy: () => fetchVersionPolicy(),
  currentVersion: () => appConfig.version,
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export interface CheckOptions {
  /** The update is mandatory: no question, installed at once. */
  required?: boolean;
  /** The check may start or go on only while this answers true. */
  canCheck?: () => boolean;
  onDownloadProgress?: (fraction: number | null) => void;
  onNoUpdateAvailable?: () => void;
  onInstalledNeedsRestart?: () => void;
}

export interface RequestCheckOptions extends CheckOptions {
  minIntervalMs?: number;
  force?: boolean;
}

export interface CheckOutcome {
  started: boolean;
  completed: boolean;
  failed: boolean;
}

const completed = (started: boolean): CheckOutcome => ({ started, completed: true, failed: false });
const ABORTED: CheckOutcome = { started: false, completed: false, failed: false };
const FAILED: CheckOutcome = { started: false, completed: false, failed: true };

interface Descriptor {
  id: number;
  required: boolean;
}

/** Turns the update service's download events into a fraction 0..1, or null when unknown. */
export class DownloadProgress {
  #received = 0;
  #total: number | null = null;

  constructor(private readonly report?: (fraction: number | null) => void) {}

  handle(event: DownloadEvent): void {
    if (!this.report) return;
    switch (event.event) {
      case "Started": {
        this.#received = 0;
        const length = event.data?.contentLength;
        this.#total = typeof length === "number" && Number.isFinite(length) && length > 0 ? length : null;
        this.report(this.#total === null ? null : 0);
        break;
      }
      case "Progress": {
        const chunk = event.data?.chunkLength;
        if (typeof chunk === "number" && Number.isFinite(chunk)) this.#received += chunk;
        this.report(this.#total === null ? null : Math.min(this.#received / this.#total, 1));
        break;
      }
      case "Finished":
        this.report(null);
        break;
    }
  }
}

export class UpdateEngine {
  #inFlight: { descriptor: Descriptor; outcome: Promise<CheckOutcome> } | null = null;
  #nextId = 1;
  #superseded = new Set<number>();
  #installing: Promise<boolean> | null = null;
  lastCompletedAt = 0;
  lastFailedAt = 0;

  constructor(private readonly shell: UpdateShell = desktopUpdateShell) {}

  /** Runs a check now (or joins the one in flight); true when an update was installed. */
  async runUpdateCheck(options: CheckOptions = {}): Promise<boolean> {
    if (!this.shell.isDesktop() || (options.canCheck && !options.canCheck())) return false;
    const current = this.#inFlight;
    if (!current || (options.required && !current.descriptor.required)) {
      if (current && !current.descriptor.required) this.#superseded.add(current.descriptor.id);
      const descriptor: Descriptor = { id: this.#nextId++, required: options.required === true };
      const outcome = this.#attempts(descriptor, options).then((result) => {
        if (result.completed) {
          this.lastCompletedAt = this.shell.now();
          this.lastFailedAt = 0;
        } else if (result.failed) {
          this.lastFailedAt = this.shell.now();
        }
        if (this.#inFlight?.descriptor === descriptor) this.#inFlight = null;
        this.#superseded.delete(descriptor.id);
        return result;
      });
      this.#inFlight = { descriptor, outcome };
      return (await outcome).started;
    }
    return (await current.outcome).started;
  }

  /** A check as the scheduler asks for one: held back by the intervals unless forced. */
  async requestUpdateCheck(options: RequestCheckOptions = {}): Promise<boolean> {
    if (!this.shell.isDesktop() || (options.canCheck && !options.canCheck())) return false;
    if (!options.force) {
      const interval = options.minIntervalMs ?? DEFAULT_MIN_INTERVAL_MS;
      const now = this.shell.now();
      if (this.lastCompletedAt !== 0 && now - this.lastCompletedAt < interval) return false;
      if (this.lastFailedAt !== 0 && now - this.lastFailedAt < Math.min(interval, FAILURE_PAUSE_MS)) return false;
    }
    return this.runUpdateCheck(options);
  }

  isSnoozed(version: string): boolean {
    const stored = safeStorage.get(updateSnoozeKey(version));
    if (stored === null || stored.trim() === "") return false;
    const until = Number(stored);
    return Number.isFinite(until) && until > this.shell.now();
  }

  snooze(version: string): void {
    safeStorage.set(updateSnoozeKey(version), String(this.shell.now() + SNOOZE_MS));
  }

  clearSnooze(version: string): void {
    try {
      safeStorage.remove(updateSnoozeKey(version));
    } catch {
      /* storage disabled: nothing was stored either */
    }
  }

  #mayGoOn(descriptor: Descriptor, options: CheckOptions): boolean {
    if (!descriptor.required && this.#superseded.has(descriptor.id)) return false;
    return !options.canCheck || options.canCheck();
  }

  async #attempts(descriptor: Descriptor, options: CheckOptions): Promise<CheckOutcome> {
    const mayGoOn = () => this.#mayGoOn(descriptor, options);
    let lastError: unknown = null;
    for (let attempt = 0; attempt < ATTEMPT_WAITS_MS.length; attempt++) {
      if (!mayGoOn()) return ABORTED;
      const wait = ATTEMPT_WAITS_MS[attempt];
      await this.shell.sleep(wait);
      if (!mayGoOn()) return ABORTED;
      try {
        return await this.#attempt(descriptor, options, mayGoOn);
      } catch (error) {
        lastError = error;
        console.warn("Update check attempt failed:", { attempt: attempt + 1, maxAttempts: ATTEMPT_WAITS_MS.length, error });
      }
    }
    console.error("Update check failed after retries:", lastError);
    reportError(lastError, { tags: { feature: "desktop_updater" }, extra: { attempts: ATTEMPT_WAITS_MS.length } });
    return FAILED;
  }

  async #attempt(descriptor: Descriptor, options: CheckOptions, mayGoOn: () => boolean): Promise<CheckOutcome> {
    if (!mayGoOn()) return ABORTED;
    const update = await this.shell.check(UPDATE_CHECK_TIMEOUT_MS);
    if (!update) {
      if (descriptor.required) options.onNoUpdateAvailable?.();
      return completed(false);
    }
    console.info(`Update available: ${update.version}`);
    if (!mayGoOn()) return ABORTED;

    if (descriptor.required) {
      this.clearSnooze(update.version);
      const installed = await this.#downloadAndInstall(update, mayGoOn, options.onDownloadProgress);
      if (installed && mayGoOn()) {
        if (await this.#restart()) options.onInstalledNeedsRestart?.();
      }
      return completed(installed);
    }

    const policy = await this.shell.fetchPolicy();
    if (policy && this.#belowFloor(policy)) {
      console.info(
        "Recommended update prompt suppressed: client is below the supported version floor; the required upgrade flow owns this update.",
      );
      return completed(false);
    }
    if (this.isSnoozed(update.version)) return completed(false);
    if (!mayGoOn()) return ABORTED;
    const accepted = await this.shell.ask(m.update_available_message({ version: update.version }), {
      title: m.update_available_title(),
      kind: "info",
      okLabel: m.update_install(),
      cancelLabel: m.update_later(),
    });
    if (!mayGoOn()) return ABORTED;
    if (!accepted) {
      this.snooze(update.version);
      return completed(false);
    }
    this.clearSnooze(update.version);
    let installed: boolean;
    try {
      installed = await this.#downloadAndInstall(update, mayGoOn);
    } catch (error) {
      await this.#recover(update.version, error, mayGoOn);
      return completed(false);
    }
    if (!installed) return ABORTED;
    if (mayGoOn() && (await this.#restart())) this.snooze(update.version);
    return completed(true);
  }

  #belowFloor(policy: VersionPolicy): boolean {
    try {
      return isDesktopVersionBelow(this.shell.currentVersion(), policy.minSupportedVersion);
    } catch {
      return false;
    }
  }

  async #downloadAndInstall(
    update: AvailableUpdate,
    mayGoOn: () => boolean,
    onProgress?: (fraction: number | null) => void,
  ): Promise<boolean> {
    while (this.#installing) {
      try {
        await this.#installing;
      } catch {
        /* the earlier install's failure is its own */
      }
    }
    const progress = new DownloadProgress(onProgress);
    const run = (async () => {
      const bytes = await this.shell.download(update, (event) => progress.handle(event));
      if (!mayGoOn()) return false;
      await this.shell.install(update, bytes);
      return true;
    })();
    this.#installing = run;
    try {
      return await run;
    } finally {
      if (this.#installing === run) this.#installing = null;
    }
  }

  /** Restarts into the installed version; true when the restart failed. */
  async #restart(): Promise<boolean> {
    try {
      await this.shell.restart();
      return false;
    } catch (error) {
      console.error("Relaunch after a successful update install failed (update is on disk; manual restart needed):", error);
      reportError(error, { tags: { feature: "desktop_updater", action: "relaunch_after_install" } });
      return true;
    }
  }

  async #recover(version: string, error: unknown, mayGoOn: () => boolean): Promise<void> {
    console.error("Recommended update install failed:", { version, error });
    reportError(error, { tags: { feature: "desktop_updater", action: "recommended_install" }, extra: { version } });
    if (!mayGoOn()) return;
    const downloadPage = defaultDownloadPageUrl();
    try {
      const open = await this.shell.ask(m.update_failed_message(), {
        title: m.update_failed_title(),
        kind: "warning",
        okLabel: m.update_open_download_page(),
        cancelLabel: m.update_later(),
      });
      if (!open) {
        this.snooze(version);
        return;
      }
      await this.shell.openUrl(downloadPage);
    } catch (failure) {
      console.error("Recommended update failure recovery dialog failed:", failure);
      reportError(failure, {
        tags: { feature: "desktop_updater", action: "recommended_install_recovery" },
        extra: { version, download_page_url: downloadPage },
      });
    }
  }
}

/** The page load's one engine. */
export const updateEngine = new UpdateEngine();

export function runUpdateCheck(options: CheckOptions = {}): Promise<boolean> {
  return updateEngine.runUpdateCheck(options);
}

export function requestUpdateCheck(options: RequestCheckOptions = {}): Promise<boolean> {
  return updateEngine.requestUpdateCheck(options);
}
