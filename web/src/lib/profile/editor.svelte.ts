// The practice profile editor: the steps that the profile calls for, moving through them, the
// legal preview of the review step and the save.

import { apiClient } from "$lib/api/client";
import { LegalPreview } from "$lib/legal/preview.svelte";
import { asReferential, type JurisdictionReferential } from "$lib/legal/types";
import { m } from "$lib/paraglide/messages";
import { errorCode, firstError, hasErrors, LEGAL_FIELDS, readFieldErrors, STALE_LEGAL_FIELDS, type FieldErrors } from "./field-errors";
import { screenLabel } from "./labels";
import { ProfileModel } from "./model.svelte";
import { asPracticeProfile, asProfessions, type FacetScreen } from "./types";

export type EditorStep =
  | { kind: "professions" }
  | { kind: "primary" }
  | { kind: "facet"; screen: FacetScreen }
  | { kind: "review" }
  | { kind: "legal" };

export interface PlaceOfPractice {
  country_code: string;
  subdivision_codes: string[];
}

type Reply = { data?: unknown; error?: unknown; response?: Response };
export interface ProfileEditorClient {
  GET(path: string): Promise<Reply>;
  PUT(path: string, options: { body: unknown }): Promise<Reply>;
  POST(path: string, options: { body: unknown }): Promise<Reply>;
}

/** The first step of each kind that a field's errors send the editor back to, in this order. */
const FIELD_STEPS: ReadonlyArray<[string, EditorStep["kind"]]> = [
  ["profession_types", "professions"],
  ["primary_profession_type", "primary"],
  ["facet_selections", "facet"],
  ["accepted_legal_terms", "legal"],
];

function readPlaces(value: unknown): PlaceOfPractice[] | null {
  const list = typeof value === "object" && value !== null ? (value as { practice_jurisdictions?: unknown }).practice_jurisdictions : undefined;
  if (!Array.isArray(list)) return null;
  return list
    .filter((row): row is { country_code: string; subdivision_codes?: unknown } => typeof row?.country_code === "string")
    .map((row) => ({
      country_code: row.country_code,
      subdivision_codes: Array.isArray(row.subdivision_codes) ? row.subdivision_codes.filter((c): c is string => typeof c === "string") : [],
    }));
}

export class ProfileEditor {
  model = $state<ProfileModel | null>(null);
  referential = $state<JurisdictionReferential | null>(null);
  places = $state<PlaceOfPractice[]>([]);
  loadFailed = $state(false);
  stepIndex = $state(0);
  saving = $state(false);
  /** The message above the step ("could not save", "could not load the documents"). */
  message = $state<string | null>(null);
  fieldErrors = $state<FieldErrors>({});
  /** The save went through: nothing is left to guard. */
  saved = $state(false);
  readonly preview: LegalPreview;
  readonly #client: ProfileEditorClient;

  constructor(client: ProfileEditorClient = apiClient as unknown as ProfileEditorClient) {
    this.#client = client;
    this.preview = new LegalPreview(client as never);
  }

  async load(): Promise<void> {
    this.loadFailed = false;
    try {
      const [professions, profile, context, referential] = await Promise.all([
        this.#client.GET("/api/accounts/professions/"),
        this.#client.GET("/api/accounts/practice-profile/"),
        this.#client.GET("/api/accounts/practice-context/"),
        this.#client.GET("/api/legal/jurisdictions/"),
      ]);
      const list = asProfessions(professions.data);
      const stored = asPracticeProfile(profile.data);
      const places = readPlaces(context.data);
      const countries = asReferential(referential.data);
      if (!list || !stored || !places || !countries) throw new Error("The practice profile could not be read.");
      const model = new ProfileModel(list);
      model.hydrate(stored);
      this.model = model;
      this.places = places;
      this.referential = countries;
      this.stepIndex = 0;
    } catch (error) {
      console.error("Failed to load the practice profile:", error);
      this.loadFailed = true;
    }
  }

  get steps(): EditorStep[] {
    const model = this.model;
    if (!model) return [];
    const steps: EditorStep[] = [{ kind: "professions" }];
    if (model.selectedProfessionTypes.length > 1) steps.push({ kind: "primary" });
    for (const screen of model.facetScreens) steps.push({ kind: "facet", screen });
    steps.push({ kind: "review" });
    if (this.preview.hasDocumentsToAccept) steps.push({ kind: "legal" });
    return steps;
  }

  get step(): EditorStep | null {
    return this.steps[this.stepIndex] ?? null;
  }

  stepLabel(step: EditorStep): string {
    switch (step.kind) {
      case "professions":
        return m.profile_step_profession();
      case "primary":
        return m.profile_step_primary();
      case "facet":
        return screenLabel(step.screen);
      case "review":
        return m.profile_step_review();
      case "legal":
        return m.profile_step_legal();
    }
  }

