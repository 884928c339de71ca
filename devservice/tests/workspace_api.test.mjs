// The development service's clinical workspace, where the interface's journeys do not reach:
// pagination edges, patient bodies and edits, the report status sequence, record exports whose
// files really open, and one user never seeing another's records.
//
//   node --test devservice/tests/workspace_api.test.mjs      (also run by ctest: devservice.WorkspaceApi)
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startService } from "./start-service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let service;
let base;
let dir;
let token;

const has = (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "devservice-workspace-"));
  ({ child: service, base } = await startService(dir));
  token = await signIn("practitioner@sarvo.test", "sarvo-dev-password");
  await call("POST", "/__control/workspace/options", { report_delay_ms: 150, export_delay_ms: 150 });
});

after(() => {
  service?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// One connection per request: a test that spends seconds opening files must not reuse a
// connection that the service closes when it has been idle for its keep-alive time.
function call(method, url, body, headers = {}) {
  const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const request = http.request(
      `${base}${url}`,
      { method, agent: false, headers: { "content-type": "application/json", ...(payload ? { "content-length": payload.length } : {}), ...headers } },
      (response) => {
        const chunks = [];
        response.on("data", (c) => chunks.push(c));
        response.on("error", reject);
        response.on("end", () => {
          const bytes = Buffer.concat(chunks);
          const json = (response.headers["content-type"] || "").includes("json") && bytes.length ? JSON.parse(bytes) : null;
          resolve({ status: response.statusCode, body: json, bytes, headers: new Headers(Object.entries(response.headers).map(([k, v]) => [k, String(v)])) });
        });
      },
    );
    request.on("error", reject);
    request.end(payload ?? undefined);
  });
}

async function signIn(email, password) {
  const r = await call("POST", "/_allauth/app/v1/auth/login", { email, password });
  assert.equal(r.status, 200);
  return r.body.meta.session_token;
}

const as = (who) => (method, url, body, headers = {}) => call(method, url, body, { "x-session-token": who, ...headers });
const api = (method, url, body, headers) => as(token)(method, url, body, headers);

async function until(read, done, what) {
  for (let i = 0; i < 500; i++) {
    const value = await read();
    if (done(value)) return value;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`gave up waiting for ${what}`);
}

async function patient(first = "Élodie", last = "Dupré", extra = {}) {
  const r = await api("POST", "/api/patients/", { first_name: first, last_name: last, ...extra });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  return r.body;
}

async function session(patientUuid, notes) {
  const r = await api("POST", "/api/v3/sessions/", { patient_uuid: patientUuid });
  assert.equal(r.status, 201);
  if (notes !== undefined) assert.equal((await api("PATCH", `/api/v3/sessions/${r.body.uuid}/notes/`, { content: notes })).status, 200);
  return r.body;
}

