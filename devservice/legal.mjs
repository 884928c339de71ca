// The legal documents of the development service: which documents apply to a practice (everyone's
// common documents, then those of each place of practice), their versions, the acceptances each
// user recorded (kept on the user, so the one user model holds them), and previews of what a change
// of practice would ask to accept, with acceptance tokens that expire.
import crypto from "node:crypto";

export const PREVIEW_LIFETIME_MS = 10 * 60_000;

// kind "contract": to accept; "information": to read. scope: "common", or a country code, or
// "COUNTRY-SUBDIVISION" for a territory.
const DOCUMENT_LIST = [
  { code: "terms", scope: "common", kind: "contract", version: 3, locales: ["fr", "en"], name: { fr: "Conditions d’utilisation", en: "Terms of use" } },
  { code: "dpa", scope: "common", kind: "contract", version: 2, locales: ["fr", "en"], name: { fr: "Accord de traitement des données", en: "Data processing agreement" } },
  { code: "privacy", scope: "common", kind: "information", version: 4, locales: ["fr", "en"], name: { fr: "Politique de confidentialité", en: "Privacy policy" } },
  { code: "fr-health-data", scope: "FR", kind: "contract", version: 1, locales: ["fr"], name: { fr: "Hébergement des données de santé", en: "Health data hosting" } },
  { code: "ca-privacy", scope: "CA", kind: "contract", version: 1, locales: ["en", "fr"], name: { fr: "Addenda canadien sur la vie privée", en: "Canadian privacy addendum" } },
  { code: "qc-law-25", scope: "CA-QC", kind: "information", version: 1, locales: ["fr", "en"], name: { fr: "Avis Loi 25 (Québec)", en: "Quebec Law 25 notice" } },
  { code: "ch-data", scope: "CH", kind: "contract", version: 1, locales: ["fr", "en"], name: { fr: "Addenda suisse sur la protection des données", en: "Swiss data protection addendum" } },
];

export class LegalDocuments {
  constructor() {
    this.reset();
  }

  reset() {
    this.documents = DOCUMENT_LIST.map((d) => ({ ...d, name: { ...d.name }, locales: [...d.locales] }));
    this.previews = new Map(); // token -> {userId, fingerprint, blocks, expiresAt}
  }

  document(code) {
    return this.documents.find((d) => d.code === code) ?? null;
  }

  /** A new version of a document: everyone who accepted it must accept it again. */
  bump(code) {
    const document = this.document(code);
    if (!document) return null;
    document.version += 1;
    return document;
  }

  /** Acceptances of every document that applies to a practice, as a seeded account holds them. */
  acceptAllFor(jurisdictions, locale = "fr") {
    const out = {};
    for (const block of this.blocksOf(jurisdictions)) {
      for (const document of block.documents) {
        if (document.kind === "contract") out[document.code] = { version: document.version, locale, block_id: block.block_id };
      }
    }
    return out;
  }

  /** The blocks of a practice: "common" first, then one per place of practice that has documents. */
  blocksOf(jurisdictions) {
    const blocks = [{ block_id: "common", kind: "common", jurisdictions: [], documents: this.documents.filter((d) => d.scope === "common") }];
    for (const place of jurisdictions ?? []) {
      const subdivisions = place.subdivision_codes ?? [];
      const scopes = new Set([place.country_code, ...subdivisions.map((s) => `${place.country_code}-${s}`)]);
      const documents = this.documents.filter((d) => scopes.has(d.scope));
      if (documents.length === 0) continue;
      blocks.push({
        block_id: `place:${place.country_code}`,
        kind: "jurisdiction",
        jurisdictions: subdivisions.length
          ? subdivisions.map((s) => ({ country_code: place.country_code, subdivision_code: s }))
          : [{ country_code: place.country_code, subdivision_code: null }],
        documents,
      });
    }
    return blocks;
  }

