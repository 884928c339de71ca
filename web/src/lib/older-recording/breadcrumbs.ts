// Crash-report breadcrumbs of the recording features: identifiers, counts and states only.

import { addBreadcrumb } from "$lib/crash/report";

export type BreadcrumbLevel = "info" | "warning" | "error";

export function breadcrumb(message: string, data: Record<string, unknown> = {}, level: BreadcrumbLevel = "info"): void {
  try {
    const clean: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(data)) if (v !== undefined && v !== null) clean[k] = v;
    addBreadcrumb({ category: "recording", message, level, data: clean });
  } catch {
    /* breadcrumbs never fail an operation */
  }
}