test("lists page as the interface reads them, and refuse pages that do not exist", async () => {
  const other = await signIn(...(await newUser("pager")));
  const call2 = as(other);
  const empty = await call2("GET", "/api/patients/?page_size=12");
  assert.deepEqual([empty.status, empty.body.count, empty.body.results, empty.body.next], [200, 0, [], null]);
  for (let i = 0; i < 13; i++) {
    assert.equal((await call2("POST", "/api/patients/", { first_name: `P${String(i).padStart(2, "0")}`, last_name: "Martin" })).status, 201);
  }
  for (const { query, status, results, next } of [
    { query: "page_size=12", status: 200, results: 12, next: true },
    { query: "page=1&page_size=12", status: 200, results: 12, next: true },
    { query: "page=2&page_size=12", status: 200, results: 1, next: false },
    { query: "page=3&page_size=12", status: 404 },
    { query: "page=0&page_size=12", status: 404 },
    { query: "page=abc", status: 404 },
    { query: "page=1.5", status: 404 },
    { query: "page_size=0", status: 400 },
    { query: "page_size=-3", status: 400 },
    { query: "page=1&page_size=13", status: 200, results: 13, next: false },
    { query: "page_size=6&page=3", status: 200, results: 1, next: false },
    { query: "search=%20%20mart%20&page_size=6", status: 200, results: 6, next: true },
    { query: "search=nobody", status: 200, results: 0, next: false },
  ]) {
    const r = await call2("GET", `/api/patients/?${query}`);
    assert.equal(r.status, status, query);
    if (status !== 200) {
      assert.equal(typeof r.body.code, "string", query);
      continue;
    }
    assert.equal(r.body.results.length, results, query);
    assert.equal(r.body.next !== null, next, query);
    if (next) assert.equal(new URL(r.body.next).searchParams.get("page"), String(Number(new URLSearchParams(query).get("page") || 1) + 1));
  }
  const first = (await call2("GET", "/api/patients/?page_size=12")).body.results;
  assert.deepEqual(Object.keys(first[0]).sort(), ["date_of_birth", "first_name", "is_demo", "last_name", "last_session_at", "uuid"]);
  // Searching ignores letter case and accents.
  await call2("POST", "/api/patients/", { first_name: "Inès", last_name: "Lefèvre" });
  for (const q of ["lefevre", "INES", "inès lef", "Lefèvre Inès"]) {
    const r = await call2("GET", `/api/patients/?search=${encodeURIComponent(q)}`);
    assert.deepEqual(r.body.results.map((p) => p.last_name), ["Lefèvre"], q);
  }

  // Sessions: newest first, filtered by patient, pages of 10 with `next`.
  const p = first[0];
  const made = [];
  for (let i = 0; i < 11; i++) made.push((await call2("POST", "/api/v3/sessions/", { patient_uuid: p.uuid })).body.uuid);
  await call2("POST", "/api/v3/sessions/", { patient_uuid: first[1].uuid });
  const page1 = await call2("GET", `/api/v3/sessions/?patient=${p.uuid}&page=1&page_size=10`);
  const page2 = await call2("GET", `/api/v3/sessions/?patient=${p.uuid}&page=2&page_size=10`);
  assert.equal(page1.body.count, 11);
  assert.deepEqual([...page1.body.results, ...page2.body.results].map((s) => s.uuid), made.reverse());
  assert.equal(page2.body.next, null);
  assert.deepEqual(Object.keys(page1.body.results[0].patient).sort(), ["first_name", "last_name", "uuid"]);
  assert.equal((await call2("GET", "/api/v3/sessions/?page_size=25")).body.count, 12);
  assert.equal((await call2("GET", "/api/v3/sessions/?patient=not-a-uuid")).status, 400);
  const listed = (await call2("GET", "/api/patients/?page_size=12")).body.results.find((x) => x.uuid === p.uuid);
  assert.ok(listed.last_session_at, "a patient with sessions shows its latest");

  const summary = await call2("GET", "/api/v3/sessions/dashboard-summary/");
  assert.deepEqual(summary.body, {
    patient_count: 14,
    sessions_total_count: 12,
    capture_duration_total_ms: 0,
    sessions_this_week_count: 12,
    capture_duration_this_week_ms: 0,
  });
});

let userCount = 0;
async function newUser(tag) {
  const email = `${tag}-${++userCount}@sarvo.test`;
  assert.equal((await call("POST", "/__control/web/users", { email, password: "a-long-password" })).status, 200);
  return [email, "a-long-password"];
}

