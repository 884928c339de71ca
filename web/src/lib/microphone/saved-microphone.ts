// The user's saved microphone: one JSON record per storage key in local storage. No record means
// the system default microphone.

import { safeStorage } from "$lib/storage/keys";

export interface SavedMicrophone {
  deviceId: string;
  groupId: string;
  label: string;
  savedAt: string;
}

export const DEFAULT_MICROPHONE_VALUE = "__sarvo_default_microphone__";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** Reads the record; anything without a non-blank `deviceId` text, or unreadable, is no choice. */
export function readSavedMicrophone(storageKey: string): SavedMicrophone | null {
  const raw = safeStorage.get(storageKey);
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object") return null;
  const record = parsed as Record<string, unknown>;
  if (typeof record.deviceId !== "string" || record.deviceId.trim() === "") return null;
  return { deviceId: record.deviceId, groupId: text(record.groupId), label: text(record.label), savedAt: text(record.savedAt) };
}

export function writeSavedMicrophone(storageKey: string, record: SavedMicrophone | null): void {
  // Unreachable storage skips the write.
  try {
    if (record === null) safeStorage.remove(storageKey);
    else safeStorage.set(storageKey, JSON.stringify(record));
  } catch {
    /* storage disabled */
  }
}
