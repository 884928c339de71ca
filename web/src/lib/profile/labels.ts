// The built-in labels of professions, screens and items (the referential's own where none is built in).

import * as messages from "$lib/paraglide/messages/_index.js";
import { m } from "$lib/paraglide/messages";
import { AXIS_KEY_PREFIX, type FacetScreen, type Profession, type ProfessionItem } from "./types";

type Message = (inputs?: Record<string, never>, options?: { locale?: "en" | "fr" }) => string;
const catalogue = messages as unknown as Record<string, Message | undefined>;

function message(name: string): Message | undefined {
  const found = catalogue[name];
  return typeof found === "function" ? found : undefined;
}

// Catalogue names are letters, digits and "_": a key part outside that has no built-in label.
const SAFE = /^[a-z0-9_]+$/;

export function professionLabel(professions: readonly Profession[], type: string): string {
  const profession = professions.find((p) => p.type === type);
  if (!profession) throw new Error(`Profession is missing from the API referential: ${type}`);
  const builtIn = SAFE.test(type) ? message(`profile_profession_${type}`) : undefined;
  return builtIn ? builtIn() : profession.name;
}

function axisProfession(screen: FacetScreen): string {
  const type = screen.key.startsWith(AXIS_KEY_PREFIX) ? screen.key.slice(AXIS_KEY_PREFIX.length) : "";
  if (!type) throw new Error(`Axe screen is missing its profession type: ${screen.key}`);
  return type;
}

function axisMessage(screen: FacetScreen, part: "label" | "title" | "note"): Message | undefined {
  const type = axisProfession(screen);
  return SAFE.test(type) ? message(`profile_axis_${part}_${type}`) : undefined;
}

function axisPresentation(screen: FacetScreen, part: "label" | "title"): string {
  const found = axisMessage(screen, part);
  if (!found) throw new Error(`Missing axe presentation for profession: ${axisProfession(screen)}`);
  return found();
}

export function screenLabel(screen: FacetScreen): string {
  if (screen.key === "courant") return m.profile_screen_approach();
  if (screen.key === "specialite") return m.profile_screen_specialties();
  return axisPresentation(screen, "label");
}

/** The label of a screen in a summary: an axis adds " · " and its profession. */
export function screenSummaryLabel(screen: FacetScreen, professions: readonly Profession[]): string {
  if (screen.key === "courant" || screen.key === "specialite") return screenLabel(screen);
  return `${screenLabel(screen)} · ${professionLabel(professions, axisProfession(screen))}`;
}

export function screenTitle(screen: FacetScreen): string {
  if (screen.key === "courant") return m.profile_screen_approach_title();
  if (screen.key === "specialite") return m.profile_screen_specialties_title();
  return axisPresentation(screen, "title");
}

export function screenNotes(screen: FacetScreen, selected: readonly string[]): string[] {
  if (screen.key === "courant") return selected.includes("therapeute") ? [m.profile_note_therapist_approaches()] : [];
  if (screen.key === "specialite") {
    const notes = [m.profile_note_specialties_optional()];
    if (selected.includes("psychiatre")) notes.push(m.profile_note_psychiatrist_safety());
    return notes;
  }
  const note = axisMessage(screen, "note");
  return note ? [note()] : [];
}

export function itemLabel(groupType: string, item: ProfessionItem): string {
  const builtIn = SAFE.test(groupType) && SAFE.test(item.slug) ? message(`profile_item_${groupType}_${item.slug}`) : undefined;
  return builtIn ? builtIn() : item.label;
}

/** An item as a summary shows it: an "other" item with a free text adds " — " and the text. */
export function itemSummaryLabel(groupType: string, item: ProfessionItem, customText: string): string {
  const label = itemLabel(groupType, item);
  const text = customText.trim();
  return item.is_other && text ? `${label} — ${text}` : label;
}