test("patient bodies: optional fields left out, blank or null are stored as null; bad fields are named", async () => {
  const made = await patient("  Hugo ", " Moreau ", { email: "", sex: "U", city: "   ", phone_number: null });
  assert.deepEqual(
    [made.first_name, made.last_name, made.email, made.sex, made.city, made.phone_number, made.date_of_birth],
    ["Hugo", "Moreau", null, null, null, null, null],
  );
  const full = { first_name: "Hugo", last_name: "Moreau", date_of_birth: "1990-02-28", sex: "M", email: "hugo@example.org", phone_number: "+33 6 12 34 56 78", city: "Lyon", address: "1 rue X", misc: "Left-handed" };
  const edited = await api("PATCH", `/api/patients/${made.uuid}/info/`, full);
  assert.equal(edited.status, 200);
  assert.equal(edited.body.email, "hugo@example.org");
  // The edit form sends only the non-empty optional fields: clearing the e-mail leaves it out.
  const { email, ...withoutEmail } = full;
  const cleared = await api("PATCH", `/api/patients/${made.uuid}/info/`, withoutEmail);
  assert.equal(cleared.body.email, null);
  assert.equal(cleared.body.city, "Lyon");
  assert.deepEqual((await api("GET", `/api/patients/${made.uuid}/`)).body.email, null);

  const tomorrow = new Date(Date.now() + 2 * 86_400_000).toISOString().slice(0, 10);
  for (const { body, fields } of [
    { body: { first_name: "", last_name: "X" }, fields: ["first_name"] },
    { body: { first_name: "A" }, fields: ["last_name"] },
    { body: { first_name: "A".repeat(151), last_name: "B" }, fields: ["first_name"] },
    { body: { first_name: "A", last_name: "B", date_of_birth: "2023-02-29" }, fields: ["date_of_birth"] },
    { body: { first_name: "A", last_name: "B", date_of_birth: tomorrow }, fields: ["date_of_birth"] },
    { body: { first_name: "A", last_name: "B", sex: "X" }, fields: ["sex"] },
    { body: { first_name: "A", last_name: "B", email: "no-at-sign" }, fields: ["email"] },
    { body: { first_name: "A", last_name: "B", phone_number: "call me" }, fields: ["phone_number"] },
    { body: { first_name: "A", last_name: "B", city: 12 }, fields: ["city"] },
  ]) {
    const r = await api("POST", "/api/patients/", body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.body.code, "validation_error");
    assert.deepEqual(r.body.errors.map((e) => e.field), fields, JSON.stringify(body));
    // A refused edit changes nothing.
    assert.equal((await api("PATCH", `/api/patients/${made.uuid}/info/`, body)).status, 400);
  }
  assert.equal((await api("GET", `/api/patients/${made.uuid}/`)).body.city, "Lyon");
  assert.equal((await api("PATCH", `/api/patients/${made.uuid}/manual-notes/`, { manual_notes: "**Allergy**: none" })).status, 200);
  assert.equal((await api("GET", `/api/patients/${made.uuid}/`)).body.manual_notes, "**Allergy**: none");
});

test("a report moves none → processing → ready from the notes, and the patient file follows", async () => {
  const p = await patient("Louis", "Garnier");
  const s = await session(p.uuid);
  const url = `/api/v3/sessions/${s.uuid}`;
  assert.deepEqual([s.report_status, s.can_generate_report, s.report], ["none", false, null]);
  assert.equal((await api("POST", `${url}/generate-report/`)).status, 400, "nothing to work from");
  await api("PATCH", `${url}/notes/`, { content: "Slept better this week. Anxiety at work remains.\n- Try the breathing exercise" });
  const before = (await api("GET", `${url}/`)).body;
  assert.deepEqual([before.report_status, before.can_generate_report, before.report_inputs_changed], ["none", true, false]);

  const started = await api("POST", `${url}/generate-report/`);
  assert.equal(started.status, 200);
  assert.equal(started.body.report_status, "processing");
  assert.equal(started.body.can_generate_report, false);
  const seen = new Set();
  const ready = await until(
    async () => (await api("GET", `${url}/`)).body,
    (x) => (seen.add(x.report_status), x.report_status === "ready"),
    "the report",
  );
  assert.deepEqual([...seen].filter((x) => x !== "ready" && x !== "processing"), [], "nothing but processing before ready");
  assert.match(ready.report.concise_summary, /Slept better/);
  assert.match(ready.report.next_session_topics, /breathing/);
  assert.deepEqual(
    [ready.report.concise_summary_is_custom, ready.report.detailed_summary_is_custom, ready.report.next_session_topics_is_custom, ready.can_generate_report, ready.report_inputs_changed],
    [false, false, false, false, false],
  );
  assert.equal((await api("POST", `${url}/generate-report/`)).status, 409, "up to date");
  const file = await until(async () => (await api("GET", `/api/patients/${p.uuid}/`)).body, (x) => x.record_update_status === "up_to_date", "the file");
  assert.match(file.summary.current_situation, /Slept better/);
  assert.match((await api("GET", `/api/patients/${p.uuid}/context/`)).body.content, /Anxiety/);

  // One field at a time; the reply is the whole report.
  for (const body of [{}, { concise_summary: "a", detailed_summary: "b" }, { title: "x" }, { concise_summary: 3 }]) {
    assert.equal((await api("PATCH", `${url}/report/`, body)).status, 400, JSON.stringify(body));
  }
  const edited = await api("PATCH", `${url}/report/`, { detailed_summary: "Rewritten." });
  assert.equal(edited.body.detailed_summary, "Rewritten.");
  assert.equal(edited.body.detailed_summary_is_custom, true);
  assert.equal(edited.body.concise_summary_is_custom, false);
  assert.match(edited.body.concise_summary, /Slept better/);

  // Changed notes make the report regenerable; a failing generator ends in "failed".
  await api("PATCH", `${url}/notes/`, { content: "New notes." });
  const changed = (await api("GET", `${url}/`)).body;
  assert.deepEqual([changed.report_inputs_changed, changed.can_generate_report], [true, true]);
  await call("POST", "/__control/workspace/options", { report_mode: "fail" });
  try {
    assert.equal((await api("POST", `${url}/generate-report/`)).body.report_status, "processing");
    const failed = await until(async () => (await api("GET", `${url}/`)).body, (x) => x.report_status === "failed", "the failure");
    assert.equal(failed.can_generate_report, true, "a failed generation can be retried");
  } finally {
    await call("POST", "/__control/workspace/options", { report_mode: "normal" });
  }
  await call("POST", "/__control/workspace/options", { report_mode: "instant" });
  try {
    const instant = await api("POST", `${url}/generate-report/`);
    assert.equal(instant.body.report_status, "ready");
    assert.equal(instant.body.report.concise_summary, "New notes.");
  } finally {
    await call("POST", "/__control/workspace/options", { report_mode: "normal" });
  }
});

