// The practice context of the signed-in user: the language of the reports and the places of
// practice, kept on the one user model (../users.mjs: practice_context). A change is saved only
// with the acceptance of the legal documents it calls for: a requirements preview's token, checked
// and recorded by the legal documents of routes/account.mjs (app.legal).
//
//   GET  /api/accounts/practice-context/   {practice_language, practice_jurisdictions}
//   PUT  /api/accounts/practice-context/   {practice_language, practice_jurisdictions,
//                                           accepted_legal_terms, legal_acceptance_token,
//                                           legal_locale_selections: [{block_id, locale}]}
//        400 "validation_error" with errors for practice_language, practice_jurisdictions,
//        legal_acceptance_token, legal_locale_selections or accepted_legal_terms; nothing is kept then.
import crypto from "node:crypto";

const PRACTICE_LANGUAGES = ["fr", "en"];

function reply(status, json) {
  return { status, json, headers: { "x-request-id": crypto.randomUUID(), "access-control-expose-headers": "X-Request-Id" } };
}

const validation = (errors) => reply(400, { code: "validation_error", message: "Invalid input.", errors });

export function register(app) {
  const users = app.users;

  function signedIn(req) {
    const user = users.userOfRequest(req);
    if (!user) return { refusal: reply(401, { code: "not_authenticated", message: "Authentication credentials were not provided." }) };
    const gate = users.gateOf?.(user, "account");
    if (gate) return { refusal: reply(403, { code: gate, message: "The account is not ready for this." }) };
    return { user };
  }

  const contextOf = (user) => ({
    practice_language: user.practice_context?.practice_language ?? "fr",
    practice_jurisdictions: (user.practice_context?.practice_jurisdictions ?? []).map((p) => ({
      country_code: p.country_code,
      subdivision_codes: [...(p.subdivision_codes ?? [])],
    })),
  });

  app.route("GET", "/api/accounts/practice-context/", (req) => {
    const { user, refusal } = signedIn(req);
    if (refusal) return refusal;
    return reply(200, contextOf(user));
  });

  app.route("PUT", "/api/accounts/practice-context/", (req) => {
    const { user, refusal } = signedIn(req);
    if (refusal) return refusal;
    const legal = app.legal;
    if (!legal) return reply(503, { code: "unavailable", message: "The legal documents are not available." });
    const body = req.json && typeof req.json === "object" && !Array.isArray(req.json) ? req.json : {};
    const errors = [];
    if (!PRACTICE_LANGUAGES.includes(body.practice_language)) {
      errors.push({ field: "practice_language", message: "Choose French or English." });
    }
    const placesError = legal.jurisdictionError(body.practice_jurisdictions);
    if (placesError) errors.push({ field: "practice_jurisdictions", message: placesError });
    if (errors.length) return validation(errors);
    const jurisdictions = legal.normalizeJurisdictions(body.practice_jurisdictions);
    const refused = legal.checkAcceptance(user, body, "preview", {
      jurisdictions,
      professions: user.practice_profile?.profession_types ?? [],
    });
    if (refused) return validation(refused);
    legal.recordAcceptance(user, body);
    user.practice_context = { practice_language: body.practice_language, practice_jurisdictions: jurisdictions };
    return reply(200, contextOf(user));
  });
}
