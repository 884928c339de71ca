// The microphone model: the device list, the saved choice and the permission, shared by the
// session recording, the microphone check and the dictation.

import { isDesktopShell } from "$lib/native/bridge";
import {
  browserMicrophoneAdapter,
  shellMicrophoneAdapter,
  type DeviceEntry,
  type MicrophoneAdapter,
  type PermissionStatus,
} from "./adapters";
import { DEFAULT_MICROPHONE_VALUE, readSavedMicrophone, writeSavedMicrophone, type SavedMicrophone } from "./saved-microphone";

export type MicrophoneModelStatus = "idle" | "loading" | "ready" | "unsupported" | "error" | "permission_denied";

/** The listed device the saved choice stands for: same id, else the first with the same label. */
export function matchSaved(saved: SavedMicrophone | null, devices: readonly DeviceEntry[]): DeviceEntry | null {
  if (!saved) return null;
  const byId = devices.find((d) => d.deviceId === saved.deviceId);
  if (byId) return byId;
  const label = saved.label.trim();
  if (label === "") return null;
  return devices.find((d) => d.label.trim() === label) ?? null;
}

export class MicrophoneModel {
  readonly adapter: MicrophoneAdapter;
  devices = $state<DeviceEntry[]>([]);
  saved = $state<SavedMicrophone | null>(null);
  status = $state<MicrophoneModelStatus>("idle");
  permissionStatus = $state<PermissionStatus>("unknown");
  errorName = $state<string | null>(null);

  readonly matched = $derived(matchSaved(this.saved, this.devices));

  readonly captureDeviceId = $derived.by((): string | null => {
    if (!this.saved) return null;
    if (this.devices.length === 0) return this.saved.deviceId;
    return this.matched?.deviceId ?? null;
  });

  readonly preferredDeviceLabel = $derived(this.saved?.label ?? "");

  readonly preferredUnavailable = $derived(this.saved !== null && this.devices.length > 0 && this.matched === null);

  constructor(adapter: MicrophoneAdapter) {
    this.adapter = adapter;
    this.saved = readSavedMicrophone(adapter.storageKey);
  }

  get selectedValue(): string {
    return this.saved?.deviceId ?? DEFAULT_MICROPHONE_VALUE;
  }

  set selectedValue(value: string) {
    if (value === DEFAULT_MICROPHONE_VALUE) {
      this.#save(null);
      return;
    }
    const device = this.devices.find((d) => d.deviceId === value);
    if (!device) return;
    this.#save({ deviceId: device.deviceId, groupId: device.groupId, label: device.label, savedAt: new Date().toISOString() });
  }

  async refresh(): Promise<boolean> {
    this.status = "loading";
    this.errorName = null;
    const result = await this.adapter.enumerate();
    if (result.kind === "unsupported") {
      this.status = "unsupported";
      this.permissionStatus = "unsupported";
      return false;
    }
    if (result.kind === "error") {
      this.errorName = result.errorName;
      this.status = "error";
      return false;
    }
    this.devices = result.devices;
    if (result.permissionStatus) this.permissionStatus = result.permissionStatus;
    this.#reattach();
    this.status = "ready";
    return true;
  }

  async requestPermissionAndRefresh(): Promise<boolean> {
    this.status = "loading";
    this.errorName = null;
    const result = await this.adapter.requestPermission();
    if (result.kind === "granted") {
      this.permissionStatus = "granted";
      return this.refresh();
    }
    this.errorName = result.errorName;
    if (result.kind === "unsupported") {
      this.permissionStatus = "unsupported";
      this.status = "unsupported";
    } else if (result.kind === "denied") {
      this.permissionStatus = "denied";
      this.status = "permission_denied";
    } else {
      this.status = "error";
    }
    return false;
  }

  prepareForSelection(): Promise<boolean> {
    if (this.adapter.labelsRequirePermission && this.permissionStatus !== "granted") return this.requestPermissionAndRefresh();
    return this.refresh();
  }

  /** Refreshes on every device change; returns the unsubscription. */
  watchDeviceChanges(): () => void {
    return this.adapter.subscribeDeviceChanges(() => {
      void this.refresh();
    });
  }

  // A saved choice found by its label under another id follows the device's new id.
  #reattach(): void {
    const saved = this.saved;
    const match = this.matched;
    if (!saved || !match || match.deviceId === saved.deviceId) return;
    this.#save({ ...saved, deviceId: match.deviceId, label: match.label });
  }

  #save(record: SavedMicrophone | null): void {
    this.saved = record;
    writeSavedMicrophone(this.adapter.storageKey, record);
  }
}

/** A model for the shell or the browser, as the page runs. */
export function createMicrophoneModel(): MicrophoneModel {
  return new MicrophoneModel(isDesktopShell() ? shellMicrophoneAdapter : browserMicrophoneAdapter);
}

export interface StartableEngine {
  start(deviceId: string | null): Promise<boolean>;
  stop(): Promise<unknown> | unknown;
}

/** Asks for permission, refreshes the list and refuses a start when the saved microphone is gone. */
export class MicrophoneStartController {
  readonly mic: MicrophoneModel;
  readonly #engine: StartableEngine;
  starting = $state(false);
  startRefusalReason = $state<"PreferredMicrophoneUnavailable" | null>(null);
  #attempt = 0;

  constructor(mic: MicrophoneModel, engine: StartableEngine) {
    this.mic = mic;
    this.#engine = engine;
  }

  async start(): Promise<boolean> {
    if (this.starting) return true;
    const attempt = ++this.#attempt;
    this.starting = true;
    this.startRefusalReason = null;
    const permitted = await this.mic.requestPermissionAndRefresh();
    if (attempt !== this.#attempt) return false;
    if (!permitted) {
      this.starting = false;
      return false;
    }
    if (this.mic.preferredUnavailable) {
      this.startRefusalReason = "PreferredMicrophoneUnavailable";
      this.starting = false;
      return false;
    }
    const started = await this.#engine.start(this.mic.captureDeviceId);
    if (attempt !== this.#attempt) {
      // A stop or a newer start came meanwhile: this engine start is not wanted any more.
      await this.#engine.stop();
      return false;
    }
    this.starting = false;
    return started;
  }

  cancel(): void {
    this.#attempt++;
    this.starting = false;
  }
}
