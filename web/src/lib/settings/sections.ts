// The sections of the settings area, which one the current address shows, and the window title.

import { m } from "$lib/paraglide/messages";

export interface SettingsSection {
  href: string;
  label: string;
  /** A separator comes before this section. */
  separated: boolean;
  /** The legal documents section while the legal status asks for an action. */
  actionRequired: boolean;
}

export function settingsSections(options: { legalActionRequired?: boolean } = {}): SettingsSection[] {
  return [
    { href: "/settings", label: m.settings_your_practice(), separated: false, actionRequired: false },
    { href: "/settings/dictation", label: m.settings_voice_dictation(), separated: false, actionRequired: false },
    { href: "/settings/appearance", label: m.settings_appearance_language(), separated: false, actionRequired: false },
    { href: "/settings/security", label: m.settings_security(), separated: true, actionRequired: false },
    {
      href: "/settings/legal-documents",
      label: m.settings_legal_documents(),
      separated: false,
      actionRequired: options.legalActionRequired === true,
    },
  ];
}

/** The section whose address is the path; the overview when none is. */
export function currentSection<T extends { href: string }>(sections: readonly T[], pathname: string): T {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, "") : pathname;
  return sections.find((section) => section.href === path) ?? sections[0];
}

/** "{section} · Settings · Sarvo" in the interface language. */
export function settingsWindowTitle(section: string): string {
  return m.settings_window_title({ section, settings: m.settings_heading() });
}

/** The layout's legal status asks for an action. */
export function legalActionRequired(status: unknown): boolean {
  return !!status && typeof status === "object" && (status as { requires_action?: unknown }).requires_action === true;
}
