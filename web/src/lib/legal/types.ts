// Shapes of the service's legal replies, as the interface reads them.

export interface Jurisdiction {
  country_code: string;
  subdivision_code: string | null;
}

export interface LegalChange {
  kind: "updated" | "unchanged" | "first_acceptance" | "unavailable" | string;
  previous_version: string | null;
}

export interface ReviewDocument {
  code: string;
  version: string;
  name: string;
  url: string;
  change: LegalChange | null;
}

export interface ReviewBlock {
  block_id: string;
  kind: string;
  jurisdictions: Jurisdiction[];
  available_legal_locales: string[];
  selected_legal_locale: string;
  previous_legal_locale: string | null;
  documents: ReviewDocument[];
  informational_documents: ReviewDocument[];
}

/** A legal review (POST /api/legal/review/) or a requirements preview, same shape. */
export interface LegalReview {
  acceptance_token: string;
  requires_action: boolean;
  is_up_to_date: boolean;
  acceptance_deadline_at: string | null;
  blocks: ReviewBlock[];
}

export interface StatusDocument {
  code: string;
  version: string;
  name: string;
  url: string;
  status: string;
  change?: LegalChange | null;
}

export interface StatusBlock {
  block_id: string;
  kind: string;
  jurisdictions: Jurisdiction[];
  selected_legal_locale: string;
  documents: StatusDocument[];
}

export interface LegalStatus {
  is_up_to_date: boolean;
  requires_action: boolean;
  has_pending_acceptances: boolean;
  acceptance_deadline_at: string | null;
  blocks: StatusBlock[];
}

export interface Subdivision {
  code: string;
  name: string;
}

export interface Country {
  code: string;
  name: string;
  subdivisions: Subdivision[];
  subdivision_requirement: string;
}

export interface JurisdictionReferential {
  countries: Country[];
}

export interface LocaleSelection {
  block_id: string;
  locale: string;
}

/** One selection per block, in block order. */
export function localeSelections(review: Pick<LegalReview, "blocks">): LocaleSelection[] {
  return review.blocks.map((block) => ({ block_id: block.block_id, locale: block.selected_legal_locale }));
}

/** The selections with one block's locale changed. */
export function selectionsWith(review: Pick<LegalReview, "blocks"> | null, blockId: string, locale: string): LocaleSelection[] {
  if (!review) return [];
  return localeSelections(review).map((s) => (s.block_id === blockId ? { ...s, locale } : s));
}

export function hasDocumentsToAccept(review: Pick<LegalReview, "blocks"> | null | undefined): boolean {
  return !!review && review.blocks.some((block) => block.documents.length > 0);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** A reply that has the shape of a review (blocks and a token), else null. */
export function asReview(value: unknown): LegalReview | null {
  if (!isObject(value) || !Array.isArray(value.blocks) || typeof value.acceptance_token !== "string") return null;
  return value as unknown as LegalReview;
}

export function asStatus(value: unknown): LegalStatus | null {
  if (!isObject(value) || !Array.isArray(value.blocks) || typeof value.has_pending_acceptances !== "boolean") return null;
  return value as unknown as LegalStatus;
}

export function asReferential(value: unknown): JurisdictionReferential | null {
  if (!isObject(value) || !Array.isArray(value.countries)) return null;
  return value as unknown as JurisdictionReferential;
}
