// The account's set-up and what holds it back: the profession referential and the practice
// profile, the profile set-up of a new account, the jurisdiction referential, the legal documents
// (status, requirements preview, review, acceptance) and the notices. State lives on the one user
// model (../users.mjs: profile_setup_done, practice_profile, practice_context, legal_acceptances,
// legal_locales, notice_snoozes, notifications); the document catalogue is the service's own.
//
//   GET    /api/accounts/professions/            the profession referential
//   GET    /api/accounts/practice-profile/       PUT {profession_types, primary_profession_type,
//                                                facet_selections, accepted_legal_terms,
//                                                legal_acceptance_token, legal_locale_selections}
//   POST   /api/accounts/profile-setup/          the set-up of a new account (201; 409 "conflict"
//                                                once set up; 400 "validation_error" with errors)
//   GET    /api/legal/jurisdictions/             countries with their subdivisions
//   GET    /api/legal/status/                    the practitioner's acceptance status
//   POST   /api/legal/requirements/preview/      {practice_jurisdictions, profession_codes,
//                                                requested_legal_locales} -> a review with a token
//   POST   /api/legal/review/                    {requested_legal_locales?} -> the pending review
//   POST   /api/legal/review/accept/             {accepted_legal_terms, legal_acceptance_token,
//                                                legal_locale_selections} -> the new status
//   GET    /api/notices/                         POST /api/notices/alerts/:id/snooze/ (204)
//
// Gates (403 {code}): an account that is not set up gets "profile_setup_required" from the
// workspace, the notices, the legal status and review and the practice profile; a set-up account
// with a document version in force that it has not accepted gets "legal_acceptance_required" from
// the workspace. Other APIs ask app.users.gateOf(user, area).
//
// Acceptance tokens name the user, the documents and versions they showed, and for a preview the
// practice context and professions it was made for; they expire (token_lifetime_ms) and go stale
// when a document's version changes. Other routes that save with an acceptance use app.legal
// (preview, checkAcceptance, recordAcceptance, jurisdictionError, normalizeJurisdictions).
//
// Control hooks (tests):
//   POST   /__control/account/legal/bump     {code, requires_action? (true), deadline_at?} a new
//                                            version of a document: in force at once, or upcoming
//   POST   /__control/account/legal/tokens/expire   every acceptance token handed out expires
//   POST   /__control/account/notices        {email, notifications?, alerts?, total_active_count?}
//   POST   /__control/account/options        {token_lifetime_ms}
//   GET    /__control/account                the documents and every user's set-up
//   POST   /__control/account/reset          the documents and options as at start
import crypto from "node:crypto";

const SERVICE_DOMAIN = process.env.SARVO_SERVICE_DOMAIN || "sarvo.example";
const SNOOZE_MS = 30 * 24 * 3600_000;
const DEFAULT_TOKEN_LIFETIME_MS = 15 * 60_000;
const MFA_ALERT_ID = "mfa-setup-recommended";

// --- referentials ---

const item = (slug, order, label, extra = {}) => ({ slug, label, is_other: false, order, ...extra });
const other = (slug, order, label) => ({ slug, label, is_other: true, order });

