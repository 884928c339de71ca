// The legal review page's state: one review at a time, language changes of which only the reply
// to the latest is applied, and the acceptance of everything presented.

import { apiClient } from "$lib/api/client";
import { asReferential, asReview, localeSelections, selectionsWith, type JurisdictionReferential, type LegalReview } from "./types";

type Reply = { data?: unknown; error?: unknown };
/** The part of the API client the review uses (tests give their own). */
export interface LegalReviewClient {
  POST(path: "/api/legal/review/" | "/api/legal/review/accept/", options: { body: unknown }): Promise<Reply>;
  GET(path: "/api/legal/jurisdictions/"): Promise<Reply>;
}

export class LegalReviewState {
  review = $state<LegalReview | null>(null);
  referential = $state<JurisdictionReferential | null>(null);
  loading = $state(false);
  loadFailed = $state(false);
  /** The acceptance box. */
  accepted = $state(false);
  changingLanguage = $state(false);
  languageFailed = $state(false);
  accepting = $state(false);
  acceptFailed = $state(false);
  /** The service recorded the acceptance: nothing more is sent while the page moves on. */
  recorded = $state(false);
  #sequence = 0;
  readonly #client: LegalReviewClient;

  constructor(client: LegalReviewClient = apiClient as unknown as LegalReviewClient) {
    this.#client = client;
  }

  get busy(): boolean {
    return this.loading || this.changingLanguage || this.accepting || this.recorded;
  }

  get canAccept(): boolean {
    return this.accepted && !this.busy && this.review !== null;
  }

  async load(): Promise<void> {
    const sequence = ++this.#sequence;
    this.loading = true;
    this.loadFailed = false;
    this.languageFailed = false;
    this.acceptFailed = false;
    try {
      const [review, referential] = await Promise.all([
        this.#client.POST("/api/legal/review/", { body: {} }),
        this.#client.GET("/api/legal/jurisdictions/"),
      ]);
      if (sequence !== this.#sequence) return;
      const loaded = asReview(review.data);
      const places = asReferential(referential.data);
      if (!loaded || !places) {
        this.loadFailed = true;
        return;
      }
      this.review = loaded;
      this.referential = places;
      this.accepted = false;
    } catch (error) {
      if (sequence !== this.#sequence) return;
      console.error("Failed to load the legal review:", error);
      this.loadFailed = true;
    } finally {
      if (sequence === this.#sequence) this.loading = false;
    }
  }

  /** Asks for the review again with one block in another language; only the latest reply counts. */
  async changeLanguage(blockId: string, locale: string): Promise<void> {
    if (!this.review) return;
    this.accepted = false;
    this.languageFailed = false;
    const sequence = ++this.#sequence;
    this.changingLanguage = true;
    try {
      const reply = await this.#client.POST("/api/legal/review/", {
        body: { requested_legal_locales: selectionsWith(this.review, blockId, locale) },
      });
      if (sequence !== this.#sequence) return;
      const review = asReview(reply.data);
      if (!review) {
        this.languageFailed = true;
        return;
      }
      this.review = review;
      this.accepted = false;
    } catch (error) {
      if (sequence !== this.#sequence) return;
      console.error("Failed to change the document language:", error);
      this.languageFailed = true;
    } finally {
      if (sequence === this.#sequence) this.changingLanguage = false;
    }
  }

  /** Accepts what the review presents; true once the service says everything is up to date. */
  async accept(): Promise<boolean> {
    if (!this.canAccept || !this.review) return false;
    this.accepting = true;
    this.acceptFailed = false;
    try {
      const reply = await this.#client.POST("/api/legal/review/accept/", {
        body: {
          accepted_legal_terms: true,
          legal_acceptance_token: this.review.acceptance_token,
          legal_locale_selections: localeSelections(this.review),
        },
      });
      const done = typeof reply.data === "object" && reply.data !== null && (reply.data as { is_up_to_date?: unknown }).is_up_to_date === true;
      if (done) this.recorded = true;
      else this.acceptFailed = true;
      return done;
    } catch (error) {
      console.error("Failed to record the legal acceptance:", error);
      this.acceptFailed = true;
      return false;
    } finally {
      this.accepting = false;
    }
  }
}
