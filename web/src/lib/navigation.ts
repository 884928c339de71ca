// Page moves of the interface's modules, in one place so that stores stay testable.

import { goto } from "$app/navigation";

/** Moves within the page (client-side router). */
export function navigate(path: string, options: { replaceState?: boolean } = {}): Promise<void> {
  return goto(path, { replaceState: options.replaceState ?? false });
}

/** Loads a whole new document at the address. */
export function loadPage(address: string): void {
  window.location.assign(address);
}

export function currentUrl(): URL {
  return new URL(window.location.href);
}
