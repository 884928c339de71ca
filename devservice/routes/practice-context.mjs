// The practice context of the signed-in user (the language of the reports and the places of
// practice), the jurisdiction referential, and the legal preview that a change of practice must be
// accepted through. Accounts are the one user model (../users.mjs); documents, versions and
// previews are ../legal.mjs; the countries are ../jurisdictions.mjs.
//
//   GET  /api/legal/jurisdictions/              {countries: [{code, name, subdivision_requirement, subdivisions}]}
//   GET  /api/accounts/practice-context/        {practice_language, practice_jurisdictions}
//   PUT  /api/accounts/practice-context/        {practice_language, practice_jurisdictions,
//                                                accepted_legal_terms, legal_acceptance_token,
//                                                legal_locale_selections: [{block_id, locale}]}
//   POST /api/legal/requirements/preview/       {practice_jurisdictions, profession_codes,
//                                                requested_legal_locales: [{block_id, locale}]}
//
// Control hooks (tests):
//   POST /__control/legal/previews/expire       every outstanding acceptance token goes stale: {expired}
//   POST /__control/legal/bump {code}           a new version of a document: {code, version}
import crypto from "node:crypto";
import { checkPracticeJurisdictions, jurisdictionReferential } from "../jurisdictions.mjs";

const PRACTICE_LANGUAGES = ["fr", "en"];

function reply(status, json) {
  return { status, json, headers: { "x-request-id": crypto.randomUUID(), "access-control-expose-headers": "X-Request-Id" } };
}

const validation = (errors) => reply(400, { code: "validation_error", message: "Invalid input.", errors });

export function register(app) {
  const users = app.users;
  const legal = app.legal;

  function signedIn(req) {
    const user = users.userOfRequest(req);
    if (!user) return { refusal: reply(401, { code: "not_authenticated", message: "Authentication credentials were not provided." }) };
    return { user };
  }

  const contextOf = (user) => ({
    practice_language: user.practice_language,
    practice_jurisdictions: user.practice_jurisdictions.map((p) => ({ country_code: p.country_code, subdivision_codes: [...p.subdivision_codes] })),
  });

  app.route("GET", "/api/legal/jurisdictions/", (req) => {
    const { refusal } = signedIn(req);
    if (refusal) return refusal;
    return reply(200, jurisdictionReferential());
  });

  app.route("GET", "/api/accounts/practice-context/", (req) => {
    const { user, refusal } = signedIn(req);
    if (refusal) return refusal;
    return reply(200, contextOf(user));
  });

  app.route("POST", "/api/legal/requirements/preview/", (req) => {
    const { user, refusal } = signedIn(req);
    if (refusal) return refusal;
    const body = req.json && typeof req.json === "object" ? req.json : {};
    const places = checkPracticeJurisdictions(body.practice_jurisdictions);
    if (places.message) return validation([{ field: "practice_jurisdictions", message: places.message }]);
    const professions = body.profession_codes ?? [];
    if (!Array.isArray(professions) || !professions.every((p) => typeof p === "string")) {
      return validation([{ field: "profession_codes", message: "Expected a list of profession codes." }]);
    }
    const requested = body.requested_legal_locales ?? [];
    if (!Array.isArray(requested)) return validation([{ field: "requested_legal_locales", message: "Expected a list." }]);
    return reply(200, legal.preview(user, { jurisdictions: places.value, professions, requested }));
  });

  app.route("PUT", "/api/accounts/practice-context/", (req) => {
    const { user, refusal } = signedIn(req);
    if (refusal) return refusal;
    const body = req.json && typeof req.json === "object" ? req.json : {};
    const errors = [];
    if (!PRACTICE_LANGUAGES.includes(body.practice_language)) {
      errors.push({ field: "practice_language", message: "Choose French or English." });
    }
    const places = checkPracticeJurisdictions(body.practice_jurisdictions);
    if (places.message) errors.push({ field: "practice_jurisdictions", message: places.message });
    if (errors.length) return validation(errors);
    const refused = legal.acceptPreview(user, {
      token: body.legal_acceptance_token,
      selections: body.legal_locale_selections,
      jurisdictions: places.value,
      accepted: body.accepted_legal_terms,
    });
    if (refused) return validation(refused);
    user.practice_language = body.practice_language;
    user.practice_jurisdictions = places.value;
    return reply(200, contextOf(user));
  });

  app.route("POST", "/__control/legal/previews/expire", () => ({ status: 200, json: { expired: legal.expirePreviews() } }));

  app.route("POST", "/__control/legal/bump", (req) => {
    const document = legal.bump(req.json?.code);
    if (!document) return { status: 404, json: { code: "not_found", message: "No such document." } };
    return { status: 200, json: { code: document.code, version: document.version } };
  });
}