test("a report waits for an open capture, and a session with one cannot be deleted", async () => {
  const p = await patient("Chloé", "Faure");
  const s = await session(p.uuid, "Notes.");
  const url = `/api/v3/sessions/${s.uuid}`;
  const rec = "0f0e0d0c-0b0a-4909-8807-060504030201";
  assert.equal((await api("POST", `${url}/recordings/`, { recording_uuid: rec, client_instance_id: "c1" })).status, 201);
  const withCapture = (await api("GET", `${url}/`)).body;
  assert.deepEqual(withCapture.recordings.map((r) => [r.uuid, r.status]), [[rec, "recording"]]);
  assert.equal((await api("POST", `${url}/generate-report/`)).body.report_status, "awaiting_transcription");
  assert.equal((await api("DELETE", `${url}/`)).body.code, "conflict");
  assert.equal((await api("GET", `${url}/`)).body.report_status, "awaiting_transcription", "still waiting while the capture runs");
  await call("POST", `/__control/v3/recordings/${rec}/status`, { status: "stopped" });
  const order = ["awaiting_transcription", "processing", "ready"];
  const seen = [];
  await until(
    async () => (await api("GET", `${url}/`)).body.report_status,
    (x) => (seen.push(x), x === "ready"),
    "the report after the capture",
  );
  assert.deepEqual([...seen].sort((a, b) => order.indexOf(a) - order.indexOf(b)), seen, `moves forward only: ${seen}`);
  assert.equal((await api("DELETE", `${url}/`)).status, 204);
  assert.equal((await api("GET", `${url}/`)).status, 404);

  // A held report is finished through the control hook.
  const held = await session(p.uuid, "Held notes.");
  await call("POST", "/__control/workspace/options", { report_mode: "hold" });
  try {
    await api("POST", `/api/v3/sessions/${held.uuid}/generate-report/`);
    assert.equal((await api("GET", `/api/v3/sessions/${held.uuid}/`)).body.report_status, "processing");
    // While a report of theirs is prepared, the patient's file waits for it and cannot be deleted.
    assert.equal((await api("GET", `/api/patients/${p.uuid}/`)).body.record_update_status, "waiting_for_report");
    assert.equal((await api("DELETE", `/api/patients/${p.uuid}/`)).body.code, "conflict");
    assert.equal((await api("GET", `/api/patients/${p.uuid}/`)).status, 200);
    const done = await call("POST", `/__control/workspace/sessions/${held.uuid}/report`, { complete: true });
    assert.equal(done.body.report_status, "ready");
  } finally {
    await call("POST", "/__control/workspace/options", { report_mode: "normal" });
  }
});

