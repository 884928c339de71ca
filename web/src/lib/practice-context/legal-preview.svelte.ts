// The legal documents that a proposed practice change would ask to accept, and the acceptance
// step of both practice editors (context and profile): the preview, its language choices per
// block, the acceptance box, and what a save sends back.

import { apiClient } from "$lib/api/client";
import { m } from "$lib/paraglide/messages";
import type { PracticeJurisdiction } from "./model.svelte";

export interface LegalDocumentEntry {
  code: string;
  version: string;
  name: string;
  url: string;
  change: { kind: string; previous_version?: string | null } | null;
}

export interface LegalBlock {
  block_id: string;
  kind: string;
  jurisdictions: Array<{ country_code: string; subdivision_code: string | null }>;
  available_legal_locales: string[];
  selected_legal_locale: string;
  previous_legal_locale: string | null;
  documents: LegalDocumentEntry[];
  informational_documents: LegalDocumentEntry[];
}

export interface LegalReview {
  acceptance_token: string;
  requires_action?: boolean;
  is_up_to_date?: boolean;
  acceptance_deadline_at?: string | null;
  blocks: LegalBlock[];
}

export interface LocaleSelection {
  block_id: string;
  locale: string;
}

/** Field errors of a "validation_error" refusal, by field. */
export type FieldErrors = Record<string, string[]>;

export function fieldErrorsOf(error: unknown): FieldErrors | null {
  if (!error || typeof error !== "object" || (error as { code?: unknown }).code !== "validation_error") return null;
  const out: FieldErrors = {};
  const list = (error as { errors?: unknown }).errors;
  if (Array.isArray(list)) {
    for (const entry of list) {
      if (!entry || typeof entry !== "object") continue;
      const { field, message } = entry as { field?: unknown; message?: unknown };
      if (typeof field !== "string") continue;
      (out[field] ??= []).push(typeof message === "string" ? message : "");
    }
  }
  return out;
}

/** The errors of the acceptance step, shown in the documents block: the first one that exists. */
export const ACCEPTANCE_FIELDS = ["accepted_legal_terms", "legal_acceptance_token", "legal_locale_selections"] as const;
/** Refusals for these fields mean the preview is no longer good: a new one is requested. */
export const STALE_PREVIEW_FIELDS = ["legal_acceptance_token", "legal_locale_selections"] as const;

export function firstFieldError(errors: FieldErrors, fields: readonly string[]): string | null {
  for (const field of fields) {
    const message = errors[field]?.find((text) => text !== "");
    if (message) return message;
  }
  return null;
}

export function needsNewPreview(errors: FieldErrors): boolean {
  return STALE_PREVIEW_FIELDS.some((field) => (errors[field]?.length ?? 0) > 0);
}

function readReview(value: unknown): LegalReview | null {
  if (!value || typeof value !== "object") return null;
  const review = value as Partial<LegalReview>;
  if (typeof review.acceptance_token !== "string" || !Array.isArray(review.blocks)) return null;
  return review as LegalReview;
}

export interface PreviewRequest {
  practice_jurisdictions: PracticeJurisdiction[];
  profession_codes: string[];
}

export type PreviewSender = (body: PreviewRequest & { requested_legal_locales: LocaleSelection[] }) => Promise<unknown>;

const sendPreview: PreviewSender = async (body) => {
  const { data } = await apiClient.POST("/api/legal/requirements/preview/", { body });
  return data ?? null;
};

export class LegalPreview {
  review = $state<LegalReview | null>(null);
  loading = $state(false);
  error = $state<string | null>(null);
  accepted = $state(false);
  readonly #send: PreviewSender;

  constructor(send: PreviewSender = sendPreview) {
    this.#send = send;
  }

  /** A block of the preview holds documents to accept. */
  get needsAcceptance(): boolean {
    return this.review?.blocks.some((block) => block.documents.length > 0) ?? false;
  }

  /** Each block with its selected locale, in block order (sent with a save). */
  localeSelections(): LocaleSelection[] {
    return (this.review?.blocks ?? []).map((block) => ({ block_id: block.block_id, locale: block.selected_legal_locale }));
  }

  /** Any change of the proposed practice makes the preview and the acceptance void. */
  clear(): void {
    this.review = null;
    this.accepted = false;
    this.error = null;
  }

  /**
   * Requests the preview for the proposed practice; `changed` is a block whose language the user
   * just chose. True when a new preview is in place.
   */
  async request(proposal: PreviewRequest, changed?: LocaleSelection): Promise<boolean> {
    const requested = this.localeSelections().map((selection) =>
      changed && selection.block_id === changed.block_id ? { block_id: selection.block_id, locale: changed.locale } : selection,
    );
    this.loading = true;
    this.error = null;
    try {
      const review = readReview(await this.#send({ ...proposal, requested_legal_locales: requested }));
      if (!review) {
        this.error = m.context_preview_failed();
        return false;
      }
      this.review = review;
      this.accepted = false;
      return true;
    } catch (failure) {
      console.error("Legal preview failed:", failure);
      this.error = m.context_preview_failed();
      return false;
    } finally {
      this.loading = false;
    }
  }
}