  /**
   * What a practice would ask `user` to accept: the review shape, with a token that the change
   * must send back. `requested` is a list of {block_id, locale}.
   */
  preview(user, { jurisdictions, professions, requested = [] }) {
    const acceptances = user.legal_acceptances ?? {};
    const chosen = new Map((requested ?? []).filter((r) => r && typeof r === "object").map((r) => [r.block_id, r.locale]));
    const blocks = this.blocksOf(jurisdictions).map((block) => {
      const available = block.documents.reduce((common, d) => common.filter((l) => d.locales.includes(l)), ["fr", "en"]);
      const previous =
        block.documents.map((d) => acceptances[d.code]?.locale).find((l) => typeof l === "string") ?? null;
      const pick = [chosen.get(block.block_id), previous, user.language].find((l) => available.includes(l)) ?? available[0] ?? "fr";
      const entry = (d) => {
        const accepted = acceptances[d.code];
        let change = null;
        if (d.kind === "contract") {
          if (!accepted) change = { kind: "first_acceptance", previous_version: null };
          else if (accepted.version < d.version) change = { kind: "updated", previous_version: String(accepted.version) };
          else change = { kind: "unchanged", previous_version: String(accepted.version) };
        }
        return { code: d.code, version: String(d.version), name: d.name[pick] ?? d.name.en, url: `https://sarvo.example/legal/${d.code}/v${d.version}/${pick}/`, change };
      };
      const toAccept = block.documents.filter((d) => d.kind === "contract" && !(acceptances[d.code]?.version >= d.version));
      return {
        block_id: block.block_id,
        kind: block.kind,
        jurisdictions: block.jurisdictions,
        available_legal_locales: available,
        selected_legal_locale: pick,
        previous_legal_locale: previous,
        documents: toAccept.map(entry),
        informational_documents: block.documents.filter((d) => d.kind !== "contract").map(entry),
      };
    });
    const token = crypto.randomBytes(18).toString("base64url");
    this.previews.set(token, {
      userId: user.id,
      places: placesKey(jurisdictions),
      professions: professionsKey(professions),
      blocks: blocks.map((b) => ({ block_id: b.block_id, locales: b.available_legal_locales, documents: b.documents.map((d) => d.code) })),
      expiresAt: Date.now() + PREVIEW_LIFETIME_MS,
    });
    const pending = blocks.some((b) => b.documents.length > 0);
    return { acceptance_token: token, requires_action: pending, is_up_to_date: !pending, acceptance_deadline_at: null, blocks };
  }

  /**
   * Accepts what a preview showed, for the practice it was made for (`professions` undefined: the
   * change does not touch them, so they are not compared). Answers null, or the validation errors
   * [{field, message}] (nothing is recorded then).
   */
  acceptPreview(user, { token, selections, jurisdictions, professions, accepted }) {
    const errors = [];
    if (accepted !== true) errors.push({ field: "accepted_legal_terms", message: "You must accept the applicable legal documents." });
    const preview = typeof token === "string" ? this.previews.get(token) : null;
    if (
      !preview ||
      preview.userId !== user.id ||
      preview.expiresAt < Date.now() ||
      preview.places !== placesKey(jurisdictions) ||
      (professions !== undefined && preview.professions !== professionsKey(professions))
    ) {
      errors.push({ field: "legal_acceptance_token", message: "The legal documents changed or the review expired. Review them again." });
      return errors;
    }
    const list = Array.isArray(selections) ? selections : [];
    const locales = new Map();
    for (const block of preview.blocks) {
      const selection = list.find((s) => s && s.block_id === block.block_id);
      if (!selection || !block.locales.includes(selection.locale)) {
        errors.push({ field: "legal_locale_selections", message: `Choose an available language for ${block.block_id}.` });
        break;
      }
      locales.set(block.block_id, selection.locale);
    }
    if (errors.length) return errors;
    this.previews.delete(token);
    user.legal_acceptances ??= {};
    for (const block of preview.blocks) {
      for (const code of block.documents) {
        const document = this.document(code);
        if (document) user.legal_acceptances[code] = { version: document.version, locale: locales.get(block.block_id), block_id: block.block_id };
      }
    }
    return null;
  }

  /** Makes every outstanding preview token stale (tests). */
  expirePreviews() {
    const count = this.previews.size;
    for (const preview of this.previews.values()) preview.expiresAt = 0;
    return count;
  }
}

function placesKey(jurisdictions) {
  return JSON.stringify(
    (jurisdictions ?? []).map((p) => `${p.country_code}:${[...(p.subdivision_codes ?? [])].sort().join(",")}`).sort(),
  );
}

function professionsKey(professions) {
  return JSON.stringify([...(professions ?? [])].map(String).sort());
}
