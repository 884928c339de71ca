// The profile set-up of a new account: identity, places of practice and practice language,
// professions with the main one and their screens of choices, then the legal documents that
// follow from those answers. The steps are recomputed when the professions change.

import { apiClient } from "$lib/api/client";
import { LegalPreview } from "$lib/legal/preview.svelte";
import { hasDocumentsToAccept } from "$lib/legal/types";
import { m } from "$lib/paraglide/messages";
import { PracticeContextModel, readReferential } from "$lib/practice-context/model.svelte";
import { errorCode, firstError, hasErrors, LEGAL_FIELDS, readFieldErrors, STALE_LEGAL_FIELDS, type FieldErrors } from "./field-errors";
import { screenLabel } from "./labels";
import { ProfileModel } from "./model.svelte";
import { asProfessions, type FacetScreen } from "./types";

export type SetupStep =
  | { kind: "identity" }
  | { kind: "places" }
  | { kind: "professions" }
  | { kind: "primary" }
  | { kind: "facet"; screen: FacetScreen }
  | { kind: "legal" };

type Reply = { data?: unknown; error?: unknown; response?: Response };
export interface ProfileSetupClient {
  GET(path: string): Promise<Reply>;
  POST(path: string, options: { body: unknown }): Promise<Reply>;
}

/** Which step a refused field sends the wizard back to, in this order. */
const FIELD_STEPS: ReadonlyArray<[string, SetupStep["kind"]]> = [
  ["first_name", "identity"],
  ["last_name", "identity"],
  ["practice_language", "places"],
  ["practice_jurisdictions", "places"],
  ["profession_types", "professions"],
  ["primary_profession_type", "primary"],
  ["facet_selections", "facet"],
  ["accepted_legal_terms", "legal"],
  ["legal_acceptance_token", "legal"],
  ["legal_locale_selections", "legal"],
];

export class ProfileSetup {
  model = $state<ProfileModel | null>(null);
  readonly places = new PracticeContextModel();
  firstName = $state("");
  lastName = $state("");
  loadFailed = $state(false);
  stepIndex = $state(0);
  submitting = $state(false);
  message = $state<string | null>(null);
  fieldErrors = $state<FieldErrors>({});
  readonly preview: LegalPreview;
  readonly #client: ProfileSetupClient;

  constructor(client: ProfileSetupClient = apiClient as unknown as ProfileSetupClient) {
    this.#client = client;
    this.preview = new LegalPreview(client as never);
  }

  async load(): Promise<void> {
    this.loadFailed = false;
    this.message = null;
    try {
      const [professions, referential] = await Promise.all([
        this.#client.GET("/api/accounts/professions/"),
        this.#client.GET("/api/legal/jurisdictions/"),
      ]);
      const list = asProfessions(professions.data);
      const countries = readReferential(referential.data);
      if (!list || !countries) throw new Error("The set-up referentials could not be read.");
      this.model = new ProfileModel(list);
      this.places.referential = countries;
    } catch (error) {
      console.error("Failed to load the profile set-up:", error);
      this.loadFailed = true;
      this.message = m.setup_error();
    }
  }

  get steps(): SetupStep[] {
    const steps: SetupStep[] = [{ kind: "identity" }, { kind: "places" }, { kind: "professions" }];
    const model = this.model;
    if (model && model.selectedProfessionTypes.length > 1) steps.push({ kind: "primary" });
    for (const screen of model?.facetScreens ?? []) steps.push({ kind: "facet", screen });
    steps.push({ kind: "legal" });
    return steps;
  }

  get step(): SetupStep {
    return this.steps[Math.min(this.stepIndex, this.steps.length - 1)];
  }

  stepLabel(step: SetupStep): string {
    switch (step.kind) {
      case "identity":
        return m.setup_step_identity();
      case "places":
        return m.setup_step_places();
      case "professions":
        return m.profile_step_profession();
      case "primary":
        return m.profile_step_primary();
      case "facet":
        return screenLabel(step.screen);
      case "legal":
        return m.setup_step_legal();
    }
  }

  get busy(): boolean {
    return this.submitting || this.preview.loading;
  }