// Labels as the service gives them (the interface shows its own for the keys it knows).
function professionReferential(fr) {
  const l = (en, frText) => (fr ? frText : en);
  return [
    {
      type: "psychologue",
      name: l("Psychologist", "Psychologue"),
      groups: [
        {
          type: "courant",
          order: 1,
          required: true,
          items: [
            item("tcc", 1, l("CBT", "TCC")),
            item("psychanalyse", 2, l("Psychoanalysis", "Psychanalyse")),
            item("systemique", 3, l("Systemic", "Systémique")),
            item("act", 4, "ACT"),
            item("emdr", 5, "EMDR"),
            item("logotherapie", 6, l("Logotherapy", "Logothérapie")),
            other("autre", 99, l("Other", "Autre")),
          ],
        },
        {
          type: "specialite",
          order: 2,
          required: false,
          items: [
            item("adultes", 1, l("Adults", "Adultes")),
            item("enfant_adolescent", 2, l("Children and adolescents", "Enfants et adolescents")),
            item("psychotraumatologie", 3, l("Psychotraumatology", "Psychotraumatologie")),
            item("troubles_anxieux", 4, l("Anxiety disorders", "Troubles anxieux")),
            other("autre", 99, l("Other", "Autre")),
          ],
        },
      ],
    },
    {
      type: "therapeute",
      name: l("Therapist", "Thérapeute"),
      groups: [
        {
          type: "courant",
          order: 1,
          required: true,
          items: [
            item("hypnose", 1, l("Hypnosis", "Hypnose")),
            item("sophrologie", 2, l("Sophrology", "Sophrologie")),
            item("pnl", 3, l("NLP", "PNL")),
            item("tcc", 4, l("CBT", "TCC")),
            item("gestalt", 5, "Gestalt"),
            other("autre", 99, l("Other", "Autre")),
          ],
        },
        {
          type: "specialite",
          order: 2,
          required: false,
          items: [
            item("adultes", 1, l("Adults", "Adultes")),
            item("couple_famille", 2, l("Couples and families", "Couple et famille")),
            item("deuil", 3, l("Grief", "Deuil")),
            other("autre", 99, l("Other", "Autre")),
          ],
        },
      ],
    },
    {
      type: "neuropsychologue",
      name: l("Neuropsychologist", "Neuropsychologue"),
      groups: [
        {
          type: "axe",
          order: 1,
          required: true,
          items: [
            item("tdah", 1, l("ADHD", "TDAH")),
            item("tsa", 2, l("ASD", "TSA")),
            item("plaintes_mnesiques", 3, l("Memory complaints", "Plaintes mnésiques")),
            item("post_avc", 4, l("After a stroke", "Post-AVC")),
            other("autre_neuro", 99, l("Other", "Autre")),
          ],
        },
        {
          type: "specialite",
          order: 2,
          required: false,
          items: [item("enfant_adolescent", 2, l("Children and adolescents", "Enfants et adolescents")), item("personnes_agees", 5, l("Older people", "Personnes âgées"))],
        },
      ],
    },
    {
      type: "psychiatre",
      name: l("Psychiatrist", "Psychiatre"),
      groups: [
        {
          type: "specialite",
          order: 2,
          required: false,
          items: [
            item("addictologie", 6, l("Addiction medicine", "Addictologie")),
            item("troubles_humeur", 7, l("Mood disorders", "Troubles de l'humeur")),
            item("psychose", 8, l("Psychosis", "Psychose")),
            item("tdah_adulte", 9, l("Adult ADHD", "TDAH adulte")),
          ],
        },
      ],
    },
    {
      type: "kinesitherapeute",
      name: l("Physiotherapist", "Kinésithérapeute"),
      groups: [
        {
          type: "axe",
          order: 3,
          required: false,
          items: [
            item("orthopedique", 1, l("Orthopaedic", "Orthopédique")),
            item("sport", 2, "Sport"),
            item("respiratoire", 3, l("Respiratory", "Respiratoire")),
            other("autre_kine", 99, l("Other", "Autre")),
          ],
        },
      ],
    },
  ];
}

function countries(fr) {
  const l = (en, frText) => (fr ? frText : en);
  return [
    { code: "FR", name: "France", subdivision_requirement: "none", subdivisions: [] },
    {
      code: "BE",
      name: l("Belgium", "Belgique"),
      subdivision_requirement: "optional",
      subdivisions: [
        { code: "BRU", name: l("Brussels-Capital", "Bruxelles-Capitale") },
        { code: "VLG", name: l("Flanders", "Flandre") },
        { code: "WAL", name: l("Wallonia", "Wallonie") },
      ],
    },
    {
      code: "CA",
      name: "Canada",
      subdivision_requirement: "required",
      subdivisions: [
        { code: "QC", name: "Québec" },
        { code: "ON", name: "Ontario" },
        { code: "BC", name: l("British Columbia", "Colombie-Britannique") },
      ],
    },
    { code: "CH", name: l("Switzerland", "Suisse"), subdivision_requirement: "none", subdivisions: [] },
  ];
}

