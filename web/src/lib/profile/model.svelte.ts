// The practice profile being edited: the professions chosen, the main one, and for each screen of
// choices (approaches, specialties, a profession's own axis) the items chosen. The screens follow
// from the selected professions; changing the professions prunes what no screen offers any more.

import { AXIS_KEY_PREFIX, SHARED_GROUP_TYPES, type FacetScreen, type PracticeProfile, type Profession, type ProfessionItem } from "./types";

/** The screens of choices that the selected professions call for, in their order. */
export function deriveFacetScreens(professions: readonly Profession[], selected: readonly string[]): FacetScreen[] {
  const shared = new Map<string, FacetScreen>();
  const axes: FacetScreen[] = [];
  for (const type of selected) {
    const profession = professions.find((p) => p.type === type);
    if (!profession) continue;
    for (const group of profession.groups) {
      if (SHARED_GROUP_TYPES.includes(group.type)) {
        let screen = shared.get(group.type);
        if (!screen) {
          screen = {
            key: group.type,
            groupType: group.type,
            professionTypes: [],
            requiredProfessionTypes: [],
            required: false,
            items: [],
            itemProfessionTypes: {},
            order: group.order,
          };
          shared.set(group.type, screen);
        }
        if (!screen.professionTypes.includes(type)) screen.professionTypes.push(type);
        if (group.required) {
          screen.required = true;
          if (!screen.requiredProfessionTypes.includes(type)) screen.requiredProfessionTypes.push(type);
        }
        screen.order = Math.min(screen.order, group.order);
        for (const item of group.items) {
          const offeredBy = screen.itemProfessionTypes[item.slug];
          if (offeredBy) {
            if (!offeredBy.includes(type)) offeredBy.push(type);
          } else {
            screen.itemProfessionTypes[item.slug] = [type];
            screen.items.push(item);
          }
        }
      } else {
        axes.push({
          key: `${AXIS_KEY_PREFIX}${type}`,
          groupType: group.type,
          professionTypes: [type],
          requiredProfessionTypes: group.required ? [type] : [],
          required: group.required,
          items: [...group.items],
          itemProfessionTypes: Object.fromEntries(group.items.map((item) => [item.slug, [type]])),
          order: group.order,
        });
      }
    }
  }
  const byOrder = (a: ProfessionItem, b: ProfessionItem) => a.order - b.order || (a.slug < b.slug ? -1 : a.slug > b.slug ? 1 : 0);
  const sharedScreens = [...shared.values()].sort((a, b) => a.order - b.order);
  for (const screen of sharedScreens) screen.items.sort(byOrder);
  return [...sharedScreens, ...axes];
}

/** Whether a screen's choices will do (see the profile rules). */
export function screenSatisfied(screen: FacetScreen, chosen: readonly string[], customText: string): boolean {
  if (chosen.length === 0) return screen.requiredProfessionTypes.length === 0;
  const otherChosen = chosen.some((slug) => screen.items.find((item) => item.slug === slug)?.is_other);
  if (otherChosen && customText.trim() === "") return false;
  return screen.requiredProfessionTypes.every((type) => chosen.some((slug) => screen.itemProfessionTypes[slug]?.includes(type)));
}

export class ProfileModel {
  readonly professions: Profession[];
  selectedProfessionTypes = $state<string[]>([]);
  primaryProfessionType = $state("");
  selections = $state<Record<string, string[]>>({});
  customTexts = $state<Record<string, string>>({});
  unavailableSelectionCount = $state(0);
  cleanSnapshot = $state<string | null>(null);

  constructor(professions: readonly Profession[]) {
    this.professions = [...professions];
  }

  get selectedProfessions(): Profession[] {
    return this.selectedProfessionTypes.map((type) => this.professions.find((p) => p.type === type)).filter((p): p is Profession => !!p);
  }

  get facetScreens(): FacetScreen[] {
    return deriveFacetScreens(this.professions, this.selectedProfessionTypes);
  }

  isProfessionSelected(type: string): boolean {
    return this.selectedProfessionTypes.includes(type);
  }

  /** Adds the profession at the end of the selection, or removes it; then prunes the choices. */
  toggleProfession(type: string): void {
    if (!this.professions.some((p) => p.type === type)) throw new Error(`Unknown profession type: ${type}`);
    this.selectedProfessionTypes = this.isProfessionSelected(type)
      ? this.selectedProfessionTypes.filter((t) => t !== type)
      : [...this.selectedProfessionTypes, type];
    this.#prune();
  }