function checkDownload(r, extension) {
  assert.equal(r.status, 200);
  const disposition = r.headers.get("content-disposition");
  const name = /^attachment;\s*filename="([^"]+)"$/i.exec(disposition)?.[1];
  assert.ok(name && name.length <= 100 && /^sarvo-[a-z0-9_-]+\.(pdf|docx)$/.test(name), disposition);
  assert.ok(name.endsWith(`.${extension}`));
  assert.equal(
    r.headers.get("content-type"),
    extension === "pdf" ? "application/pdf" : "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  );
  assert.match(r.headers.get("access-control-expose-headers"), /Content-Disposition/);
  assert.equal(r.headers.get("access-control-allow-origin"), "sarvo://localhost");
  return name;
}

function textOfPdf(file) {
  if (has("pdftoppm")) execFileSync("pdftoppm", ["-r", "30", "-png", file, `${file}-page`], { stdio: "pipe" });
  assert.ok(!has("pdftoppm") || fs.existsSync(`${file}-page-1.png`) || fs.existsSync(`${file}-page-01.png`), "pdftoppm drew the first page");
  return has("pdftotext") ? execFileSync("pdftotext", [file, "-"]).toString("utf8") : null;
}

function textOfDocx(file) {
  execFileSync("unzip", ["-tq", file]);
  // unzip reads member names as patterns: brackets are escaped.
  const xml = (part) => execFileSync("unzip", ["-p", file, part.replace(/[[\]]/g, "\\$&")]).toString("utf8");
  for (const part of ["[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml", "word/_rels/document.xml.rels", "docProps/core.xml"]) {
    if (has("xmllint")) execFileSync("xmllint", ["--noout", "-"], { input: xml(part) });
  }
  if (has("libreoffice")) {
    execFileSync("libreoffice", ["--headless", "--convert-to", "pdf", "--outdir", path.dirname(file), file], { stdio: "pipe", timeout: 120_000 });
    assert.ok(fs.existsSync(file.replace(/\.docx$/, ".pdf")));
  }
  return xml("word/document.xml").replace(/<[^>]+>/g, " ");
}