  get canLeave(): boolean {
    const model = this.model;
    const step = this.step;
    switch (step.kind) {
      case "identity":
        return this.firstName.trim() !== "" && this.lastName.trim() !== "";
      case "places":
        return this.places.isComplete;
      case "professions":
        return (model?.selectedProfessionTypes.length ?? 0) > 0;
      case "primary":
        return !!model?.hasValidPrimaryProfession();
      case "facet":
        return !!model?.isScreenSatisfied(step.screen);
      case "legal":
        return this.preview.preview !== null && (!hasDocumentsToAccept(this.preview.preview) || this.preview.accepted);
    }
  }

  get forwardLabel(): string {
    const step = this.step;
    if (step.kind === "legal") return this.submitting ? m.setup_finishing() : m.setup_finish();
    if (step.kind === "facet" && !step.screen.required && (this.model?.selections[step.screen.key]?.length ?? 0) === 0) return m.profile_skip();
    return m.profile_continue();
  }

  errorsOf(field: string): string[] {
    return (this.fieldErrors[field] ?? []).filter((message) => message !== "");
  }

  get legalError(): string | null {
    return firstError(this.fieldErrors, LEGAL_FIELDS);
  }

  toggleProfession(type: string): void {
    if (!this.model) return;
    this.model.toggleProfession(type);
    this.placesOrProfessionsChanged();
    this.stepIndex = Math.min(this.stepIndex, this.steps.length - 1);
  }

  /** Answers that decide the documents changed: the preview no longer holds. */
  placesOrProfessionsChanged(): void {
    this.preview.clear();
  }

  back(): void {
    if (this.stepIndex > 0 && !this.busy) this.stepIndex -= 1;
  }

  #previewRequest() {
    return {
      practice_jurisdictions: this.places.payload.practice_jurisdictions,
      profession_codes: [...(this.model?.selectedProfessionTypes ?? [])],
    };
  }

  async changeLegalLanguage(blockId: string, locale: string): Promise<void> {
    if (!(await this.preview.request(this.#previewRequest(), { blockId, locale })) && this.preview.failed) {
      this.message = m.legal_preview_failed();
    }
  }

  /** "Continue", "Skip" or "Finish": the legal step is entered with a fresh preview. */
  async forward(onDone: () => Promise<void>): Promise<void> {
    if (!this.canLeave || this.busy) return;
    this.message = null;
    const steps = this.steps;
    if (this.step.kind === "legal") {
      await this.submit(onDone);
      return;
    }
    const next = steps[this.stepIndex + 1];
    if (next?.kind === "legal") {
      if (!(await this.preview.request(this.#previewRequest()))) {
        this.message = m.legal_preview_failed();
        return;
      }
    }
    this.stepIndex += 1;
  }

  submissionBody() {
    const preview = this.preview.preview;
    const model = this.model;
    if (!preview || !model) throw new Error("Legal requirements must be previewed before submission.");
    return {
      ...model.buildPayload(),
      first_name: this.firstName.trim(),
      last_name: this.lastName.trim(),
      practice_language: this.places.practiceLanguage,
      practice_jurisdictions: this.places.payload.practice_jurisdictions,
      accepted_legal_terms: !hasDocumentsToAccept(preview) || this.preview.accepted,
      legal_acceptance_token: preview.acceptance_token,
      legal_locale_selections: this.preview.selections(),
    };
  }

  async submit(onDone: () => Promise<void>): Promise<void> {
    if (this.submitting) return;
    const body = this.submissionBody();
    this.submitting = true;
    this.fieldErrors = {};
    try {
      const reply = await this.#client.POST("/api/accounts/profile-setup/", { body });
      const ok = reply.response ? reply.response.ok : reply.error === undefined;
      if (ok || errorCode(reply.error) === "conflict") {
        await onDone();
        return;
      }
      const errors = errorCode(reply.error) === "validation_error" ? readFieldErrors(reply.error) : null;
      if (errors) {
        this.fieldErrors = errors;
        // The documents changed meanwhile or the review expired: a new preview to accept.
        if (hasErrors(errors, STALE_LEGAL_FIELDS)) {
          this.submitting = false;
          await this.preview.request(this.#previewRequest());
        }
        for (const [field, kind] of FIELD_STEPS) {
          if (!(errors[field]?.length ?? 0)) continue;
          const index = this.steps.findIndex((step) => step.kind === kind);
          if (index >= 0) {
            this.stepIndex = index;
            return;
          }
        }
      }
      this.message = m.setup_error();
    } catch (error) {
      console.error("Failed to complete the profile set-up:", error);
      this.message = m.setup_error();
    } finally {
      this.submitting = false;
    }
  }
}
