// The profession referential and the practice profile as the service gives them.

export interface ProfessionItem {
  slug: string;
  label: string;
  is_other: boolean;
  order: number;
}

export interface ProfessionGroup {
  type: string;
  order: number;
  required: boolean;
  items: ProfessionItem[];
}

export interface Profession {
  type: string;
  name: string;
  groups: ProfessionGroup[];
}

export interface FacetSelection {
  type: string;
  slug: string;
  custom_text: string;
}

export interface PracticeProfile {
  profession_types: string[];
  primary_profession_type: string;
  facet_selections: FacetSelection[];
}

/** Approaches and specialties: one screen shared by every profession that has the group. */
export const SHARED_GROUP_TYPES: readonly string[] = ["courant", "specialite"];

export const AXIS_KEY_PREFIX = "axe:";

export interface FacetScreen {
  /** "courant", "specialite", or "axe:" and the profession type. */
  key: string;
  /** The group type that choices of this screen carry. */
  groupType: string;
  professionTypes: string[];
  requiredProfessionTypes: string[];
  required: boolean;
  items: ProfessionItem[];
  /** For each item slug, the professions that offer it. */
  itemProfessionTypes: Record<string, string[]>;
  order: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function asProfessions(value: unknown): Profession[] | null {
  if (!Array.isArray(value)) return null;
  const ok = value.every((p) => isObject(p) && typeof p.type === "string" && Array.isArray(p.groups));
  return ok ? (value as Profession[]) : null;
}

export function asPracticeProfile(value: unknown): PracticeProfile | null {
  if (!isObject(value) || !Array.isArray(value.profession_types) || !Array.isArray(value.facet_selections)) return null;
  if (typeof value.primary_profession_type !== "string") return null;
  return value as unknown as PracticeProfile;
}