test("record exports: jobs are prepared, then download as PDF or DOCX files that open", async () => {
  const p = await patient("Élodie", "Dupré", { date_of_birth: "1990-02-28", email: "elodie@example.org" });
  await api("PATCH", `/api/patients/${p.uuid}/manual-notes/`, { manual_notes: "Prefers mornings (not Mondays) \\ “quotes” — dash" });
  const s1 = await session(p.uuid, "First session: grief after the move.");
  const s2 = await session(p.uuid, "Second session: sleep is better.");
  await api("PATCH", `/api/v3/sessions/${s2.uuid}/title/`, { title: "Séance « sommeil »" });
  const cases = [
    { file_format: "pdf", session_uuid: s1.uuid, session_scope: "none", language: "en", expect: ["grief after the move"], absent: ["sleep is better"] },
    { file_format: "docx", session_uuid: s1.uuid, session_scope: "none", language: "fr", expect: ["grief after the move", "Notes de session"], absent: [] },
    { file_format: "pdf", patient_uuid: p.uuid, session_scope: "none", language: "fr", expect: ["Dupré", "Prefers mornings", "28 février 1990"], absent: ["grief"] },
    { file_format: "pdf", patient_uuid: p.uuid, session_scope: "all", language: "en", expect: ["grief after the move", "sleep is better", "Séance « sommeil »"], absent: [] },
    { file_format: "docx", patient_uuid: p.uuid, session_scope: "selected", session_uuids: [s2.uuid], language: "en", expect: ["sleep is better", "elodie@example.org"], absent: ["grief"] },
  ];
  for (const { expect, absent, ...body } of cases) {
    const label = `${body.file_format} ${body.session_uuid ? "session" : body.session_scope}`;
    const job = await api("POST", "/api/record-exports/", { session_uuids: [], timezone_name: "Europe/Paris", ...body });
    assert.equal(job.status, 201, label);
    assert.deepEqual([job.body.status, job.body.error_code], ["pending", null]);
    await until(async () => (await api("GET", `/api/record-exports/${job.body.uuid}/`)).body, (x) => x.status === "ready", label);
    const r = await api("GET", `/api/record-exports/${job.body.uuid}/download/`, undefined, { origin: "sarvo://localhost" });
    const name = checkDownload(r, body.file_format);
    const file = path.join(dir, name);
    fs.writeFileSync(file, r.bytes);
    const text = body.file_format === "pdf" ? textOfPdf(file) : textOfDocx(file);
    if (body.file_format === "pdf") assert.equal(r.bytes.subarray(0, 5).toString(), "%PDF-");
    if (text !== null) {
      const flat = text.replace(/\s+/g, " ");
      for (const e of expect) assert.ok(flat.includes(e), `${label}: "${e}" in the document`);
      for (const a of absent) assert.ok(!flat.includes(a), `${label}: "${a}" not in the document`);
    }
    fs.rmSync(file);
  }

  for (const body of [
    { file_format: "odt", session_uuid: s1.uuid },
    { file_format: "pdf" },
    { file_format: "pdf", session_uuid: s1.uuid, patient_uuid: p.uuid },
    { file_format: "pdf", session_uuid: s1.uuid, session_scope: "all" },
    { file_format: "pdf", patient_uuid: p.uuid, session_scope: "selected", session_uuids: [] },
    { file_format: "pdf", patient_uuid: p.uuid, session_scope: "selected", session_uuids: ["00000000-0000-4000-8000-000000000000"] },
    { file_format: "pdf", patient_uuid: p.uuid, session_scope: "none", timezone_name: "Mars/Olympus" },
    { file_format: "pdf", patient_uuid: p.uuid, session_scope: "none", language: "de" },
  ]) {
    const r = await api("POST", "/api/record-exports/", { session_scope: "none", session_uuids: [], language: "en", timezone_name: "UTC", ...body });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.body.code, "validation_error");
  }

  // Not downloadable before it is ready; a held job is finished through the control hook.
  await call("POST", "/__control/workspace/options", { export_mode: "hold" });
  try {
    const held = (await api("POST", "/api/record-exports/", { file_format: "docx", session_uuid: s2.uuid, session_scope: "none", session_uuids: [], language: "en", timezone_name: "UTC" })).body;
    assert.equal((await api("GET", `/api/record-exports/${held.uuid}/`)).body.status, "pending");
    assert.equal((await api("GET", `/api/record-exports/${held.uuid}/download/`)).body.code, "export_not_ready");
    await call("POST", `/__control/workspace/exports/${held.uuid}`, { status: "ready" });
    checkDownload(await api("GET", `/api/record-exports/${held.uuid}/download/`, undefined, { origin: "sarvo://localhost" }), "docx");
  } finally {
    await call("POST", "/__control/workspace/options", { export_mode: "normal" });
  }

  // Too large, gone after its hour, and never another user's.
  await call("POST", "/__control/workspace/options", { export_mode: "too_large" });
  let job;
  try {
    job = (await api("POST", "/api/record-exports/", { file_format: "pdf", patient_uuid: p.uuid, session_scope: "all", session_uuids: [], language: "en", timezone_name: "UTC" })).body;
    const failed = await until(async () => (await api("GET", `/api/record-exports/${job.uuid}/`)).body, (x) => x.status === "failed", "the failure");
    assert.equal(failed.error_code, "document_too_large");
  } finally {
    await call("POST", "/__control/workspace/options", { export_mode: "normal" });
  }
  const stranger = as(await signIn(...(await newUser("stranger"))));
  assert.equal((await stranger("GET", `/api/record-exports/${job.uuid}/`)).status, 404);
  assert.equal((await stranger("GET", `/api/patients/${p.uuid}/`)).status, 404);
  assert.equal((await stranger("GET", `/api/v3/sessions/${s1.uuid}/`)).status, 404);
  assert.equal((await stranger("POST", "/api/v3/sessions/", { patient_uuid: p.uuid })).status, 400);
  await call("POST", `/__control/workspace/exports/${job.uuid}`, { expire: true });
  assert.equal((await api("GET", `/api/record-exports/${job.uuid}/`)).status, 404);
  assert.equal((await call("GET", `/api/patients/${p.uuid}/`)).status, 401, "no session, no records");
});

