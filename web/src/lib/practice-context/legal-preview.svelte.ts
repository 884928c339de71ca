// Stand-in for the legal requirements preview of the legal documents module, with its interface.
import { apiClient } from "$lib/api/client";

export interface LegalReview {
  acceptance_token: string;
  requires_action: boolean;
  is_up_to_date: boolean;
  acceptance_deadline_at: string | null;
  blocks: Array<{
    block_id: string;
    kind: string;
    jurisdictions: Array<{ country_code: string; subdivision_code: string | null }>;
    available_legal_locales: string[];
    selected_legal_locale: string;
    previous_legal_locale: string | null;
    documents: Array<{ code: string; version: string; name: string; url: string; change: unknown }>;
    informational_documents: Array<{ code: string; version: string; name: string; url: string; change: unknown }>;
  }>;
}

export interface PreviewRequest {
  practice_jurisdictions: Array<{ country_code: string; subdivision_codes: string[] }>;
  profession_codes: string[];
}

export class LegalPreview {
  preview = $state<LegalReview | null>(null);
  loading = $state(false);
  failed = $state(false);
  accepted = $state(false);
  #sequence = 0;

  get hasDocumentsToAccept(): boolean {
    return !!this.preview && this.preview.blocks.some((b) => b.documents.length > 0);
  }

  selections(): Array<{ block_id: string; locale: string }> {
    return (this.preview?.blocks ?? []).map((b) => ({ block_id: b.block_id, locale: b.selected_legal_locale }));
  }

  clear(): void {
    this.#sequence += 1;
    this.preview = null;
    this.accepted = false;
    this.failed = false;
    this.loading = false;
  }

  async request(request: PreviewRequest, change?: { blockId: string; locale: string }): Promise<boolean> {
    const sequence = ++this.#sequence;
    const requested = this.selections().map((s) => (change && s.block_id === change.blockId ? { ...s, locale: change.locale } : s));
    this.loading = true;
    this.failed = false;
    try {
      const { data } = await apiClient.POST("/api/legal/requirements/preview/", { body: { ...request, requested_legal_locales: requested } });
      if (sequence !== this.#sequence) return false;
      const review = data as LegalReview | undefined;
      if (!review || typeof review.acceptance_token !== "string" || !Array.isArray(review.blocks)) {
        this.failed = true;
        return false;
      }
      this.preview = review;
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