// Documents by block: "common" applies to everyone, a country code to those who practise there
// (`subdivisions`: only for those places). `info` documents are read, not accepted.
const DOCUMENTS = [
  { code: "terms", block: "common", names: { en: "Terms of service", fr: "Conditions générales d'utilisation" }, locales: ["en", "fr"] },
  { code: "data_processing", block: "common", names: { en: "Data processing agreement", fr: "Accord de traitement des données" }, locales: ["en", "fr"] },
  { code: "privacy", block: "common", info: true, names: { en: "Privacy policy", fr: "Politique de confidentialité" }, locales: ["en", "fr"] },
  {
    code: "prescriber_notice",
    block: "common",
    info: true,
    professions: ["psychiatre"],
    names: { en: "Notice for prescribing practitioners", fr: "Notice pour les praticiens prescripteurs" },
    locales: ["en", "fr"],
  },
  { code: "fr_health_data", block: "FR", names: { en: "Health data hosting addendum", fr: "Avenant hébergement de données de santé" }, locales: ["fr"] },
  { code: "be_addendum", block: "BE", names: { en: "Belgian practice addendum", fr: "Avenant d'exercice en Belgique" }, locales: ["fr", "en"] },
  { code: "ca_privacy", block: "CA", names: { en: "Canadian privacy addendum", fr: "Avenant canadien sur la vie privée" }, locales: ["en", "fr"] },
  {
    code: "qc_personal_information",
    block: "CA",
    subdivisions: ["QC"],
    names: { en: "Québec personal information notice", fr: "Avis sur les renseignements personnels (Québec)" },
    locales: ["fr", "en"],
  },
];

function freshCatalogue() {
  const versions = {};
  for (const doc of DOCUMENTS) versions[doc.code] = { version: 1, in_force: true, deadline_at: null };
  return { versions, revision: 0, tokens: new Map(), tokenLifetimeMs: DEFAULT_TOKEN_LIFETIME_MS };
}

function reply(status, json) {
  return { status, json, headers: { "x-request-id": crypto.randomUUID(), "access-control-expose-headers": "X-Request-Id" } };
}
const refuse = (status, code, message) => reply(status, { code, message });
const invalid = (errors) => reply(400, { code: "validation_error", message: "Invalid input.", errors });

