// The microphone store of the older path: the device list, the saved choice and what the last
// start actually used. When the saved device is missing the capture uses the default device, and
// the store keeps both labels so the page can say which microphone is in use.

import { invoke, isDesktopShell } from "$lib/native/bridge";
import { StorageKeys } from "$lib/storage/keys";

export const DEFAULT_MICROPHONE = "__sarvo_default_microphone__";

export interface MicrophoneDevice {
  deviceId: string;
  groupId: string;
  label: string;
}
export interface SavedMicrophone extends MicrophoneDevice {
  savedAt: string;
}

export type MicrophoneStatus = "idle" | "loading" | "ready" | "unsupported" | "permission_denied" | "error";
export type PermissionStatus = "unknown" | "granted" | "denied" | "unsupported";

/** The platform's microphones; `supported` false where the platform cannot list them. */
export interface MicrophoneListing {
  supported: boolean;
  devices: MicrophoneDevice[];
}

export interface MicrophoneBackend {
  readonly storageKey: string;
  requestPermission(): Promise<{ status: PermissionStatus; errorName?: string }>;
  listDevices(): Promise<MicrophoneListing>;
  watch(onChange: () => void): () => void;
  /** Whether a saved device is to be counted as missing from the list. */
  missing(saved: SavedMicrophone, list: MicrophoneDevice[], status: MicrophoneStatus): boolean;
}

export const nativeMicrophoneBackend: MicrophoneBackend = {
  storageKey: StorageKeys.preferredDesktopMicrophone,
  async requestPermission() {
    try {
      const reply = await invoke<{ status?: string; supported?: boolean }>("recording_microphone_permission_request");
      if (reply?.supported === false) return { status: "unsupported", errorName: "NotSupportedError" };
      if (reply?.status === "granted") return { status: "granted" };
      if (reply?.status === "restricted") return { status: "denied", errorName: "MicrophoneRestricted" };
      return { status: "denied", errorName: "NotAllowedError" };
    } catch {
      return { status: "unsupported", errorName: "NotSupportedError" };
    }
  },
  async listDevices() {
    // The native listing: {supported, platform, devices: [{id, name, ...}], skipped_device_errors}.
    const list = await invoke<{ supported?: boolean; devices?: { id: string; name?: string }[] }>("recording_audio_input_devices");
    if (list?.supported === false) return { supported: false, devices: [] };
    const devices = Array.isArray(list?.devices) ? list.devices : [];
    return { supported: true, devices: devices.map((d) => ({ deviceId: d.id, groupId: "", label: String(d.name ?? "").trim() })) };
  },
  watch() {
    return () => undefined;
  },
  missing(saved, list, status) {
    return status === "ready" && !list.some((d) => d.deviceId === saved.deviceId);
  },
};

export const browserMicrophoneBackend: MicrophoneBackend = {
  storageKey: StorageKeys.preferredMicrophone,
  async requestPermission() {
    if (!navigator.mediaDevices?.getUserMedia) return { status: "unsupported", errorName: "NotSupportedError" };
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      for (const t of stream.getTracks()) t.stop();
      return { status: "granted" };
    } catch (error) {
      const name = (error as { name?: string })?.name ?? "Error";
      return { status: name === "NotAllowedError" || name === "SecurityError" ? "denied" : "unknown", errorName: name };
    }
  },
  async listDevices() {
    if (!navigator.mediaDevices?.enumerateDevices) return { supported: true, devices: [] };
    const seen = new Set<string>();
    const out: MicrophoneDevice[] = [];
    for (const d of await navigator.mediaDevices.enumerateDevices()) {
      if (d.kind !== "audioinput" || d.deviceId === "default" || d.deviceId === "communications" || seen.has(d.deviceId)) continue;
      seen.add(d.deviceId);
      out.push({ deviceId: d.deviceId, groupId: d.groupId, label: d.label });
    }
    return { supported: true, devices: out };
  },
  watch(onChange) {
    const md = navigator.mediaDevices;
    if (!md?.addEventListener) return () => undefined;
    md.addEventListener("devicechange", onChange);
    return () => md.removeEventListener("devicechange", onChange);
  },
  missing(saved, list) {
    return list.length > 0 && !list.some((d) => d.deviceId === saved.deviceId);
  },
};

