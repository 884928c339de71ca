// Where the microphone model gets its devices and permission: native commands in the shell, the
// browser's media devices otherwise.

import { invoke } from "$lib/native/bridge";
import { StorageKeys } from "$lib/storage/keys";

export interface DeviceEntry {
  deviceId: string;
  groupId: string;
  label: string;
}

export type PermissionStatus = "unknown" | "granted" | "denied" | "unsupported";

export type EnumerationResult =
  | { kind: "ok"; devices: DeviceEntry[]; permissionStatus?: PermissionStatus }
  | { kind: "unsupported" }
  | { kind: "error"; errorName: string };

export type PermissionResult =
  | { kind: "granted" }
  | { kind: "denied"; errorName: string }
  | { kind: "unsupported"; errorName: string }
  | { kind: "error"; errorName: string };

export interface MicrophoneAdapter {
  readonly storageKey: string;
  readonly labelsRequirePermission: boolean;
  enumerate(): Promise<EnumerationResult>;
  requestPermission(): Promise<PermissionResult>;
  subscribeDeviceChanges(onChange: () => void): () => void;
}

/** The name of a thrown value when it carries a text name, else "UnknownError". */
export function errorNameOf(error: unknown): string {
  if (error && typeof error === "object" && typeof (error as { name?: unknown }).name === "string") {
    const name = (error as { name: string }).name;
    if (name !== "") return name;
  }
  return "UnknownError";
}

interface MicrophonePermissionStatus {
  supported: boolean;
  platform: string;
  status: string;
  granted: boolean;
  can_prompt: boolean;
}

interface AudioInputDeviceList {
  supported: boolean;
  devices: Array<{ id: string; name: string }>;
}

function nativePermission(status: string): PermissionStatus {
  if (status === "granted") return "granted";
  if (status === "denied" || status === "restricted") return "denied";
  if (status === "unsupported") return "unsupported";
  return "unknown";
}

export const shellMicrophoneAdapter: MicrophoneAdapter = {
  storageKey: StorageKeys.preferredDesktopMicrophone,
  labelsRequirePermission: false,
  async enumerate() {
    try {
      const permission = await invoke<MicrophonePermissionStatus>("audio_v3_microphone_permission_status");
      const list = await invoke<AudioInputDeviceList>("audio_v3_audio_input_devices");
      if (!list.supported) return { kind: "unsupported" };
      return {
        kind: "ok",
        devices: list.devices.map((d) => ({ deviceId: d.id, groupId: "", label: String(d.name ?? "").trim() })),
        permissionStatus: nativePermission(permission.status),
      };
    } catch (error) {
      return { kind: "error", errorName: errorNameOf(error) };
    }
  },
  async requestPermission() {
    try {
      const reply = await invoke<MicrophonePermissionStatus>("audio_v3_microphone_permission_request");
      if (!reply.supported) return { kind: "unsupported", errorName: "NotSupportedError" };
      if (reply.granted) return { kind: "granted" };
      const errorName = reply.status === "restricted" ? "MicrophoneRestricted" : "NotAllowedError";
      return nativePermission(reply.status) === "denied" ? { kind: "denied", errorName } : { kind: "error", errorName };
    } catch (error) {
      return { kind: "error", errorName: errorNameOf(error) };
    }
  },
  subscribeDeviceChanges() {
    return () => {};
  },
};

export const browserMicrophoneAdapter: MicrophoneAdapter = {
  storageKey: StorageKeys.preferredMicrophone,
  labelsRequirePermission: true,
  async enumerate() {
    const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    if (!media || typeof media.enumerateDevices !== "function") return { kind: "unsupported" };
    try {
      const seen = new Set<string>();
      const devices: DeviceEntry[] = [];
      for (const d of await media.enumerateDevices()) {
        if (d.kind !== "audioinput" || !d.deviceId) continue;
        if (d.deviceId === "default" || d.deviceId === "communications" || seen.has(d.deviceId)) continue;
        seen.add(d.deviceId);
        devices.push({ deviceId: d.deviceId, groupId: d.groupId ?? "", label: (d.label ?? "").trim() });
      }
      return devices.some((d) => d.label !== "")
        ? { kind: "ok", devices, permissionStatus: "granted" }
        : { kind: "ok", devices };
    } catch (error) {
      return { kind: "error", errorName: errorNameOf(error) };
    }
  },
  async requestPermission() {
    const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    if (!media || typeof media.getUserMedia !== "function") return { kind: "unsupported", errorName: "NotSupportedError" };
    try {
      const stream = await media.getUserMedia({ audio: true });
      for (const track of stream.getTracks()) track.stop();
      return { kind: "granted" };
    } catch (error) {
      const errorName = errorNameOf(error);
      if (errorName === "NotAllowedError" || errorName === "SecurityError") return { kind: "denied", errorName };
      return { kind: "error", errorName };
    }
  },
  subscribeDeviceChanges(onChange) {
    const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    if (!media || typeof media.addEventListener !== "function") return () => {};
    media.addEventListener("devicechange", onChange);
    return () => media.removeEventListener("devicechange", onChange);
  },
};
