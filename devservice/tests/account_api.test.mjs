// The development service's account set-up and its gates where the journeys do not reach: which
// APIs a new account is held back from, acceptance tokens that expire or go stale, the set-up's
// refusals and its single run, a version bump with a deadline, and postponing the reminder.
//
//   node --test devservice/tests/account_api.test.mjs      (also run by ctest: devservice.AccountApi)
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startService } from "./start-service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let service;
let base;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "devservice-account-"));
  ({ child: service, base } = await startService(dir));
});

after(() => {
  service?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => call("POST", "/__control/web/reset"));

async function call(method, url, body, token) {
  const response = await fetch(`${base}${url}`, {
    method,
    headers: { "content-type": "application/json", ...(token ? { "x-session-token": token } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

async function sessionOf(email, extra = {}) {
  await call("POST", "/__control/web/users", { email, password: "a-long-password", ...extra });
  return (await call("POST", "/__control/web/sessions", { email })).body.token;
}

const SETUP = {
  first_name: " Ana ",
  last_name: "Silva",
  practice_language: "fr",
  practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["QC"] }],
  profession_types: ["psychologue"],
  primary_profession_type: "",
  facet_selections: [{ type: "courant", slug: "tcc", custom_text: "" }],
};

async function previewFor(token, setup = SETUP) {
  const preview = await call(
    "POST",
    "/api/legal/requirements/preview/",
    { practice_jurisdictions: setup.practice_jurisdictions, profession_codes: setup.profession_types, requested_legal_locales: [] },
    token,
  );
  assert.equal(preview.status, 200);
  return preview.body;
}

const acceptance = (preview) => ({
  accepted_legal_terms: true,
  legal_acceptance_token: preview.acceptance_token,
  legal_locale_selections: preview.blocks.map((b) => ({ block_id: b.block_id, locale: b.selected_legal_locale })),
});

test("a new account is held back from everything but what its set-up needs, then set up once", async () => {
  const token = await sessionOf("new@sarvo.test", { profile_setup_required: true });
  for (const [method, url] of [
    ["GET", "/api/notices/"],
    ["GET", "/api/legal/status/"],
    ["POST", "/api/legal/review/"],
    ["GET", "/api/accounts/practice-profile/"],
    ["GET", "/api/accounts/practice-context/"],
    ["GET", "/api/patients/"],
    ["GET", "/api/v3/sessions/dashboard-summary/"],
  ]) {
    const r = await call(method, url, method === "GET" ? undefined : {}, token);
    assert.deepEqual([url, r.status, r.body.code], [url, 403, "profile_setup_required"]);
  }
  for (const url of ["/api/accounts/me/", "/api/accounts/access/", "/api/accounts/professions/", "/api/legal/jurisdictions/"]) {
    assert.equal((await call("GET", url, undefined, token)).status, 200, url);
  }
  const preview = await previewFor(token);
  assert.deepEqual(preview.blocks.map((b) => b.block_id), ["common", "jurisdiction:CA"]);
  assert.ok(preview.blocks.every((b) => b.documents.every((d) => d.change.kind === "first_acceptance")));

  // Refusals name their fields and keep nothing.
  const refused = await call(
    "POST",
    "/api/accounts/profile-setup/",
    { ...SETUP, last_name: " ", profession_types: ["psychologue", "therapeute"], facet_selections: [{ type: "courant", slug: "autre", custom_text: " " }], ...acceptance(preview) },
    token,
  );
  assert.equal(refused.status, 400);
  assert.deepEqual([...new Set(refused.body.errors.map((e) => e.field))], ["last_name", "primary_profession_type", "facet_selections"]);
  const notAccepted = await call("POST", "/api/accounts/profile-setup/", { ...SETUP, ...acceptance(preview), accepted_legal_terms: false }, token);
  assert.deepEqual(notAccepted.body.errors.map((e) => e.field), ["accepted_legal_terms"]);
  // A preview of other answers does not do for these.
  const other = await previewFor(token, { ...SETUP, practice_jurisdictions: [{ country_code: "FR", subdivision_codes: [] }] });
  const mismatch = await call("POST", "/api/accounts/profile-setup/", { ...SETUP, ...acceptance(other) }, token);
  assert.deepEqual(mismatch.body.errors.map((e) => e.field), ["legal_acceptance_token"]);

  const done = await call("POST", "/api/accounts/profile-setup/", { ...SETUP, ...acceptance(preview) }, token);
  assert.equal(done.status, 201);
  assert.equal(done.body.primary_profession_type, "");
  assert.equal((await call("GET", "/api/patients/", undefined, token)).status, 200);
  const profile = await call("GET", "/api/accounts/practice-profile/", undefined, token);
  assert.deepEqual(profile.body, { profession_types: ["psychologue"], primary_profession_type: "", facet_selections: SETUP.facet_selections });
  const again = await call("POST", "/api/accounts/profile-setup/", { ...SETUP, ...acceptance(preview) }, token);
  assert.deepEqual([again.status, again.body.code], [409, "conflict"]);
  const status = await call("GET", "/api/legal/status/", undefined, token);
  assert.equal(status.body.is_up_to_date, true);
});

test("acceptance tokens expire, go stale with a new version, and serve one acceptance", async () => {
  const token = await sessionOf("practitioner@sarvo.test");
  await call("POST", "/__control/account/legal/bump", { code: "terms" });
  assert.deepEqual((await call("GET", "/api/patients/", undefined, token)).body.code, "legal_acceptance_required");
  const first = (await call("POST", "/api/legal/review/", {}, token)).body;
  assert.equal(first.requires_action, true);
  assert.deepEqual(
    first.blocks[0].documents.map((d) => [d.code, d.change.kind, d.change.previous_version]),
    [
      ["terms", "updated", "1"],
      ["data_processing", "unchanged", "1"],
    ],
  );
  await call("POST", "/__control/account/legal/tokens/expire");
  const expired = await call("POST", "/api/legal/review/accept/", acceptance(first), token);
  assert.deepEqual([expired.status, expired.body.errors[0].field], [400, "legal_acceptance_token"]);

  const second = (await call("POST", "/api/legal/review/", {}, token)).body;
  await call("POST", "/__control/account/legal/bump", { code: "data_processing" });
  const stale = await call("POST", "/api/legal/review/accept/", acceptance(second), token);
  assert.equal(stale.body.errors[0].field, "legal_acceptance_token");

  const third = (await call("POST", "/api/legal/review/", { requested_legal_locales: [{ block_id: "common", locale: "fr" }] }, token)).body;
  assert.equal(third.blocks[0].selected_legal_locale, "fr");
  assert.equal(third.blocks[0].documents[0].name, "Conditions générales d'utilisation");
  const wrongLocale = await call("POST", "/api/legal/review/accept/", { ...acceptance(third), legal_locale_selections: [{ block_id: "common", locale: "de" }] }, token);
  assert.equal(wrongLocale.body.errors[0].field, "legal_locale_selections");
  const accepted = await call("POST", "/api/legal/review/accept/", acceptance(third), token);
  assert.deepEqual([accepted.status, accepted.body.is_up_to_date], [200, true]);
  assert.equal((await call("POST", "/api/legal/review/accept/", acceptance(third), token)).status, 400);
  assert.equal((await call("GET", "/api/patients/", undefined, token)).status, 200);
  const review = (await call("POST", "/api/legal/review/", {}, token)).body;
  assert.deepEqual([review.is_up_to_date, review.blocks], [true, []]);
});

test("a version with a deadline is upcoming: not a gate, a pending acceptance with its deadline", async () => {
  const token = await sessionOf("practitioner@sarvo.test");
  await call("POST", "/__control/account/legal/bump", { code: "terms", requires_action: false, deadline_at: "2031-03-01T00:00:00Z" });
  const status = (await call("GET", "/api/legal/status/", undefined, token)).body;
  assert.deepEqual(
    [status.is_up_to_date, status.requires_action, status.has_pending_acceptances, status.acceptance_deadline_at],
    [false, false, true, "2031-03-01T00:00:00Z"],
  );
  assert.equal(status.blocks[0].documents.find((d) => d.code === "terms").status, "upcoming");
  assert.equal((await call("GET", "/api/patients/", undefined, token)).status, 200);
});

test("the two-factor reminder is postponed for its account only", async () => {
  const token = await sessionOf("practitioner@sarvo.test");
  const other = await sessionOf("other@sarvo.test");
  const notices = (await call("GET", "/api/notices/", undefined, token)).body;
  assert.deepEqual(notices, { alerts: [{ id: "mfa-setup-recommended", alert_type: "mfa_setup_recommended" }], notifications: [], total_active_count: 1 });
  assert.equal((await call("POST", "/api/notices/alerts/unknown/snooze/", undefined, token)).status, 404);
  assert.equal((await call("POST", `/api/notices/alerts/${notices.alerts[0].id}/snooze/`, undefined, token)).status, 204);
  assert.deepEqual((await call("GET", "/api/notices/", undefined, token)).body.alerts, []);
  assert.equal((await call("GET", "/api/notices/", undefined, other)).body.alerts.length, 1);
});

test("the practice context: refused changes keep the stored one, a preview counts only for the practice it was made for", async () => {
  const token = await sessionOf("context@sarvo.test");
  const stored = (await call("GET", "/api/accounts/practice-context/", undefined, token)).body;
  const canada = [{ country_code: "CA", subdivision_codes: ["QC"] }];
  const preview = await previewFor(token, { ...SETUP, practice_jurisdictions: canada });
  const refusals = [
    [{ practice_language: "de", practice_jurisdictions: canada }, "practice_language"],
    [{ practice_language: "fr", practice_jurisdictions: [{ country_code: "CA", subdivision_codes: [] }] }, "practice_jurisdictions"],
    [{ practice_language: "fr", practice_jurisdictions: [...canada, ...canada] }, "practice_jurisdictions"],
    // The preview was made for Québec, not for Ontario.
    [{ practice_language: "fr", practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["ON"] }] }, "legal_acceptance_token"],
  ];
  for (const [body, field] of refusals) {
    const refused = await call("PUT", "/api/accounts/practice-context/", { ...body, ...acceptance(preview) }, token);
    assert.equal(refused.status, 400, JSON.stringify(body));
    assert.equal(refused.body.code, "validation_error");
    assert.deepEqual(refused.body.errors.map((e) => e.field), [field]);
  }
  assert.deepEqual((await call("GET", "/api/accounts/practice-context/", undefined, token)).body, stored);

  const saved = await call("PUT", "/api/accounts/practice-context/", { practice_language: "en", practice_jurisdictions: canada, ...acceptance(preview) }, token);
  assert.equal(saved.status, 200);
  assert.deepEqual(saved.body, { practice_language: "en", practice_jurisdictions: canada });
  // A token is good for one save.
  const again = await call("PUT", "/api/accounts/practice-context/", { practice_language: "fr", practice_jurisdictions: canada, ...acceptance(preview) }, token);
  assert.deepEqual(again.body.errors.map((e) => e.field), ["legal_acceptance_token"]);
  assert.deepEqual((await call("GET", "/api/accounts/practice-context/", undefined, token)).body, saved.body);
});