test("a session's captures belong to its user: another user gets 404, and the session lists what the capture panel reads", async () => {
  const p = await patient("Inès", "Morel");
  const s = await session(p.uuid);
  const rec = "1a2b3c4d-0000-4000-8000-00000000c0de";
  const other = as(await signIn(...(await newUser("capture"))));
  // Another user can neither declare in this session nor touch its recording.
  assert.equal((await other("POST", `/api/v3/sessions/${s.uuid}/recordings/`, { recording_uuid: rec, client_instance_id: "c" })).status, 404);
  assert.equal((await api("POST", `/api/v3/sessions/${s.uuid}/recordings/`, { recording_uuid: rec, client_instance_id: "c" })).status, 201);
  for (const action of ["heartbeat/", "cancel/", "incidents/"]) {
    assert.equal((await other("POST", `/api/v3/recordings/${rec}/${action}`, { client_instance_id: "c" })).status, 404, action);
  }
  // Incidents are kept with their time; a bad time or detail is refused.
  const incident = { source: "tauri", code: "tauri_capture_lost", occurred_at: "2026-12-16T07:00:00.000Z", details: { reason: "CaptureLost" } };
  assert.equal((await api("POST", `/api/v3/recordings/${rec}/incidents/`, incident)).status, 201);
  assert.equal((await api("POST", `/api/v3/recordings/${rec}/incidents/`, { ...incident, occurred_at: "yesterday" })).status, 400);
  assert.equal((await api("POST", `/api/v3/recordings/${rec}/incidents/`, { ...incident, details: { n: 1 } })).status, 400);
  const state = (await call("GET", `/__control/v3/recordings/${rec}`)).body;
  assert.deepEqual(state.incidents.map((i) => [i.code, i.occurred_at, i.details]), [["tauri_capture_lost", incident.occurred_at, incident.details]]);
  // One second of silence, declared, uploaded, confirmed: finalized without usable signal.
  const pcm = Buffer.alloc(32000);
  const checksum = (await import("node:crypto")).createHash("sha256").update(pcm).digest("hex");
  const body = { client_instance_id: "c", segment_index: 0, byte_size: pcm.length, checksum_sha256: checksum };
  const slot = (await api("POST", `/api/v3/recordings/${rec}/segments/upload-url/`, body)).body;
  await new Promise((resolve, reject) => {
    const u = new URL(slot.upload_url);
    const r = http.request(u, { method: "PUT", agent: false, headers: { ...slot.headers, "content-length": pcm.length } }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`upload ${res.statusCode}`))));
    });
    r.on("error", reject);
    r.end(pcm);
  });
  assert.equal((await api("POST", `/api/v3/recordings/${rec}/segments/complete/`, body)).status, 200);
  assert.equal((await api("POST", `/api/v3/recordings/${rec}/stop/`, { client_instance_id: "c", segment_count: 1 })).status, 200);
  const listed = (await api("GET", `/api/v3/sessions/${s.uuid}/`)).body.recordings;
  assert.equal(listed.length, 1);
  assert.deepEqual(
    { ...listed[0], started_at: typeof listed[0].started_at, capture_closed_at: typeof listed[0].capture_closed_at, ended_at: typeof listed[0].ended_at },
    {
      uuid: rec,
      status: "finalized",
      audio_completeness: "complete",
      diagnostic_status: "warning",
      diagnostic_codes: ["backend_audio_no_usable_signal"],
      started_at: "string",
      capture_closed_at: "string",
      ended_at: "string",
      available_audio_duration_ms: 1000,
    },
  );
  const audio = await call("GET", `/__control/v3/recordings/${rec}/segments/0/audio`);
  assert.equal(audio.status, 200);
  assert.ok(audio.bytes.equals(pcm));
});