const isText = (v) => typeof v === "string";
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function register(app) {
  const users = app.users;
  app.state.account = freshCatalogue();
  const st = () => app.state.account;
  users.resetListeners.push(() => {
    app.state.account = freshCatalogue();
  });

  const french = (user) => user?.language === "fr";

  // --- jurisdictions ---

  function countryOf(code) {
    return countries(false).find((c) => c.code === code) ?? null;
  }

  /** The first problem of a list of places of practice, or null. */
  function jurisdictionError(list) {
    if (!Array.isArray(list) || list.length === 0) return "Add at least one country of practice.";
    const seen = new Set();
    for (const row of list) {
      if (!row || typeof row !== "object" || !isText(row.country_code)) return "Each place of practice needs a country.";
      const country = countryOf(row.country_code);
      if (!country) return `Unknown country: ${row.country_code}.`;
      if (seen.has(country.code)) return "Each country can only be listed once.";
      seen.add(country.code);
      const codes = row.subdivision_codes ?? [];
      if (!Array.isArray(codes) || !codes.every(isText)) return "Subdivisions must be a list of codes.";
      for (const code of codes) {
        if (!country.subdivisions.some((s) => s.code === code)) return `Unknown territory for ${country.code}: ${code}.`;
      }
      if (country.subdivision_requirement === "required" && codes.length === 0) return `Select at least one state or territory for ${country.name}.`;
      if (country.subdivision_requirement === "none" && codes.length > 0) return `${country.name} has no territories to select.`;
    }
    return null;
  }

  function normalizeJurisdictions(list) {
    return list.map((row) => ({ country_code: row.country_code, subdivision_codes: [...new Set(row.subdivision_codes ?? [])].sort() }));
  }

  // --- legal blocks ---

  function acceptedOf(user, code) {
    if (user.legal_acceptances === null) return { version: 1, locale: null };
    return user.legal_acceptances[code] ?? null;
  }

  /** The blocks that a practice context and professions call for, each with its documents. */
  function blocksFor(jurisdictions, professions) {
    const blocks = [{ block_id: "common", kind: "common", jurisdictions: [], docs: [] }];
    for (const row of jurisdictions) {
      const subdivisions = row.subdivision_codes ?? [];
      const docs = DOCUMENTS.filter((d) => d.block === row.country_code && (!d.subdivisions || d.subdivisions.some((s) => subdivisions.includes(s))));
      if (docs.length === 0) continue;
      blocks.push({
        block_id: `jurisdiction:${row.country_code}`,
        kind: "jurisdiction",
        jurisdictions: subdivisions.length
          ? subdivisions.map((s) => ({ country_code: row.country_code, subdivision_code: s }))
          : [{ country_code: row.country_code, subdivision_code: null }],
        docs,
      });
    }
    blocks[0].docs = DOCUMENTS.filter((d) => d.block === "common" && (!d.professions || d.professions.some((p) => professions.includes(p))));
    for (const block of blocks) {
      block.available = ["en", "fr"].filter((locale) => block.docs.every((d) => d.locales.includes(locale)));
    }
    return blocks;
  }

  function selectedLocale(user, block, requested) {
    const asked = requested?.find((r) => r && r.block_id === block.block_id)?.locale;
    for (const candidate of [asked, user.legal_locales[block.block_id], user.language, block.available[0]]) {
      if (candidate && block.available.includes(candidate)) return candidate;
    }
    return block.available[0] ?? "en";
  }

  function documentEntry(doc, locale) {
    const version = st().versions[doc.code].version;
    return { code: doc.code, version: String(version), name: doc.names[locale] ?? doc.names.en, url: `https://${SERVICE_DOMAIN}/${locale}/legal/${doc.code}/v${version}/` };
  }

  function changeOf(user, doc) {
    const accepted = acceptedOf(user, doc.code);
    const current = st().versions[doc.code].version;
    if (!accepted) return { kind: "first_acceptance", previous_version: null };
    if (accepted.version === current) return { kind: "unchanged", previous_version: String(current) };
    return { kind: "updated", previous_version: String(accepted.version) };
  }

  function statusOf(user, doc) {
    if (doc.info) return "informational";
    const accepted = acceptedOf(user, doc.code);
    const current = st().versions[doc.code];
    if (accepted?.version === current.version) return "accepted";
    return current.in_force || !accepted ? "pending" : "upcoming";
  }

  const contextOf = (user) => user.practice_context?.practice_jurisdictions ?? [];
  const professionsOf = (user) => user.practice_profile?.profession_types ?? [];

  function legalStatus(user) {
    const blocks = blocksFor(contextOf(user), professionsOf(user));
    let pending = false;
    let upcoming = false;
    let deadline = null;
    const out = blocks.map((block) => {
      const documents = block.docs.map((doc) => {
        const status = statusOf(user, doc);
        if (status === "pending") pending = true;
        if (status === "upcoming") {
          upcoming = true;
          const at = st().versions[doc.code].deadline_at;
          if (at && (!deadline || at < deadline)) deadline = at;
        }
        return { ...documentEntry(doc, selectedLocale(user, block)), status, change: doc.info ? null : changeOf(user, doc) };
      });
      return { block_id: block.block_id, kind: block.kind, jurisdictions: block.jurisdictions, selected_legal_locale: selectedLocale(user, block), documents };
    });
    return {
      is_up_to_date: !pending && !upcoming,
      requires_action: pending,
      has_pending_acceptances: pending || upcoming,
      acceptance_deadline_at: pending ? null : deadline,
      blocks: out,
    };
  }

  /**
   * A review of `blocks` with a new token: a block lists its documents to accept when one of them
   * needs an acceptance (`needs`), the unchanged ones beside it; `onlyNeeded` drops the other blocks.
   */
  function review(user, blocks, requested, needs, tokenFacts, onlyNeeded) {
    const shown = [];
    for (const block of blocks) {
      const toAccept = block.docs.filter((d) => !d.info);
      const needed = toAccept.some((d) => needs(d));
      if (onlyNeeded && !needed) continue;
      const locale = selectedLocale(user, block, requested);
      shown.push({
        block,
        entry: {
          block_id: block.block_id,
          kind: block.kind,
          jurisdictions: block.jurisdictions,
          available_legal_locales: block.available,
          selected_legal_locale: locale,
          previous_legal_locale: user.legal_locales[block.block_id] ?? null,
          documents: needed ? toAccept.map((d) => ({ ...documentEntry(d, locale), change: changeOf(user, d) })) : [],
          informational_documents: block.docs.filter((d) => d.info).map((d) => ({ ...documentEntry(d, locale), change: null })),
        },
      });
    }
    const token = crypto.randomBytes(18).toString("base64url");
    st().tokens.set(token, {
      userId: user.id,
      revision: st().revision,
      expiresAt: Date.now() + st().tokenLifetimeMs,
      blocks: shown.map(({ block, entry }) => ({
        block_id: block.block_id,
        available: block.available,
        documents: entry.documents.map((d) => ({ code: d.code, version: Number(d.version) })),
      })),
      ...tokenFacts,
    });
    const status = legalStatus(user);
    return {
      acceptance_token: token,
      requires_action: status.requires_action,
      is_up_to_date: status.is_up_to_date,
      acceptance_deadline_at: status.acceptance_deadline_at,
      blocks: shown.map((s) => s.entry),
    };
  }

  function preview(user, jurisdictions, professions, requested) {
    const normalized = normalizeJurisdictions(jurisdictions);
    const blocks = blocksFor(normalized, professions);
    const needs = (doc) => acceptedOf(user, doc.code)?.version !== st().versions[doc.code].version;
    return review(user, blocks, requested, needs, { kind: "preview", jurisdictions: normalized, professions: [...professions].sort() }, false);
  }

  /**
   * Field errors of an acceptance sent with a save, or null: the token must be the user's own,
   * alive, of documents that did not change since, and (for a preview) made for `facts`.
   */
  function checkAcceptance(user, body, kind, facts = null) {
    const errors = [];
    const token = isText(body.legal_acceptance_token) ? st().tokens.get(body.legal_acceptance_token) : undefined;
    if (!token || token.userId !== user.id || token.kind !== kind || token.expiresAt <= Date.now() || token.revision !== st().revision) {
      errors.push({ field: "legal_acceptance_token", message: "The legal documents have changed or the review expired. Review them again." });
    } else if (facts && (!sameJson(facts.jurisdictions, token.jurisdictions) || !sameJson([...facts.professions].sort(), token.professions))) {
      errors.push({ field: "legal_acceptance_token", message: "The legal documents no longer match your answers. Review them again." });
    }
    if (errors.length) return errors;
    const selections = Array.isArray(body.legal_locale_selections) ? body.legal_locale_selections : null;
    const complete =
      selections &&
      selections.length === token.blocks.length &&
      token.blocks.every((block) => selections.some((s) => s && s.block_id === block.block_id && block.available.includes(s.locale)));
    if (!complete) errors.push({ field: "legal_locale_selections", message: "Choose one available language for each group of documents." });
    const toAccept = token.blocks.some((b) => b.documents.length > 0);
    if (toAccept && body.accepted_legal_terms !== true) errors.push({ field: "accepted_legal_terms", message: "You must accept the legal documents to continue." });
    return errors.length ? errors : null;
  }

  function recordAcceptance(user, body) {
    const token = st().tokens.get(body.legal_acceptance_token);
    if (user.legal_acceptances === null) {
      // The first versions counted as accepted until now: keep them as real records.
      user.legal_acceptances = {};
      for (const doc of DOCUMENTS) if (!doc.info) user.legal_acceptances[doc.code] = { version: 1, locale: null };
    }
    for (const block of token.blocks) {
      const locale = body.legal_locale_selections.find((s) => s.block_id === block.block_id).locale;
      user.legal_locales[block.block_id] = locale;
      for (const doc of block.documents) user.legal_acceptances[doc.code] = { version: doc.version, locale };
    }
    st().tokens.delete(body.legal_acceptance_token);
  }

  app.legal = { preview, checkAcceptance, recordAcceptance, jurisdictionError, normalizeJurisdictions, legalStatus };

  // --- gates ---

  users.gateChecks.push((user, area) => {
    if (!user.profile_setup_done) return "profile_setup_required";
    if (area === "workspace" && legalStatus(user).requires_action) return "legal_acceptance_required";
    return null;
  });

  function signedIn(req, area = null) {
    const user = users.userOfRequest(req);
    if (!user) return { refusal: refuse(401, "not_authenticated", "Authentication credentials were not provided.") };
    const gate = area ? users.gateOf(user, area) : null;
    if (gate) return { refusal: refuse(403, gate, gate === "profile_setup_required" ? "Complete your profile first." : "Accept the legal documents first.") };
    return { user };
  }
  function api(method, path, area, handler) {
    app.route(method, path, (req) => {
      const { user, refusal } = signedIn(req, area);
      return refusal ?? handler(req, user, req.json && typeof req.json === "object" ? req.json : {});
    });
  }

  // --- professions and the practice profile ---

  /** Field errors of a practice profile, or an empty list. */
  function profileErrors(body) {
    const errors = [];
    const referential = professionReferential(false);
    const types = body.profession_types;
    if (!Array.isArray(types) || types.length === 0 || !types.every(isText)) {
      return [{ field: "profession_types", message: "Select at least one profession." }];
    }
    if (new Set(types).size !== types.length) errors.push({ field: "profession_types", message: "Each profession can only be selected once." });
    const selected = types.map((t) => referential.find((p) => p.type === t));
    if (selected.some((p) => !p)) return [{ field: "profession_types", message: "Unknown profession." }];
    const primary = body.primary_profession_type;
    if (!isText(primary) || (types.length > 1 ? !types.includes(primary) : primary !== "" && primary !== types[0])) {
      errors.push({ field: "primary_profession_type", message: "Choose your main practice among your professions." });
    }
    const choices = body.facet_selections;
    if (!Array.isArray(choices)) return [...errors, { field: "facet_selections", message: "Expected a list of choices." }];
    const seen = new Set();
    for (const choice of choices) {
      if (!choice || !isText(choice.type) || !isText(choice.slug) || (choice.custom_text !== undefined && !isText(choice.custom_text))) {
        errors.push({ field: "facet_selections", message: "Invalid choice." });
        break;
      }
      const offered = selected.some((p) => p.groups.some((g) => g.type === choice.type && g.items.some((i) => i.slug === choice.slug)));
      if (!offered) {
        errors.push({ field: "facet_selections", message: `This choice does not apply to your professions: ${choice.slug}.` });
        break;
      }
      const key = `${choice.type}:${choice.slug}`;
      if (seen.has(key)) {
        errors.push({ field: "facet_selections", message: "A choice is listed twice." });
        break;
      }
      seen.add(key);
      const isOther = selected.some((p) => p.groups.some((g) => g.type === choice.type && g.items.some((i) => i.slug === choice.slug && i.is_other)));
      if (isOther && !(choice.custom_text ?? "").trim()) {
        errors.push({ field: "facet_selections", message: "Please specify your other choice." });
        break;
      }
    }
    for (const profession of selected) {
      for (const group of profession.groups.filter((g) => g.required)) {
        if (!choices.some((c) => c && c.type === group.type && group.items.some((i) => i.slug === c.slug))) {
          errors.push({ field: "facet_selections", message: `Make at least one choice for ${profession.name}.` });
        }
      }
    }
    return errors;
  }

  function storedProfile(body) {
    return {
      profession_types: [...body.profession_types],
      // Kept as sent: "" when one profession is selected.
      primary_profession_type: body.primary_profession_type,
      facet_selections: body.facet_selections.map((c) => ({ type: c.type, slug: c.slug, custom_text: (c.custom_text ?? "").trim() })),
    };
  }

  api("GET", "/api/accounts/professions/", null, (req, user) => reply(200, professionReferential(french(user))));

  api("GET", "/api/accounts/practice-profile/", "account", (req, user) => reply(200, user.practice_profile));

  api("PUT", "/api/accounts/practice-profile/", "account", (req, user, body) => {
    const errors = profileErrors(body);
    if (errors.length) return invalid(errors);
    const facts = { jurisdictions: normalizeJurisdictions(contextOf(user)), professions: body.profession_types };
    const legal = checkAcceptance(user, body, "preview", facts);
    if (legal) return invalid(legal);
    recordAcceptance(user, body);
    user.practice_profile = storedProfile(body);
    return reply(200, user.practice_profile);
  });

  api("POST", "/api/accounts/profile-setup/", null, (req, user, body) => {
    if (user.profile_setup_done) return refuse(409, "conflict", "The profile is already set up.");
    const errors = [];
    for (const field of ["first_name", "last_name"]) {
      if (!isText(body[field]) || !body[field].trim()) errors.push({ field, message: "This field is required." });
    }
    if (body.practice_language !== "fr" && body.practice_language !== "en") {
      errors.push({ field: "practice_language", message: "Choose French or English." });
    }
    const places = jurisdictionError(body.practice_jurisdictions);
    if (places) errors.push({ field: "practice_jurisdictions", message: places });
    errors.push(...profileErrors(body));
    if (errors.length) return invalid(errors);
    const facts = { jurisdictions: normalizeJurisdictions(body.practice_jurisdictions), professions: body.profession_types };
    const legal = checkAcceptance(user, body, "preview", facts);
    if (legal) return invalid(legal);
    recordAcceptance(user, body);
    user.first_name = body.first_name.trim();
    user.last_name = body.last_name.trim();
    user.practice_context = { practice_language: body.practice_language, practice_jurisdictions: facts.jurisdictions };
    user.practice_profile = storedProfile(body);
    user.profile_setup_done = true;
    return reply(201, { ...user.practice_profile, practice_context: user.practice_context });
  });

  // --- legal documents ---

  api("GET", "/api/legal/jurisdictions/", null, (req, user) => reply(200, { countries: countries(french(user)) }));

  api("GET", "/api/legal/status/", "account", (req, user) => reply(200, legalStatus(user)));

  api("POST", "/api/legal/requirements/preview/", null, (req, user, body) => {
    const places = jurisdictionError(body.practice_jurisdictions);
    const errors = places ? [{ field: "practice_jurisdictions", message: places }] : [];
    const professions = body.profession_codes;
    if (!Array.isArray(professions) || !professions.every(isText)) errors.push({ field: "profession_codes", message: "Expected a list of professions." });
    if (errors.length) return invalid(errors);
    const requested = Array.isArray(body.requested_legal_locales) ? body.requested_legal_locales : [];
    return reply(200, preview(user, body.practice_jurisdictions, professions, requested));
  });

  api("POST", "/api/legal/review/", "account", (req, user, body) => {
    const requested = Array.isArray(body.requested_legal_locales) ? body.requested_legal_locales : [];
    const needs = (doc) => statusOf(user, doc) === "pending" || statusOf(user, doc) === "upcoming";
    const blocks = blocksFor(contextOf(user), professionsOf(user));
    return reply(200, review(user, blocks, requested, needs, { kind: "review" }, true));
  });

  api("POST", "/api/legal/review/accept/", "account", (req, user, body) => {
    if (body.accepted_legal_terms !== true) {
      return invalid([{ field: "accepted_legal_terms", message: "You must accept the legal documents to continue." }]);
    }
    const legal = checkAcceptance(user, body, "review");
    if (legal) return invalid(legal);
    recordAcceptance(user, body);
    return reply(200, legalStatus(user));
  });

  // --- notices ---

  function alertsOf(user) {
    const alerts = [];
    if (!user.totp && !((user.notice_snoozes[MFA_ALERT_ID] ?? 0) > Date.now())) alerts.push({ id: MFA_ALERT_ID, alert_type: "mfa_setup_recommended" });
    for (const extra of user.extra_alerts ?? []) if (!((user.notice_snoozes[extra.id] ?? 0) > Date.now())) alerts.push(extra);
    return alerts;
  }

  api("GET", "/api/notices/", "account", (req, user) => {
    const alerts = alertsOf(user);
    const notifications = user.notifications;
    return reply(200, { alerts, notifications, total_active_count: user.notice_count ?? alerts.length + notifications.length });
  });

  api("POST", "/api/notices/alerts/:id/snooze/", "account", (req, user) => {
    if (!alertsOf(user).some((a) => a.id === req.params.id)) return refuse(404, "not_found", "No such alert.");
    user.notice_snoozes[req.params.id] = Date.now() + SNOOZE_MS;
    return { status: 204, headers: { "x-request-id": crypto.randomUUID() } };
  });

  // --- control ---

  app.route("POST", "/__control/account/legal/bump", (req) => {
    const body = req.json ?? {};
    const entry = st().versions[body.code];
    if (!entry || DOCUMENTS.find((d) => d.code === body.code).info) return { status: 404, json: { code: "not_found", message: "No such document to accept." } };
    entry.version += 1;
    entry.in_force = body.requires_action !== false;
    entry.deadline_at = entry.in_force ? null : (body.deadline_at ?? null);
    st().revision += 1;
    return { status: 200, json: { code: body.code, ...entry } };
  });

  app.route("POST", "/__control/account/legal/tokens/expire", () => {
    for (const token of st().tokens.values()) token.expiresAt = 0;
    return { status: 200, json: { expired: st().tokens.size } };
  });

  app.route("POST", "/__control/account/notices", (req) => {
    const body = req.json ?? {};
    const user = users.byEmail(body.email);
    if (!user) return { status: 404, json: { code: "not_found", message: "No such user." } };
    if (Array.isArray(body.notifications)) user.notifications = body.notifications.map((n) => ({ title: String(n.title ?? ""), message: String(n.message ?? "") }));
    if (Array.isArray(body.alerts)) user.extra_alerts = body.alerts.map((a) => ({ id: String(a.id), alert_type: String(a.alert_type) }));
    if ("total_active_count" in body) user.notice_count = body.total_active_count === null ? undefined : Number(body.total_active_count);
    return { status: 200, json: null };
  });

  app.route("POST", "/__control/account/options", (req) => {
    const lifetime = Number(req.json?.token_lifetime_ms);
    if (Number.isFinite(lifetime) && lifetime > 0) st().tokenLifetimeMs = lifetime;
    return { status: 200, json: { token_lifetime_ms: st().tokenLifetimeMs } };
  });

  app.route("GET", "/__control/account", () => ({
    status: 200,
    json: {
      documents: st().versions,
      users: [...users.users.values()].map((u) => ({
        email: u.email,
        profile_setup_done: u.profile_setup_done,
        first_name: u.first_name,
        last_name: u.last_name,
        practice_profile: u.practice_profile,
        practice_context: u.practice_context,
        legal_acceptances: u.legal_acceptances,
        legal_locales: u.legal_locales,
        notice_snoozes: u.notice_snoozes,
      })),
    },
  }));

  app.route("POST", "/__control/account/reset", () => {
    app.state.account = freshCatalogue();
    return { status: 200, json: null };
  });
}