  #prune(): void {
    if (this.primaryProfessionType && !this.isProfessionSelected(this.primaryProfessionType)) this.primaryProfessionType = "";
    const screens = new Map(this.facetScreens.map((screen) => [screen.key, screen]));
    const selections: Record<string, string[]> = {};
    const texts: Record<string, string> = {};
    for (const [key, slugs] of Object.entries(this.selections)) {
      const screen = screens.get(key);
      const kept = screen ? slugs.filter((slug) => Object.hasOwn(screen.itemProfessionTypes, slug)) : [];
      if (kept.length === 0) continue;
      selections[key] = kept;
      if (key in this.customTexts) texts[key] = this.customTexts[key];
    }
    this.selections = selections;
    this.customTexts = texts;
  }

  setPrimaryProfession(type: string): void {
    if (!this.isProfessionSelected(type)) throw new Error("The primary profession must be selected.");
    this.primaryProfessionType = type;
  }

  hasValidPrimaryProfession(): boolean {
    if (this.selectedProfessionTypes.length === 1) return true;
    return this.primaryProfessionType !== "" && this.isProfessionSelected(this.primaryProfessionType);
  }

  /** The primary profession a summary names: the only one, else the chosen one. */
  resolvedPrimaryProfession(): string {
    if (this.selectedProfessionTypes.length === 1) return this.selectedProfessionTypes[0];
    if (this.hasValidPrimaryProfession()) return this.primaryProfessionType;
    throw new Error("The practice profile has no resolvable primary profession.");
  }

  toggleItem(screenKey: string, slug: string): void {
    const current = this.selections[screenKey] ?? [];
    const next = current.includes(slug) ? current.filter((s) => s !== slug) : [...current, slug];
    const selections = { ...this.selections };
    if (next.length === 0) delete selections[screenKey];
    else selections[screenKey] = next;
    this.selections = selections;
  }

  isItemSelected(screenKey: string, slug: string): boolean {
    return (this.selections[screenKey] ?? []).includes(slug);
  }

  setCustomText(screenKey: string, text: string): void {
    this.customTexts = { ...this.customTexts, [screenKey]: text };
  }

  customText(screenKey: string): string {
    return this.customTexts[screenKey] ?? "";
  }

  /** Whether an "other" item of the screen is chosen (its free text is then asked for). */
  otherChosen(screen: FacetScreen): boolean {
    return (this.selections[screen.key] ?? []).some((slug) => screen.items.find((item) => item.slug === slug)?.is_other);
  }

  isScreenSatisfied(screen: FacetScreen): boolean {
    return screenSatisfied(screen, this.selections[screen.key] ?? [], this.customText(screen.key));
  }

  get isComplete(): boolean {
    if (this.selectedProfessionTypes.length === 0) return false;
    if (!this.hasValidPrimaryProfession()) return false;
    return this.facetScreens.every((screen) => this.isScreenSatisfied(screen));
  }

  get isDirty(): boolean {
    if (this.cleanSnapshot === null) return false;
    return this.unavailableSelectionCount > 0 || this.serializePayload() !== this.cleanSnapshot;
  }

  buildPayload(): PracticeProfile {
    const facet_selections = this.facetScreens.flatMap((screen) =>
      (this.selections[screen.key] ?? []).map((slug) => {
        const item = screen.items.find((i) => i.slug === slug);
        return { type: screen.groupType, slug, custom_text: item?.is_other ? this.customText(screen.key).trim() : "" };
      }),
    );
    return {
      profession_types: [...this.selectedProfessionTypes],
      primary_profession_type: this.selectedProfessionTypes.length > 1 ? this.primaryProfessionType : "",
      facet_selections,
    };
  }

  serializePayload(): string {
    return JSON.stringify(this.buildPayload());
  }

  markClean(): void {
    this.cleanSnapshot = this.serializePayload();
  }

  /**
   * Fills the model from a stored profile. The primary profession must be among the professions,
   * except that a single profession is stored with an empty primary (the form a save sends).
   */
  hydrate(profile: PracticeProfile): void {
    const types = profile.profession_types;
    const primary = profile.primary_profession_type;
    const primaryOk = types.includes(primary) || (primary === "" && types.length === 1);
    if (types.length === 0 || !primaryOk) throw new Error("Practice profile response violates the primary profession invariant.");
    for (const type of types) {
      if (!this.professions.some((p) => p.type === type)) throw new Error(`Profession is missing from the API referential: ${type}`);
    }
    this.selectedProfessionTypes = [...types];
    this.primaryProfessionType = primary;
    const screens = this.facetScreens;
    const selections: Record<string, string[]> = {};
    const texts: Record<string, string> = {};
    let unavailable = 0;
    for (const choice of profile.facet_selections) {
      const screen = screens.find((s) => s.groupType === choice.type && Object.hasOwn(s.itemProfessionTypes, choice.slug));
      if (!screen) {
        unavailable += 1;
        continue;
      }
      const list = (selections[screen.key] ??= []);
      if (!list.includes(choice.slug)) list.push(choice.slug);
      if (choice.custom_text) texts[screen.key] = choice.custom_text;
    }
    this.selections = selections;
    this.customTexts = texts;
    this.unavailableSelectionCount = unavailable;
    this.markClean();
  }
}
