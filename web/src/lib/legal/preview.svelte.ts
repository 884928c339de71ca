// The legal requirements preview of a practice editor or of the profile set-up: the documents that
// a proposed practice context and set of professions call for, with the acceptance token a save
// sends back. A language change asks again with that block's new locale; only the latest reply counts.

import { apiClient } from "$lib/api/client";
import { asReview, localeSelections, selectionsWith, hasDocumentsToAccept, type LegalReview, type LocaleSelection } from "./types";

export interface PracticeJurisdictionPayload {
  country_code: string;
  subdivision_codes: string[];
}

export interface PreviewRequest {
  practice_jurisdictions: PracticeJurisdictionPayload[];
  profession_codes: string[];
}

type Reply = { data?: unknown; error?: unknown };
export interface LegalPreviewClient {
  POST(path: "/api/legal/requirements/preview/", options: { body: unknown }): Promise<Reply>;
}

export class LegalPreview {
  preview = $state<LegalReview | null>(null);
  loading = $state(false);
  /** The preview could not be read. */
  failed = $state(false);
  accepted = $state(false);
  #sequence = 0;
  readonly #client: LegalPreviewClient;

  constructor(client: LegalPreviewClient = apiClient as unknown as LegalPreviewClient) {
    this.#client = client;
  }

  get hasDocumentsToAccept(): boolean {
    return hasDocumentsToAccept(this.preview);
  }

  /** The preview's locale selections, one per block, in block order. */
  selections(): LocaleSelection[] {
    return this.preview ? localeSelections(this.preview) : [];
  }

  /** Forgets the preview (the answers it was made for changed). */
  clear(): void {
    this.#sequence += 1;
    this.preview = null;
    this.accepted = false;
    this.failed = false;
    this.loading = false;
  }

  /**
   * Requests a preview for `request`, with the current blocks' locales (one block's changed when
   * `change` names it). True when a new preview replaced the previous one.
   */
  async request(request: PreviewRequest, change?: { blockId: string; locale: string }): Promise<boolean> {
    const sequence = ++this.#sequence;
    const requested = change ? selectionsWith(this.preview, change.blockId, change.locale) : this.selections();
    this.loading = true;
    this.failed = false;
    try {
      const reply = await this.#client.POST("/api/legal/requirements/preview/", {
        body: { ...request, requested_legal_locales: requested },
      });
      if (sequence !== this.#sequence) return false;
      const preview = asReview(reply.data);
      if (!preview) {
        this.failed = true;
        return false;
      }
      this.preview = preview;
      this.accepted = false;
      return true;
    } catch (error) {
      if (sequence !== this.#sequence) return false;
      console.error("Failed to load the legal requirements:", error);
      this.failed = true;
      return false;
    } finally {
      if (sequence === this.#sequence) this.loading = false;
    }
  }
}