export class OlderMicrophoneStore {
  devices: MicrophoneDevice[] = $state([]);
  saved: SavedMicrophone | null = $state(null);
  status: MicrophoneStatus = $state("idle");
  permissionStatus: PermissionStatus = $state("unknown");
  errorName = $state("");
  /** The label of the device the last start used. */
  usedDeviceLabel = $state("");
  /** The saved device's label when the last start fell back to the default device. */
  fallbackFromLabel = $state("");

  constructor(readonly backend: MicrophoneBackend) {
    this.saved = this.#read();
  }

  #read(): SavedMicrophone | null {
    try {
      const raw = localStorage.getItem(this.backend.storageKey);
      if (!raw) return null;
      const v = JSON.parse(raw) as SavedMicrophone;
      return v && typeof v.deviceId === "string" && v.deviceId !== DEFAULT_MICROPHONE ? v : null;
    } catch {
      return null;
    }
  }

  /** The saved device is known and no longer in the list: the capture will use the default. */
  get savedMissing(): boolean {
    return !!this.saved && this.backend.missing(this.saved, this.devices, this.status);
  }

  /** The device id a capture starts with (null: the system default). */
  get captureDeviceId(): string | null {
    if (!this.saved || this.savedMissing) return null;
    return this.saved.deviceId;
  }

  get selectedValue(): string {
    return this.saved?.deviceId ?? DEFAULT_MICROPHONE;
  }

  async refresh(): Promise<void> {
    this.status = "loading";
    try {
      const listing = await this.backend.listDevices();
      this.devices = listing.devices;
      this.status = listing.supported ? "ready" : "unsupported";
    } catch (error) {
      this.errorName = (error as { name?: string })?.name ?? "Error";
      this.status = "error";
    }
  }

  /** Permission, then a fresh list; false when the microphone is refused. */
  async prepareForStart(): Promise<boolean> {
    const p = await this.backend.requestPermission();
    this.permissionStatus = p.status;
    if (p.status !== "granted") {
      this.errorName = p.errorName ?? "NotAllowedError";
      this.status = p.status === "unsupported" ? "unsupported" : "permission_denied";
      return false;
    }
    await this.refresh();
    return true;
  }

  choose(deviceId: string): void {
    if (deviceId === DEFAULT_MICROPHONE) {
      this.saved = null;
      try {
        localStorage.removeItem(this.backend.storageKey);
      } catch {
        /* storage unavailable */
      }
      return;
    }
    const device = this.devices.find((d) => d.deviceId === deviceId);
    if (!device) return;
    this.saved = { ...device, savedAt: new Date().toISOString() };
    try {
      localStorage.setItem(this.backend.storageKey, JSON.stringify(this.saved));
    } catch {
      /* storage unavailable */
    }
  }

  /** What the capture used; a start without the saved device notes the fallback. */
  noteDeviceUsed(actualDeviceId: string | null, actualLabel: string, usedFallback: boolean): void {
    this.usedDeviceLabel = actualLabel;
    const fellBack = !!this.saved && (usedFallback || this.captureDeviceId === null || (actualDeviceId !== null && actualDeviceId !== this.saved.deviceId));
    this.fallbackFromLabel = fellBack ? this.saved!.label : "";
  }

  noteFailure(name: string): void {
    this.errorName = name;
    if (name === "NotAllowedError" || name === "SecurityError") {
      this.permissionStatus = "denied";
      this.status = "permission_denied";
    }
  }

  watch(): () => void {
    return this.backend.watch(() => void this.refresh());
  }
}
