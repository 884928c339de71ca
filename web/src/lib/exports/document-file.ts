// The exported document as it arrives and as it is saved. Its file name comes from the service's
// "Content-Disposition" and is taken only in one strict form, because it becomes a file name on
// the practitioner's disk: "sarvo-", lower-case letters, digits, "_" or "-", then the extension
// that the "Content-Type" gives.
import { invoke, isDesktopShell } from "$lib/native/bridge";

export const INVALID_EXPORT_METADATA = "Invalid export download metadata";

export class InvalidExportMetadataError extends Error {
  constructor() {
    super(INVALID_EXPORT_METADATA);
    this.name = "InvalidExportMetadataError";
  }
}

export const EXPORT_CONTENT_TYPES: Readonly<Record<string, "pdf" | "docx">> = {
  "application/pdf": "pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "docx",
};

const DISPOSITION = /^attachment;\s*filename="([^"]*)"$/i;
const FILE_NAME = /^sarvo-[a-z0-9_-]+\.(pdf|docx)$/;
const MAX_NAME_LENGTH = 100;

/** The file name of a download, or InvalidExportMetadataError when any rule is broken. */
export function exportFileName(disposition: string | null, contentType: string | null): string {
  const extension = contentType ? EXPORT_CONTENT_TYPES[contentType.split(";")[0].trim().toLowerCase()] : undefined;
  const match = disposition === null ? null : DISPOSITION.exec(disposition);
  if (!extension || !match) throw new InvalidExportMetadataError();
  const name = match[1];
  const named = FILE_NAME.exec(name);
  if (name.length > MAX_NAME_LENGTH || !named || named[1] !== extension) throw new InvalidExportMetadataError();
  return name;
}

export const OBJECT_URL_LIFETIME_MS = 30_000;

/**
 * Saves the document: in the shell through the native save dialog (true saved, false cancelled),
 * in a browser as an ordinary download of a temporary object address.
 */
export async function saveExportDocument(bytes: ArrayBuffer, name: string, contentType: string): Promise<boolean> {
  if (isDesktopShell()) {
    const saved = await invoke<boolean>("save_export_document", bytes, { headers: { "X-Export-Filename": name } });
    return saved === true;
  }
  const address = URL.createObjectURL(new Blob([bytes], { type: contentType }));
  const link = document.createElement("a");
  link.href = address;
  link.download = name;
  link.style.display = "none";
  document.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), OBJECT_URL_LIFETIME_MS);
  }
  return true;
}