  get busy(): boolean {
    return this.saving || this.preview.loading;
  }

  get isLastStep(): boolean {
    return this.stepIndex === this.steps.length - 1;
  }

  /** Whether the current step may be left forward. */
  get canLeave(): boolean {
    const model = this.model;
    const step = this.step;
    if (!model || !step) return false;
    switch (step.kind) {
      case "professions":
        return model.selectedProfessionTypes.length > 0;
      case "primary":
        return model.hasValidPrimaryProfession();
      case "facet":
        return model.isScreenSatisfied(step.screen);
      case "review":
        return model.isComplete;
      case "legal":
        return this.preview.accepted;
    }
  }

  get forwardLabel(): string {
    const step = this.step;
    if (this.busy) return m.profile_saving();
    if (this.isLastStep) return m.profile_save();
    if (step?.kind === "facet" && !step.screen.required && (this.model?.selections[step.screen.key]?.length ?? 0) === 0) return m.profile_skip();
    return m.profile_continue();
  }

  /** The error shown in the legal documents block. */
  get legalError(): string | null {
    return firstError(this.fieldErrors, LEGAL_FIELDS) ?? (this.preview.failed ? m.legal_preview_failed() : null);
  }

  errorsOf(field: string): string[] {
    return (this.fieldErrors[field] ?? []).filter((message) => message !== "");
  }

  toggleProfession(type: string): void {
    if (!this.model) return;
    this.model.toggleProfession(type);
    this.preview.clear();
    this.fieldErrors = {};
    this.stepIndex = Math.min(this.stepIndex, this.steps.length - 1);
  }

  back(): void {
    if (this.stepIndex > 0 && !this.busy) this.stepIndex -= 1;
  }

  #previewRequest() {
    return { practice_jurisdictions: this.places, profession_codes: [...(this.model?.selectedProfessionTypes ?? [])] };
  }

  /** Another language for a block of the legal step. */
  async changeLegalLanguage(blockId: string, locale: string): Promise<void> {
    this.fieldErrors = {};
    await this.preview.request(this.#previewRequest(), { blockId, locale });
  }

  /** The forward button: one step on, or the legal preview and the save at the end. */
  async forward(onSaved: () => Promise<void>): Promise<void> {
    if (!this.canLeave || this.busy) return;
    this.message = null;
    this.fieldErrors = {};
    const step = this.step;
    if (step?.kind === "review") {
      if (!(await this.preview.request(this.#previewRequest()))) {
        this.message = m.legal_preview_failed();
        return;
      }
      if (this.preview.hasDocumentsToAccept) {
        this.stepIndex = this.steps.length - 1;
        return;
      }
      await this.save(onSaved);
      return;
    }
    if (step?.kind === "legal") {
      await this.save(onSaved);
      return;
    }
    this.stepIndex += 1;
  }

  async save(onSaved: () => Promise<void>): Promise<void> {
    const model = this.model;
    const preview = this.preview.preview;
    if (this.saving || !model || !model.isComplete || !preview) return;
    this.saving = true;
    try {
      const reply = await this.#client.PUT("/api/accounts/practice-profile/", {
        body: {
          ...model.buildPayload(),
          accepted_legal_terms: true,
          legal_acceptance_token: preview.acceptance_token,
          legal_locale_selections: this.preview.selections(),
        },
      });
      const stored = asPracticeProfile(reply.data);
      if (stored) {
        model.hydrate(stored);
        this.saved = true;
        await onSaved();
        return;
      }
      await this.#refused(reply.error);
    } catch (error) {
      console.error("Failed to save the practice profile:", error);
      this.message = m.profile_save_failed();
    } finally {
      this.saving = false;
    }
  }

  async #refused(error: unknown): Promise<void> {
    const errors = errorCode(error) === "validation_error" ? readFieldErrors(error) : null;
    if (!errors) {
      this.message = m.profile_save_failed();
      return;
    }
    this.fieldErrors = errors;
    if (hasErrors(errors, STALE_LEGAL_FIELDS)) {
      this.saving = false;
      if (await this.preview.request(this.#previewRequest())) {
        this.fieldErrors = errors;
        this.stepIndex = this.steps.length - 1;
      } else {
        this.message = m.legal_preview_failed();
      }
      return;
    }
    for (const [field, kind] of FIELD_STEPS) {
      if (!hasErrors(errors, [field])) continue;
      const index = this.steps.findIndex((step) => step.kind === kind);
      if (index >= 0) {
        this.stepIndex = index;
        return;
      }
    }
    this.message = m.profile_save_failed();
  }
}
