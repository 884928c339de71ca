// The practice context editor: loading, the changes that void the legal preview, saving through
// the acceptance step when the change calls for documents to accept, and the service's refusals.

import { apiClient } from "$lib/api/client";
import { m } from "$lib/paraglide/messages";
import { ACCEPTANCE_FIELDS, fieldErrorsOf, firstFieldError, needsNewPreview, type FieldErrors } from "./field-errors";
import { LegalPreview } from "$lib/legal/preview.svelte";
import { PracticeContextModel, readPracticeContext, readReferential, type PracticeLanguage } from "./model.svelte";

export type EditorStep = "form" | "legal";

/** The fields whose messages the form shows. */
const FORM_FIELDS = ["practice_jurisdictions", "practice_language"] as const;

export interface PracticeContextServices {
  get(path: "/api/accounts/practice-context/" | "/api/accounts/practice-profile/" | "/api/legal/jurisdictions/"): Promise<unknown>;
  put(body: unknown): Promise<{ data?: unknown; error?: unknown }>;
  /** Every page's data is read again. */
  reloadAll(): Promise<void>;
  saved(): Promise<void>;
}

export class PracticeContextEditor {
  loadState = $state<"loading" | "ready" | "failed">("loading");
  step = $state<EditorStep>("form");
  saving = $state(false);
  fieldErrors = $state<FieldErrors>({});
  saveError = $state<string | null>(null);
  /** The professions of the stored practice profile (the preview asks for them). */
  professionCodes = $state<string[]>([]);
  readonly model = new PracticeContextModel();
  readonly preview: LegalPreview;
  readonly #services: PracticeContextServices;

  constructor(services: PracticeContextServices, preview: LegalPreview = new LegalPreview()) {
    this.#services = services;
    this.preview = preview;
  }

  get busy(): boolean {
    return this.saving || this.preview.loading;
  }

  get canSave(): boolean {
    return this.loadState === "ready" && this.model.isComplete && this.model.isDirty && !this.busy;
  }

  /** The acceptance step's "Save": the documents are accepted (or there are none to accept). */
  get canConfirm(): boolean {
    return !!this.preview.preview && (this.preview.accepted || !this.preview.hasDocumentsToAccept) && !this.busy;
  }

  /** The error shown in the documents block. */
  get acceptanceError(): string | null {
    return firstFieldError(this.fieldErrors, ACCEPTANCE_FIELDS);
  }

  async load(): Promise<void> {
    this.loadState = "loading";
    try {
      const [context, profile, referential] = await Promise.all([
        this.#services.get("/api/accounts/practice-context/"),
        this.#services.get("/api/accounts/practice-profile/"),
        this.#services.get("/api/legal/jurisdictions/"),
      ]);
      const parsed = readPracticeContext(context);
      const countries = readReferential(referential);
      const types = profile && typeof profile === "object" ? (profile as { profession_types?: unknown }).profession_types : undefined;
      if (!parsed || !countries || !Array.isArray(types)) throw new Error("The practice context could not be read.");
      this.model.referential = countries;
      this.model.hydrate(parsed);
      // A context with no places starts with one empty row, which is no change of the user's.
      if (this.model.practiceJurisdictions.length === 0) {
        this.model.addRow();
        this.model.markClean();
      }
      this.professionCodes = types.filter((t): t is string => typeof t === "string");
      this.step = "form";
      this.loadState = "ready";
    } catch (failure) {
      console.error("Failed to load practice settings:", failure);
      this.loadState = "failed";
    }
  }

  /** Every change of the proposal voids the preview and the acceptance. */
  #changed(): void {
    this.preview.clear();
    this.saveError = null;
  }

  setCountry(rowId: number, code: string): void {
    this.model.setCountry(rowId, code);
    this.#changed();
  }

  toggleSubdivision(rowId: number, code: string): void {
    this.model.toggleSubdivision(rowId, code);
    this.#changed();
  }

  addRow(): void {
    this.model.addRow();
    this.#changed();
  }

  removeRow(rowId: number): void {
    this.model.removeRow(rowId);
    this.#changed();
  }

  setLanguage(language: PracticeLanguage): void {
    this.model.practiceLanguage = language;
    this.#changed();
  }

  #proposal() {
    return { practice_jurisdictions: this.model.payload.practice_jurisdictions, profession_codes: [...this.professionCodes] };
  }

  /** A new preview replaces field errors and the acceptance. */
  async #requestPreview(change?: { blockId: string; locale: string }): Promise<boolean> {
    const ok = await this.preview.request(this.#proposal(), change);
    if (ok) this.fieldErrors = {};
    return ok;
  }

  /** The form's "Save": the preview first, then the acceptance step or the save itself. */
  async submit(): Promise<void> {
    if (!this.canSave) return;
    this.saveError = null;
    this.fieldErrors = {};
    if (!(await this.#requestPreview())) return;
    if (this.preview.hasDocumentsToAccept) {
      this.step = "legal";
      return;
    }
    await this.save();
  }

  /** A block's language changed on the acceptance step. */
  changeBlockLanguage(blockId: string, locale: string): Promise<boolean> {
    return this.#requestPreview({ blockId, locale });
  }

  back(): void {
    if (this.busy) return;
    this.step = "form";
  }

  /** PUT of the context with the preview's acceptance. */
  async save(): Promise<void> {
    const preview = this.preview.preview;
    if (this.saving || !preview) return;
    this.saving = true;
    this.saveError = null;
    try {
      let reply: { data?: unknown; error?: unknown };
      try {
        reply = await this.#services.put({
          ...this.model.payload,
          accepted_legal_terms: true,
          legal_acceptance_token: preview.acceptance_token,
          legal_locale_selections: this.preview.selections(),
        });
      } catch (failure) {
        console.error("Practice context save failed:", failure);
        reply = {};
      }
      const stored = readPracticeContext(reply.data);
      if (stored) {
        this.model.hydrate(stored);
        this.preview.clear();
        this.saving = false;
        await this.#services.reloadAll();
        await this.#services.saved();
        return;
      }
      const errors = fieldErrorsOf(reply.error);
      if (!errors) {
        this.saveError = m.context_save_failed();
        return;
      }
      this.fieldErrors = errors;
      if (needsNewPreview(errors)) {
        this.saving = false;
        await this.#requestPreview();
        this.step = "legal";
        return;
      }
      this.step = "form";
      // The form shows the messages of its own fields only: for any other, the general text.
      if (!FORM_FIELDS.some((field) => (errors[field]?.length ?? 0) > 0)) this.saveError = m.context_save_failed();
    } finally {
      this.saving = false;
    }
  }
}

export const practiceContextServices = (options: { reloadAll: () => Promise<void>; saved: () => Promise<void> }): PracticeContextServices => ({
  async get(path) {
    const { data } = await apiClient.GET(path);
    return data ?? null;
  },
  async put(body) {
    const { data, error } = await apiClient.PUT("/api/accounts/practice-context/", { body });
    return { data, error };
  },
  ...options,
});
