// The required-upgrade coordinator: the service's 426 replies and the version floor end here.

import { reportError, reportMessage } from "$lib/crash/report";
import { DesktopShellAdapter } from "$lib/native/shell";
import { navigate } from "$lib/navigation";
import { runUpdateCheck } from "./engine";
import { defaultDownloadPageUrl, normalizeDownloadPageUrl } from "./policy";

export interface UpgradeRequest {
  currentVersion?: string;
  minSupportedVersion?: string;
  downloadPageUrl?: string;
  message?: string;
  requestId?: string;
}

export const DESKTOP_UPGRADE_PATH = "/desktop-upgrade";

const never = () => false;

class DesktopUpgradeState {
  pendingRedirect = $state(false);
  downloadPageUrl = $state(defaultDownloadPageUrl());
  checking = $state(false);
  checkFailed = $state(false);
  downloadProgress = $state<number | null>(null);
  noUpdateAvailable = $state(false);
  downloadOpening = $state(false);
  downloadOpenFailed = $state(false);
  installedNeedsRestart = $state(false);
  shouldDeferRedirect: () => boolean = never;
  #lastReportKey: string | null = null;

  /** Installs the predicate that holds redirects back; the returned function undoes it. */
  setDeferralGuard(predicate: () => boolean): () => void {
    this.shouldDeferRedirect = predicate;
    return () => {
      if (this.shouldDeferRedirect === predicate) this.shouldDeferRedirect = never;
    };
  }

  #report(mode: "deferred" | "blocking", request: UpgradeRequest): void {
    const key = [mode, request.currentVersion ?? "unknown", request.minSupportedVersion ?? "unknown", this.downloadPageUrl].join("|");
    if (key === this.#lastReportKey) return;
    this.#lastReportKey = key;
    reportMessage("Desktop upgrade required", {
      level: "warning",
      tags: { feature: "desktop_upgrade_required", mode, request_id: request.requestId ?? "unknown" },
      extra: {
        current_version: request.currentVersion,
        min_supported_version: request.minSupportedVersion,
        download_page_url: this.downloadPageUrl,
      },
    });
  }

  async requestUpgradeRedirect(request: UpgradeRequest = {}): Promise<void> {
    this.downloadPageUrl = normalizeDownloadPageUrl(request.downloadPageUrl);
    this.checkFailed = false;
    this.downloadOpenFailed = false;
    if (this.shouldDeferRedirect()) {
      this.pendingRedirect = true;
      this.#report("deferred", request);
      return;
    }
    this.pendingRedirect = false;
    this.#report("blocking", request);
    await navigate(DESKTOP_UPGRADE_PATH);
  }

  async promotePendingRedirect(): Promise<void> {
    if (!this.pendingRedirect) return;
    this.pendingRedirect = false;
    this.checkFailed = false;
    await navigate(DESKTOP_UPGRADE_PATH);
  }

  /** The upgrade page's install: the required update, with its progress and outcomes. */
  async installUpdate(): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    this.checkFailed = false;
    this.noUpdateAvailable = false;
    this.installedNeedsRestart = false;
    this.downloadProgress = null;
    let noUpdate = false;
    try {
      const installed = await runUpdateCheck({
        required: true,
        onDownloadProgress: (fraction) => {
          this.downloadProgress = fraction;
        },
        onNoUpdateAvailable: () => {
          noUpdate = true;
          this.noUpdateAvailable = true;
        },
        onInstalledNeedsRestart: () => {
          this.installedNeedsRestart = true;
        },
      });
      if (!installed && !noUpdate) this.checkFailed = true;
    } catch (error) {
      this.checkFailed = true;
      reportError(error, { tags: { feature: "desktop_upgrade_required" } });
    } finally {
      this.checking = false;
      this.downloadProgress = null;
    }
  }

  /** Opens the download page in the system browser. */
  async openDownloadPage(): Promise<void> {
    if (this.downloadOpening) return;
    this.downloadOpening = true;
    this.downloadOpenFailed = false;
    try {
      await DesktopShellAdapter.openUrl(this.downloadPageUrl);
    } catch (error) {
      this.downloadOpenFailed = true;
      reportError(error, {
        tags: { feature: "desktop_upgrade_required", action: "open_download_page" },
        extra: { download_page_url: this.downloadPageUrl },
      });
    } finally {
      this.downloadOpening = false;
    }
  }
}

export const desktopUpgrade = new DesktopUpgradeState();
