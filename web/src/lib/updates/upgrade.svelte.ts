// The required-upgrade coordinator: the service's 426 replies and the version floor end here.

import { reportMessage } from "$lib/crash/report";
import { navigate } from "$lib/navigation";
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
}

export const desktopUpgrade = new DesktopUpgradeState();