// One segment's upload and confirmation as the desktop client makes them; the status of the confirmation.
async function deliverSegment(rec, index, pcm) {
  const checksum = (await import("node:crypto")).createHash("sha256").update(pcm).digest("hex");
  const body = { client_instance_id: "c", segment_index: index, byte_size: pcm.length, checksum_sha256: checksum };
  const slot = await api("POST", `/api/v3/recordings/${rec}/segments/upload-url/`, body);
  if (slot.status !== 200) return slot.status;
  await new Promise((resolve, reject) => {
    const r = http.request(new URL(slot.body.upload_url), { method: "PUT", agent: false, headers: { ...slot.body.headers, "content-length": pcm.length } }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`upload ${res.statusCode}`))));
    });
    r.on("error", reject);
    r.end(pcm);
  });
  return (await api("POST", `/api/v3/recordings/${rec}/segments/complete/`, body)).status;
}

test("a capture that lost segments finishes with what was written and shows as partial", async () => {
  const p = await patient("Lina", "Roux");
  const s = await session(p.uuid);
  const tone = Buffer.alloc(3200);
  for (let i = 0; i < 1600; i++) tone.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), i * 2);
  const loss = (segments) => ({ source: "tauri", code: "tauri_capture_data_loss", details: { lost_buffer_count: "0", lost_segment_count: String(segments) } });
  const status = async (rec) => (await call("GET", `/__control/v3/recordings/${rec}`)).body;
  const listed = async (rec) => (await api("GET", `/api/v3/sessions/${s.uuid}/`)).body.recordings.find((r) => r.uuid === rec);

  // Segments 1 and 2 of five never reached the disk: 0, 3 and 4 were written. The stop declares
  // the three written segments; the loss report says two were lost, before or after the stop.
  for (const order of ["loss first", "stop first"]) {
    const rec = `4c05e000-0000-4000-8000-00000000000${order === "loss first" ? 1 : 2}`;
    assert.equal((await api("POST", `/api/v3/sessions/${s.uuid}/recordings/`, { recording_uuid: rec, client_instance_id: "c" })).status, 201);
    for (const index of [0, 3, 4]) assert.equal(await deliverSegment(rec, index, tone), 200, `${order}: segment ${index}`);
    if (order === "loss first") assert.equal((await api("POST", `/api/v3/recordings/${rec}/incidents/`, loss(2))).status, 201);
    assert.equal((await api("POST", `/api/v3/recordings/${rec}/stop/`, { client_instance_id: "c", segment_count: 3 })).status, 200);
    if (order === "stop first") {
      assert.equal((await status(rec)).audio_segments_closed_at, null, "without the loss report the gaps are awaited");
      assert.equal((await listed(rec)).status, "stopping");
      assert.equal((await api("POST", `/api/v3/recordings/${rec}/incidents/`, loss(2))).status, 201);
    }
    const done = await status(rec);
    assert.equal(done.status, "stopped", order);
    assert.notEqual(done.audio_segments_closed_at, null, order);
    assert.deepEqual(done.confirmed_segment_indexes, [0, 3, 4]);
    assert.equal(done.stop_declarations, 1);
    const row = await listed(rec);
    assert.equal(row.status, "finalized");
    assert.equal(row.audio_completeness, "partial", "the panel says the capture is partial");
    assert.equal(row.available_audio_duration_ms, 300);
    // Closed: nothing more comes in, and the same stop is refused as closed.
    assert.equal(await deliverSegment(rec, 5, tone), 409);
    assert.equal((await api("POST", `/api/v3/recordings/${rec}/stop/`, { client_instance_id: "c", segment_count: 3 })).body.code, "recording_segments_closed");
  }

  // Without any loss the count still bounds the indexes and every index below it is awaited.
  const whole = "4c05e000-0000-4000-8000-000000000003";
  assert.equal((await api("POST", `/api/v3/sessions/${s.uuid}/recordings/`, { recording_uuid: whole, client_instance_id: "c" })).status, 201);
  assert.equal(await deliverSegment(whole, 1, tone), 200);
  assert.equal((await api("POST", `/api/v3/recordings/${whole}/stop/`, { client_instance_id: "c", segment_count: 2 })).status, 200);
  assert.equal(await deliverSegment(whole, 2, tone), 409, "beyond the declared count");
  assert.equal((await status(whole)).audio_segments_closed_at, null);
  assert.equal(await deliverSegment(whole, 0, tone), 200);
  assert.equal((await status(whole)).status, "stopped");
  assert.equal((await listed(whole)).audio_completeness, "complete");
});
