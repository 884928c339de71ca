// The clinical workspace of the signed-in user: patients, v3 sessions with notes and reports, the
// dashboard figures and record exports (real PDF and DOCX files). State lives in memory, per user
// of the one user model (app.users); a user only ever sees their own records.
//
// Patient edits (PATCH /api/patients/:id/info/) replace the patient's details as a whole: the
// interface sends only the optional fields that hold text, so an optional field that is left out,
// null or blank is stored as null (clearing a field on the page clears it here).
//
// Reports: POST generate-report moves report_status to "processing" ("awaiting_transcription"
// while a capture of the session is still open); a few seconds later the three report fields
// are written from the notes and the status reads "ready" (or "failed" when there is nothing
// usable, or when the control hook says so).
//
// Control endpoints (tests and the development run):
//   POST   /__control/workspace/options     {report_mode: "normal"|"instant"|"fail"|"hold",
//                                            report_delay_ms, export_mode: "normal"|"instant"|
//                                            "fail"|"hold"|"too_large", export_delay_ms,
//                                            export_max_sessions, auto_generation_delay_seconds}
//   POST   /__control/workspace/sessions/:id/report   {report_status} force a status, or
//                                            {complete: true} / {fail: true} finish a held report
//   POST   /__control/workspace/exports/:id  {status, error_code} set a job's state, or {expire: true}
//   POST   /__control/workspace/seed         {email?, patients: n, sessions_per_patient: m} sample data
//   GET    /__control/workspace              every user's records (for assertions)
//   DELETE /__control/workspace              forget all records and restore the default options
// Faults (network cut, delays, 4xx/5xx) go through the core's /__control/faults.
import crypto from "node:crypto";
import { renderDocx } from "../documents/docx.mjs";
import { renderPdf } from "../documents/pdf.mjs";
import { exportFileName, patientDocument, plainText, sessionDocument } from "../documents/record.mjs";
import { reportedCaptureLoss, uploadedRms } from "./v3.mjs";

const MAX_PAGE_SIZE = 100;
const EXPORT_LIFETIME_MS = 60 * 60_000;
const CAPTURE_PENDING = new Set(["recording", "stopping", "finalizing", "interrupted"]);
const REPORT_IN_PROGRESS = new Set(["processing", "awaiting_transcription"]);
const REPORT_KEYS = ["concise_summary", "detailed_summary", "next_session_topics"];
const SEXES = new Set(["M", "F", "I", "U"]);
const DOCX_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

const DEFAULT_OPTIONS = {
  report_mode: "normal",
  report_delay_ms: 3000,
  export_mode: "normal",
  export_delay_ms: 1500,
  export_max_sessions: 200,
  auto_generation_delay_seconds: 600,
};

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;
function versionBelow(a, b) {
  const x = VERSION.exec(a);
  const y = VERSION.exec(b);
  if (!x || !y) return false;
  for (let i = 1; i <= 3; i++) if (Number(x[i]) !== Number(y[i])) return Number(x[i]) < Number(y[i]);
  return false;
}

function reply(status, json, headers = {}) {
  return {
    status,
    json,
    headers: { "x-request-id": crypto.randomUUID(), "access-control-expose-headers": "X-Request-Id", ...headers },
  };
}
const refuse = (status, code, message, errors) => reply(status, errors ? { code, message, errors } : { code, message });
const invalid = (errors) => refuse(400, "validation_error", "Invalid input.", errors);
const notFound = (what) => refuse(404, "not_found", `${what} not found.`);

const isUuid = (v) => typeof v === "string" && /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(v);

function realDate(text) {
  if (typeof text !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return false;
  const d = new Date(`${text}T00:00:00Z`);
  return !Number.isNaN(d.getTime()) && d.toISOString().slice(0, 10) === text;
}

function validTimeZone(name) {
  if (typeof name !== "string" || !name) return false;
  try {
    new Intl.DateTimeFormat("en", { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

// Accent- and case-blind form of a name, for search.
const fold = (s) =>
  String(s ?? "")
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase();

// The Monday 00:00 (service local time) that starts the current week.
function startOfWeek(now = new Date()) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d.getTime();
}

const OPTIONAL_TEXT = {
  email: 254,
  phone_number: 32,
  city: 150,
  address: 255,
  misc: 5000,
};

/**
 * Reads a patient body. Returns {value} with every field (absent, null or blank optional
 * fields as null) or {errors}.
 */
function readPatientBody(body) {
  if (!body || typeof body !== "object" || Array.isArray(body)) return { errors: [{ field: "non_field_errors", message: "Expected a JSON object." }] };
  const errors = [];
  const value = {};
  for (const field of ["first_name", "last_name"]) {
    const v = body[field];
    if (typeof v !== "string" || !v.trim()) errors.push({ field, message: "This field is required." });
    else if (v.trim().length > 150) errors.push({ field, message: "Ensure this field has no more than 150 characters." });
    else value[field] = v.trim();
  }
  const dob = body.date_of_birth;
  if (dob === undefined || dob === null || dob === "") value.date_of_birth = null;
  else if (!realDate(dob)) errors.push({ field: "date_of_birth", message: "Enter a valid date (YYYY-MM-DD)." });
  else if (dob > new Date().toISOString().slice(0, 10)) errors.push({ field: "date_of_birth", message: "The date of birth cannot be in the future." });
  else value.date_of_birth = dob;
  const sex = body.sex;
  if (sex === undefined || sex === null || sex === "") value.sex = null;
  else if (!SEXES.has(sex)) errors.push({ field: "sex", message: "Choose M, F, I or U." });
  else value.sex = sex === "U" ? null : sex;
  for (const [field, max] of Object.entries(OPTIONAL_TEXT)) {
    const v = body[field];
    if (v === undefined || v === null) value[field] = null;
    else if (typeof v !== "string") errors.push({ field, message: "Expected text." });
    else if (!v.trim()) value[field] = null;
    else if (v.trim().length > max) errors.push({ field, message: `Ensure this field has no more than ${max} characters.` });
    else value[field] = v.trim();
  }
  if (value.email && !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value.email)) errors.push({ field: "email", message: "Enter a valid email address." });
  if (value.phone_number && !/^\+?[0-9 ().-]{3,}$/.test(value.phone_number))
    errors.push({ field: "phone_number", message: "Enter a valid phone number." });
  return errors.length ? { errors } : { value };
}

/** page and page_size of a list request, or a refusal. */
function readPaging(query, defaultSize) {
  const pageText = query.get("page");
  const sizeText = query.get("page_size");
  let page = 1;
  let size = defaultSize;
  if (pageText !== null) {
    if (!/^[1-9]\d*$/.test(pageText)) return { refusal: refuse(404, "invalid_page", "Invalid page.") };
    page = Number(pageText);
  }
  if (sizeText !== null) {
    if (!/^[1-9]\d*$/.test(sizeText)) return { refusal: invalid([{ field: "page_size", message: "A positive whole number is required." }]) };
    size = Math.min(Number(sizeText), MAX_PAGE_SIZE);
  }
  return { page, size };
}

// One page of a list as the paginated endpoints answer it; a page past the last one is refused
// (page 1 of an empty list is an empty page).
function pageOf(req, items, page, size, view) {
  const count = items.length;
  const last = Math.max(1, Math.ceil(count / size));
  if (page > last) return refuse(404, "invalid_page", "Invalid page.");
  const link = (n) => {
    const q = new URLSearchParams(req.query);
    q.set("page", String(n));
    return `http://${req.headers.host || "127.0.0.1"}${req.path}?${q}`;
  };
  return reply(200, {
    count,
    next: page < last ? link(page + 1) : null,
    previous: page > 1 ? link(page - 1) : null,
    results: items.slice((page - 1) * size, page * size).map(view),
  });
}

export function register(app) {
  const fresh = () => ({ byUser: new Map(), exports: new Map(), options: { ...DEFAULT_OPTIONS }, timers: new Set() });
  app.state.workspace = fresh();
  const st = () => app.state.workspace;

  function later(ms, fn) {
    const state = st();
    const t = setTimeout(() => {
      state.timers.delete(t);
      if (app.state.workspace === state) fn();
    }, ms);
    t.unref?.();
    state.timers.add(t);
    return t;
  }
  function cancel(t) {
    if (t) {
      clearTimeout(t);
      st().timers.delete(t);
    }
  }

  function recordsOf(user) {
    let r = st().byUser.get(user.id);
    if (!r) st().byUser.set(user.id, (r = { patients: new Map(), sessions: new Map() }));
    return r;
  }

  // The signed-in user of a request, or the refusal (426 for a retired desktop version).
  function signedIn(req) {
    const policy = app.state.web?.policy;
    const version = req.headers["x-desktop-version"];
    if (policy && typeof version === "string" && versionBelow(version, policy.min_supported_version)) {
      return {
        refusal: reply(426, {
          current_version: version,
          min_supported_version: policy.min_supported_version,
          download_page_url: policy.download_page_url,
          message: "This desktop version is no longer supported.",
          request_id: crypto.randomUUID(),
        }),
      };
    }
    const user = app.users.userOfRequest(req);
    if (!user) return { refusal: refuse(401, "not_authenticated", "Authentication credentials were not provided.") };
    // An account that still has to be set up or to accept legal documents is held back.
    const gate = app.users.gateOf(user, "workspace");
    if (gate) return { refusal: refuse(403, gate, "This account cannot use the workspace yet.") };
    return { user, records: recordsOf(user) };
  }
  function api(method, pattern, handler) {
    app.route(method, pattern, (req) => {
      const who = signedIn(req);
      if (who.refusal) return who.refusal;
      return handler(req, who.records, who.user);
    });
  }

  // ---- captures, as the recording API knows them ----

  // A finalized capture whose audio never rose above -55 dBFS has no usable signal.
  const SIGNAL_FLOOR_RMS = 10 ** (-55 / 20);
  const lostAudio = (rec) => {
    const loss = reportedCaptureLoss(rec);
    return !!loss && loss.segments + loss.buffers > 0;
  };
  function recordingsOf(session) {
    const v3 = app.state.v3?.recordings;
    if (!v3) return [];
    const out = [];
    for (const rec of v3.values()) {
      if (rec.session_uuid !== session.uuid) continue;
      const confirmed = [...rec.segments.values()].filter((s) => s.confirmed);
      const bytes = confirmed.reduce((n, s) => n + s.byte_size, 0);
      const status = rec.status === "stopped" ? "finalized" : rec.status;
      const silent =
        status === "finalized" && confirmed.length > 0 && confirmed.every((s) => s.uploaded && uploadedRms(s.uploaded) < SIGNAL_FLOOR_RMS);
      out.push({
        uuid: rec.id,
        status,
        // A capture that lost audio on the way (the client's loss report) is partial for good.
        audio_completeness: rec.audio_segments_closed_at && !lostAudio(rec) ? "complete" : "partial",
        diagnostic_status: silent ? "warning" : "ok",
        diagnostic_codes: silent ? ["backend_audio_no_usable_signal"] : [],
        started_at: new Date(rec.created_at).toISOString(),
        capture_closed_at: rec.audio_segments_closed_at,
        ended_at: rec.ended_at ?? null,
        available_audio_duration_ms: Math.round(bytes / 32), // 16 kHz, 16-bit mono
      });
    }
    return out.sort((a, b) => a.started_at.localeCompare(b.started_at));
  }
  const capturePending = (session) => recordingsOf(session).some((r) => CAPTURE_PENDING.has(r.status));
  const hasUsableContent = (session) =>
    !!session.notes.content.trim() || recordingsOf(session).some((r) => r.status === "finalized" && r.available_audio_duration_ms > 0);

  // ---- sessions ----

  function canGenerate(session) {
    if (REPORT_IN_PROGRESS.has(session.report_status)) return false;
    if (!hasUsableContent(session)) return false;
    if (session.report_status === "ready") return session.report_inputs_changed;
    return true;
  }

  function sessionView(session, records) {
    const patient = records.patients.get(session.patient_uuid);
    return {
      uuid: session.uuid,
      title: session.title,
      title_source: session.title_source,
      created_at: session.created_at,
      updated_at: session.updated_at,
      patient: patient ? { uuid: patient.uuid, first_name: patient.first_name, last_name: patient.last_name } : null,
      notes: { content: session.notes.content },
      report: session.report ? { ...session.report } : null,
      report_status: session.report_status,
      can_generate_report: canGenerate(session),
      report_inputs_changed: session.report_inputs_changed,
      report_auto_generation_delay_seconds: st().options.auto_generation_delay_seconds,
      recordings: recordingsOf(session),
      is_demo: session.is_demo,
    };
  }

  function sessionListView(session, records) {
    const patient = records.patients.get(session.patient_uuid);
    return {
      uuid: session.uuid,
      title: session.title,
      title_source: session.title_source,
      created_at: session.created_at,
      patient: patient ? { uuid: patient.uuid, first_name: patient.first_name, last_name: patient.last_name } : null,
      report_status: session.report_status,
      is_demo: session.is_demo,
    };
  }

  function defaultTitle(user, patient, when) {
    const fr = user.language === "fr";
    const date = new Intl.DateTimeFormat(fr ? "fr-FR" : "en-GB", { dateStyle: "medium" }).format(when);
    return fr ? `Séance du ${date} — ${patient.first_name} ${patient.last_name}` : `Session of ${date} — ${patient.first_name} ${patient.last_name}`;
  }

  function newSession(records, user, patient, fields = {}) {
    const created = fields.created_at ? new Date(fields.created_at) : new Date();
    const session = {
      uuid: crypto.randomUUID(),
      patient_uuid: patient.uuid,
      title: fields.title ?? defaultTitle(user, patient, created),
      title_source: fields.title ? "manual" : "default",
      created_at: created.toISOString(),
      updated_at: created.toISOString(),
      notes: { content: fields.notes ?? "" },
      report: null,
      report_status: "none",
      report_inputs_changed: false,
      is_demo: !!fields.is_demo,
      timer: null,
      autoTimer: null,
    };
    records.sessions.set(session.uuid, session);
    return session;
  }

  // What the report generator writes from the notes (a stand-in for the real preparation).
  function reportFromNotes(session, language) {
    const text = plainText(session.notes.content);
    const sentences = text.split(/(?<=[.!?])\s+|\n+/).map((s) => s.replace(/^•\s*/, "").trim()).filter(Boolean);
    const fr = language === "fr";
    const captures = recordingsOf(session).filter((r) => r.status === "finalized").length;
    const concise = sentences.slice(0, 2).join(" ") || (fr ? "Séance enregistrée sans notes." : "Session captured without notes.");
    const detailed = [
      ...sentences.map((s) => `- ${s}`),
      captures ? (fr ? `- ${captures} captation(s) audio prise(s) en compte.` : `- ${captures} audio capture(s) taken into account.`) : null,
    ]
      .filter(Boolean)
      .join("\n");
    const topics = sentences.length
      ? sentences.slice(-2).map((s) => (fr ? `- Revenir sur : ${s}` : `- Follow up on: ${s}`)).join("\n")
      : fr
        ? "- Faire le point sur la séance."
        : "- Review the session.";
    return { concise_summary: concise, detailed_summary: detailed, next_session_topics: topics };
  }

  function finishReport(records, session, user, outcome) {
    cancel(session.timer);
    session.timer = null;
    if (!records.sessions.has(session.uuid)) return;
    if (outcome === "fail" || !hasUsableContent(session)) {
      session.report_status = "failed";
    } else {
      session.report = {
        ...reportFromNotes(session, user.language),
        concise_summary_is_custom: false,
        detailed_summary_is_custom: false,
        next_session_topics_is_custom: false,
      };
      session.report_status = "ready";
      session.report_inputs_changed = false;
      const patient = records.patients.get(session.patient_uuid);
      if (patient) updatePatientFile(records, patient);
    }
    session.updated_at = new Date().toISOString();
  }

  // One step of a running preparation: wait for open captures, then prepare, then finish.
  function stepReport(records, session, user) {
    session.timer = null;
    if (!records.sessions.has(session.uuid) || !REPORT_IN_PROGRESS.has(session.report_status)) return;
    const { report_mode, report_delay_ms } = st().options;
    if (report_mode === "hold" || session.held) return;
    if (capturePending(session)) {
      session.report_status = "awaiting_transcription";
      session.timer = later(report_delay_ms, () => stepReport(records, session, user));
      return;
    }
    if (session.report_status === "awaiting_transcription") {
      session.report_status = "processing";
      session.timer = later(report_delay_ms, () => stepReport(records, session, user));
      return;
    }
    finishReport(records, session, user, report_mode === "fail" ? "fail" : "ok");
  }

  function startReport(records, session, user) {
    cancel(session.autoTimer);
    session.autoTimer = null;
    cancel(session.timer);
    const { report_mode, report_delay_ms } = st().options;
    session.held = report_mode === "hold";
    session.report_status = capturePending(session) ? "awaiting_transcription" : "processing";
    session.updated_at = new Date().toISOString();
    if (report_mode === "instant" && session.report_status === "processing") return finishReport(records, session, user, "ok");
    if (report_mode === "hold") return;
    session.timer = later(report_delay_ms, () => stepReport(records, session, user));
  }

  // Notes changed: a later report sees new inputs, and the service prepares one by itself once
  // the session has been left alone for the automatic delay.
  function inputsChanged(records, session, user) {
    if (session.report_status !== "none") session.report_inputs_changed = true;
    cancel(session.autoTimer);
    session.autoTimer = null;
    if (canGenerate(session)) {
      session.autoTimer = later(st().options.auto_generation_delay_seconds * 1000, () => {
        session.autoTimer = null;
        if (records.sessions.has(session.uuid) && canGenerate(session)) startReport(records, session, user);
      });
    }
  }

  // ---- patients ----

  function patientSessions(records, patientUuid) {
    return [...records.sessions.values()].filter((s) => s.patient_uuid === patientUuid);
  }

  function lastSessionAt(records, patient) {
    let last = null;
    for (const s of patientSessions(records, patient.uuid)) if (!last || s.created_at > last) last = s.created_at;
    return last;
  }

  function recordUpdateStatus(records, patient) {
    if (patientSessions(records, patient.uuid).some((s) => REPORT_IN_PROGRESS.has(s.report_status))) return "waiting_for_report";
    if (patient.updateTimer) return "updating";
    return "up_to_date";
  }

  // After a report: the follow-up summary and context are rewritten from the reports.
  function updatePatientFile(records, patient, { now = false } = {}) {
    cancel(patient.updateTimer);
    const done = () => {
      patient.updateTimer = null;
      if (!records.patients.has(patient.uuid)) return;
      const reports = patientSessions(records, patient.uuid)
        .filter((s) => s.report)
        .sort((a, b) => a.created_at.localeCompare(b.created_at));
      const latest = reports[reports.length - 1];
      if (!latest) return;
      patient.summary = {
        current_situation: plainText(latest.report.concise_summary),
        recent_evolution: reports.length > 1 ? plainText(reports[reports.length - 2].report.concise_summary) : "",
        next_steps: plainText(latest.report.next_session_topics),
      };
      patient.context = reports.map((s) => `${s.title}\n${plainText(s.report.detailed_summary)}`).join("\n\n");
      if (!patient.follow_up_items.length) {
        patient.follow_up_items.push({
          uuid: crypto.randomUUID(),
          kind: "goal",
          title: latest.title,
          description: plainText(latest.report.concise_summary),
          lifecycle_status: "active",
          progress_state: "stable",
          latest_observation: { content: plainText(latest.report.next_session_topics) },
        });
      } else {
        patient.follow_up_items[0].latest_observation = { content: plainText(latest.report.next_session_topics) };
      }
    };
    if (now || st().options.report_mode === "instant") return done();
    patient.updateTimer = later(st().options.report_delay_ms, done);
  }

  function newPatient(records, value, fields = {}) {
    const patient = {
      uuid: crypto.randomUUID(),
      ...value,
      summary: null,
      context: "",
      follow_up_items: [],
      manual_notes: "",
      is_demo: !!fields.is_demo,
      created_at: new Date().toISOString(),
      updateTimer: null,
    };
    records.patients.set(patient.uuid, patient);
    return patient;
  }

  function patientListView(records) {
    return (p) => ({
      uuid: p.uuid,
      first_name: p.first_name,
      last_name: p.last_name,
      date_of_birth: p.date_of_birth,
      last_session_at: lastSessionAt(records, p),
      is_demo: p.is_demo,
    });
  }

  function patientView(records, p) {
    return {
      uuid: p.uuid,
      first_name: p.first_name,
      last_name: p.last_name,
      date_of_birth: p.date_of_birth,
      sex: p.sex,
      email: p.email,
      phone_number: p.phone_number,
      city: p.city,
      address: p.address,
      misc: p.misc,
      summary: p.summary ? { ...p.summary } : null,
      follow_up_items: p.follow_up_items.map((i) => ({ ...i })),
      manual_notes: p.manual_notes,
      record_update_status: recordUpdateStatus(records, p),
      last_session_at: lastSessionAt(records, p),
      created_at: p.created_at,
      is_demo: p.is_demo,
    };
  }

  function searchPatients(records, query) {
    const words = fold(query).split(/\s+/).filter(Boolean);
    return [...records.patients.values()]
      .filter((p) => {
        const name = `${fold(p.first_name)} ${fold(p.last_name)}`;
        return words.every((w) => name.split(" ").some((part) => part.startsWith(w)) || name.includes(w));
      })
      .sort(
        (a, b) =>
          fold(a.last_name).localeCompare(fold(b.last_name)) ||
          fold(a.first_name).localeCompare(fold(b.first_name)) ||
          a.created_at.localeCompare(b.created_at),
      );
  }

  api("GET", "/api/patients/", (req, records) => {
    const paging = readPaging(req.query, 12);
    if (paging.refusal) return paging.refusal;
    const list = searchPatients(records, (req.query.get("search") || "").trim());
    return pageOf(req, list, paging.page, paging.size, patientListView(records));
  });

  api("GET", "/api/patients/picker/", (req, records) =>
    reply(
      200,
      searchPatients(records, (req.query.get("search") || "").trim())
        .slice(0, 50)
        .map((p) => ({ uuid: p.uuid, first_name: p.first_name, last_name: p.last_name, date_of_birth: p.date_of_birth })),
    ),
  );

  api("POST", "/api/patients/", (req, records) => {
    const { value, errors } = readPatientBody(req.json);
    if (errors) return invalid(errors);
    return reply(201, patientView(records, newPatient(records, value)));
  });

  function withPatient(handler) {
    return (req, records, user) => {
      const patient = isUuid(req.params.id) ? records.patients.get(req.params.id) : null;
      if (!patient) return notFound("Patient");
      return handler(req, records, patient, user);
    };
  }

  api("GET", "/api/patients/:id/", withPatient((req, records, patient) => reply(200, patientView(records, patient))));

  api(
    "PATCH",
    "/api/patients/:id/info/",
    withPatient((req, records, patient) => {
      const { value, errors } = readPatientBody(req.json);
      if (errors) return invalid(errors);
      Object.assign(patient, value);
      return reply(200, patientView(records, patient));
    }),
  );

  api(
    "PATCH",
    "/api/patients/:id/manual-notes/",
    withPatient((req, records, patient) => {
      const notes = req.json?.manual_notes;
      if (typeof notes !== "string") return invalid([{ field: "manual_notes", message: "Expected text." }]);
      if (notes.length > 100_000) return invalid([{ field: "manual_notes", message: "Ensure this field has no more than 100000 characters." }]);
      patient.manual_notes = notes;
      return reply(200, { manual_notes: patient.manual_notes });
    }),
  );

  api(
    "GET",
    "/api/patients/:id/context/",
    withPatient((req, records, patient) => reply(200, { content: patient.context })),
  );

  api(
    "DELETE",
    "/api/patients/:id/",
    withPatient((req, records, patient) => {
      const sessions = patientSessions(records, patient.uuid);
      if (patient.updateTimer || sessions.some((s) => REPORT_IN_PROGRESS.has(s.report_status) || capturePending(s)))
        return refuse(409, "conflict", "Related processing is still running for this patient.");
      for (const s of sessions) dropSession(records, s);
      cancel(patient.updateTimer);
      records.patients.delete(patient.uuid);
      return { status: 204, headers: { "x-request-id": crypto.randomUUID() } };
    }),
  );

  // ---- v3 sessions ----

  function dropSession(records, session) {
    cancel(session.timer);
    cancel(session.autoTimer);
    records.sessions.delete(session.uuid);
  }

  api("GET", "/api/v3/sessions/", (req, records) => {
    const paging = readPaging(req.query, 25);
    if (paging.refusal) return paging.refusal;
    let list = [...records.sessions.values()];
    const patient = req.query.get("patient");
    if (patient !== null) {
      if (!isUuid(patient)) return invalid([{ field: "patient", message: "Enter a valid UUID." }]);
      list = list.filter((s) => s.patient_uuid === patient);
    }
    list.sort((a, b) => b.created_at.localeCompare(a.created_at) || a.uuid.localeCompare(b.uuid));
    return pageOf(req, list, paging.page, paging.size, (s) => sessionListView(s, records));
  });

  api("POST", "/api/v3/sessions/", (req, records, user) => {
    const id = req.json?.patient_uuid;
    if (!isUuid(id)) return invalid([{ field: "patient_uuid", message: "Enter a valid UUID." }]);
    const patient = records.patients.get(id);
    if (!patient) return invalid([{ field: "patient_uuid", message: "Unknown patient." }]);
    return reply(201, sessionView(newSession(records, user, patient), records));
  });

  api("GET", "/api/v3/sessions/dashboard-summary/", (req, records) => {
    const weekStart = startOfWeek();
    let total = 0;
    let week = 0;
    let weekCount = 0;
    for (const s of records.sessions.values()) {
      const ms = recordingsOf(s).reduce((n, r) => n + r.available_audio_duration_ms, 0);
      total += ms;
      if (Date.parse(s.created_at) >= weekStart) {
        weekCount += 1;
        week += ms;
      }
    }
    return reply(200, {
      patient_count: records.patients.size,
      sessions_total_count: records.sessions.size,
      capture_duration_total_ms: total,
      sessions_this_week_count: weekCount,
      capture_duration_this_week_ms: week,
    });
  });

  function withSession(handler) {
    return (req, records, user) => {
      const session = isUuid(req.params.id) ? records.sessions.get(req.params.id) : null;
      if (!session) return notFound("Session");
      return handler(req, records, session, user);
    };
  }

  api("GET", "/api/v3/sessions/:id/", withSession((req, records, session) => reply(200, sessionView(session, records))));

  api(
    "DELETE",
    "/api/v3/sessions/:id/",
    withSession((req, records, session) => {
      if (capturePending(session)) return refuse(409, "conflict", "A recording of this session is still active.");
      dropSession(records, session);
      return { status: 204, headers: { "x-request-id": crypto.randomUUID() } };
    }),
  );

  api(
    "PATCH",
    "/api/v3/sessions/:id/title/",
    withSession((req, records, session) => {
      const title = req.json?.title;
      if (typeof title !== "string" || !title.trim()) return invalid([{ field: "title", message: "This field may not be blank." }]);
      if (title.trim().length > 150) return invalid([{ field: "title", message: "Ensure this field has no more than 150 characters." }]);
      session.title = title.trim();
      session.title_source = "manual";
      session.updated_at = new Date().toISOString();
      return reply(200, { uuid: session.uuid, title: session.title, title_source: session.title_source, updated_at: session.updated_at });
    }),
  );

  api(
    "PATCH",
    "/api/v3/sessions/:id/notes/",
    withSession((req, records, session, user) => {
      const content = req.json?.content;
      if (typeof content !== "string") return invalid([{ field: "content", message: "Expected text." }]);
      if (content.length > 200_000) return invalid([{ field: "content", message: "Ensure this field has no more than 200000 characters." }]);
      if (content !== session.notes.content) {
        session.notes.content = content;
        session.updated_at = new Date().toISOString();
        inputsChanged(records, session, user);
      }
      return reply(200, { content: session.notes.content });
    }),
  );

  api(
    "PATCH",
    "/api/v3/sessions/:id/report/",
    withSession((req, records, session) => {
      const body = req.json;
      const keys = body && typeof body === "object" && !Array.isArray(body) ? Object.keys(body) : [];
      if (keys.length !== 1 || !REPORT_KEYS.includes(keys[0]))
        return invalid([{ field: "non_field_errors", message: "Send exactly one of concise_summary, detailed_summary, next_session_topics." }]);
      const key = keys[0];
      if (typeof body[key] !== "string") return invalid([{ field: key, message: "Expected text." }]);
      if (body[key].length > 100_000) return invalid([{ field: key, message: "Ensure this field has no more than 100000 characters." }]);
      if (REPORT_IN_PROGRESS.has(session.report_status)) return refuse(409, "report_in_progress", "The report is being prepared.");
      if (!session.report) return refuse(409, "report_not_found", "This session has no report yet.");
      if (session.report[key] !== body[key]) {
        session.report[key] = body[key];
        session.report[`${key}_is_custom`] = true;
        session.updated_at = new Date().toISOString();
      }
      return reply(200, { ...session.report });
    }),
  );

  api(
    "POST",
    "/api/v3/sessions/:id/generate-report/",
    withSession((req, records, session, user) => {
      if (REPORT_IN_PROGRESS.has(session.report_status)) return refuse(409, "report_in_progress", "A report is already being prepared.");
      if (session.report_status === "ready" && !session.report_inputs_changed)
        return refuse(409, "report_up_to_date", "The report is already up to date.");
      if (!hasUsableContent(session)) return refuse(400, "report_inputs_empty", "Add notes or a recording before generating a report.");
      startReport(records, session, user);
      return reply(200, sessionView(session, records));
    }),
  );

  // ---- record exports ----

  function exportView(job) {
    return {
      uuid: job.uuid,
      status: job.status,
      error_code: job.error_code,
      file_format: job.file_format,
      created_at: new Date(job.created).toISOString(),
      expires_at: new Date(job.created + EXPORT_LIFETIME_MS).toISOString(),
    };
  }

  function liveJob(req, user) {
    const job = st().exports.get(req.params.id);
    if (!job || job.userId !== user.id || job.expired || Date.now() - job.created > EXPORT_LIFETIME_MS) return null;
    return job;
  }

  function buildExport(job, records) {
    const options = { language: job.language, timeZone: job.timezone_name };
    let doc;
    let nameParts;
    const day = new Date().toISOString().slice(0, 10);
    if (job.session_uuid) {
      const session = records.sessions.get(job.session_uuid);
      if (!session) return fail(job, "source_not_found");
      const view = sessionView(session, records);
      doc = sessionDocument(view, options);
      nameParts = ["session", view.patient?.last_name, view.patient?.first_name, view.created_at.slice(0, 10)];
    } else {
      const patient = records.patients.get(job.patient_uuid);
      if (!patient) return fail(job, "source_not_found");
      let sessions = [];
      if (job.session_scope === "all") sessions = patientSessions(records, patient.uuid);
      if (job.session_scope === "selected") sessions = job.session_uuids.map((id) => records.sessions.get(id)).filter(Boolean);
      if (sessions.length > st().options.export_max_sessions) return fail(job, "document_too_large");
      sessions = sessions.map((s) => sessionView(s, records)).sort((a, b) => a.created_at.localeCompare(b.created_at));
      doc = patientDocument(patientView(records, patient), sessions, options);
      nameParts = [patient.last_name, patient.first_name, day];
    }
    const meta = { title: doc.title, author: "Sarvo", language: job.language };
    job.bytes = job.file_format === "pdf" ? renderPdf(doc.blocks, meta) : renderDocx(doc.blocks, meta);
    job.file_name = exportFileName(nameParts, job.file_format);
    job.status = "ready";
    job.error_code = null;
  }
  function fail(job, code) {
    job.status = "failed";
    job.error_code = code;
  }

  function runExport(job, records) {
    const { export_mode, export_delay_ms } = st().options;
    if (export_mode === "hold") return;
    const finish = () => {
      if (job.status === "ready" || job.status === "failed") return;
      if (export_mode === "fail") return fail(job, "export_failed");
      if (export_mode === "too_large") return fail(job, "document_too_large");
      try {
        buildExport(job, records);
      } catch (e) {
        console.error("devservice export failed:", e);
        fail(job, "export_failed");
      }
    };
    if (export_mode === "instant") return finish();
    later(export_delay_ms / 2, () => {
      if (job.status === "pending") job.status = "processing";
      later(export_delay_ms / 2, finish);
    });
  }

  api("POST", "/api/record-exports/", (req, records, user) => {
    const b = req.json && typeof req.json === "object" && !Array.isArray(req.json) ? req.json : {};
    const errors = [];
    if (b.file_format !== "pdf" && b.file_format !== "docx") errors.push({ field: "file_format", message: "Choose pdf or docx." });
    const hasSession = b.session_uuid !== undefined && b.session_uuid !== null;
    const hasPatient = b.patient_uuid !== undefined && b.patient_uuid !== null;
    if (hasSession === hasPatient) errors.push({ field: "non_field_errors", message: "Send exactly one of session_uuid and patient_uuid." });
    else if (hasSession && (!isUuid(b.session_uuid) || !records.sessions.has(b.session_uuid)))
      errors.push({ field: "session_uuid", message: "Unknown session." });
    else if (hasPatient && (!isUuid(b.patient_uuid) || !records.patients.has(b.patient_uuid)))
      errors.push({ field: "patient_uuid", message: "Unknown patient." });
    const scope = b.session_scope ?? "none";
    const uuids = b.session_uuids ?? [];
    if (!["none", "all", "selected"].includes(scope)) errors.push({ field: "session_scope", message: "Choose none, all or selected." });
    else if (hasSession && scope !== "none") errors.push({ field: "session_scope", message: "A session export takes the scope none." });
    if (!Array.isArray(uuids) || !uuids.every(isUuid)) errors.push({ field: "session_uuids", message: "Expected a list of UUIDs." });
    else if (scope === "selected") {
      if (!uuids.length) errors.push({ field: "session_uuids", message: "Select at least one session." });
      else if (hasPatient && uuids.some((id) => records.sessions.get(id)?.patient_uuid !== b.patient_uuid))
        errors.push({ field: "session_uuids", message: "Every selected session must belong to the patient." });
    } else if (uuids.length) errors.push({ field: "session_uuids", message: "Only the scope selected takes sessions." });
    if (b.language !== "en" && b.language !== "fr") errors.push({ field: "language", message: "Choose en or fr." });
    if (!validTimeZone(b.timezone_name)) errors.push({ field: "timezone_name", message: "Unknown time zone." });
    if (errors.length) return invalid(errors);
    const job = {
      uuid: crypto.randomUUID(),
      userId: user.id,
      status: "pending",
      error_code: null,
      file_format: b.file_format,
      session_uuid: hasSession ? b.session_uuid : null,
      patient_uuid: hasPatient ? b.patient_uuid : null,
      session_scope: scope,
      session_uuids: scope === "selected" ? [...new Set(uuids)] : [],
      language: b.language,
      timezone_name: b.timezone_name,
      created: Date.now(),
      bytes: null,
      file_name: null,
      expired: false,
    };
    st().exports.set(job.uuid, job);
    runExport(job, records);
    return reply(201, exportView(job));
  });

  app.route("GET", "/api/record-exports/:id/", (req) => {
    const who = signedIn(req);
    if (who.refusal) return who.refusal;
    const job = liveJob(req, who.user);
    return job ? reply(200, exportView(job)) : notFound("Export");
  });

  app.route("GET", "/api/record-exports/:id/download/", (req) => {
    const who = signedIn(req);
    if (who.refusal) return who.refusal;
    const job = liveJob(req, who.user);
    if (!job) return notFound("Export");
    if (job.status === "failed") return refuse(409, "export_failed", "The document could not be prepared.");
    if (job.status !== "ready") return refuse(409, "export_not_ready", "The document is still being prepared.");
    return {
      status: 200,
      body: job.bytes,
      headers: {
        "content-type": job.file_format === "pdf" ? "application/pdf" : DOCX_TYPE,
        "content-length": String(job.bytes.length),
        "content-disposition": `attachment; filename="${job.file_name}"`,
        "cache-control": "no-store",
        "x-request-id": crypto.randomUUID(),
        "access-control-expose-headers": "Content-Disposition, X-Request-Id",
      },
    };
  });

  // ---- control ----

  app.route("POST", "/__control/workspace/options", (req) => {
    const b = req.json || {};
    const o = st().options;
    const modes = { report_mode: ["normal", "instant", "fail", "hold"], export_mode: ["normal", "instant", "fail", "hold", "too_large"] };
    for (const [k, allowed] of Object.entries(modes)) {
      if (k in b) {
        if (!allowed.includes(b[k])) return refuse(400, "invalid_body", `${k} must be one of ${allowed.join(", ")}.`);
        o[k] = b[k];
      }
    }
    for (const k of ["report_delay_ms", "export_delay_ms", "export_max_sessions", "auto_generation_delay_seconds"]) {
      if (k in b) {
        if (!Number.isFinite(b[k]) || b[k] < 0) return refuse(400, "invalid_body", `${k} must be a non-negative number.`);
        o[k] = b[k];
      }
    }
    return reply(200, { ...o });
  });

  function findSession(id) {
    for (const [userId, records] of st().byUser) {
      const s = records.sessions.get(id);
      if (s) return { records, session: s, user: app.users.byId(userId) };
    }
    return null;
  }

  app.route("POST", "/__control/workspace/sessions/:id/report", (req) => {
    const found = findSession(req.params.id);
    if (!found) return notFound("Session");
    const { records, session, user } = found;
    const b = req.json || {};
    if (b.complete === true || b.fail === true) {
      if (!REPORT_IN_PROGRESS.has(session.report_status)) return refuse(409, "not_in_progress", "No report is being prepared.");
      finishReport(records, session, user, b.fail ? "fail" : "ok");
    } else if (typeof b.report_status === "string") {
      if (!["none", "processing", "awaiting_transcription", "ready", "failed"].includes(b.report_status))
        return refuse(400, "invalid_body", "Unknown report_status.");
      cancel(session.timer);
      session.timer = null;
      session.report_status = b.report_status;
      session.held = REPORT_IN_PROGRESS.has(b.report_status);
    } else return refuse(400, "invalid_body", "Send report_status, complete or fail.");
    return reply(200, sessionView(session, records));
  });

  app.route("POST", "/__control/workspace/exports/:id", (req) => {
    const job = st().exports.get(req.params.id);
    if (!job) return notFound("Export");
    const b = req.json || {};
    if (b.expire === true) job.expired = true;
    if (b.status === "ready") {
      const records = st().byUser.get(job.userId);
      buildExport(job, records);
    } else if (b.status === "failed") fail(job, b.error_code || "export_failed");
    else if (typeof b.status === "string") job.status = b.status;
    return reply(200, { ...exportView(job), expired: job.expired, file_name: job.file_name });
  });

  app.route("POST", "/__control/workspace/seed", (req) => {
    const b = req.json || {};
    const user = app.users.byEmail(b.email || app.users.users.keys().next().value);
    if (!user) return refuse(404, "not_found", "No such user.");
    const records = recordsOf(user);
    const patients = Math.min(Number(b.patients ?? 3), 500);
    const perPatient = Math.min(Number(b.sessions_per_patient ?? 2), 100);
    const names = [["Camille", "Bernard"], ["Élodie", "Dupré"], ["Hugo", "Lefèvre"], ["Inès", "Moreau"], ["Louis", "Garnier"], ["Chloé", "Faure"]];
    const made = [];
    for (let i = 0; i < patients; i++) {
      const [first, last] = names[i % names.length];
      const p = newPatient(
        records,
        { first_name: first, last_name: i < names.length ? last : `${last} ${Math.floor(i / names.length) + 1}`, date_of_birth: null, sex: null, email: null, phone_number: null, city: null, address: null, misc: null },
        { is_demo: !!b.is_demo },
      );
      for (let j = 0; j < perPatient; j++) {
        const s = newSession(records, user, p, {
          created_at: new Date(Date.now() - (i * perPatient + j) * 86_400_000).toISOString(),
          notes: `Notes ${j + 1} for ${first}. The week went better. Sleep is still short.`,
          is_demo: !!b.is_demo,
        });
        s.report = { ...reportFromNotes(s, user.language), concise_summary_is_custom: false, detailed_summary_is_custom: false, next_session_topics_is_custom: false };
        s.report_status = "ready";
      }
      if (perPatient) updatePatientFile(records, p, { now: true });
      made.push(p.uuid);
    }
    return reply(200, { patients: made });
  });

  app.route("GET", "/__control/workspace", () => {
    const users = {};
    for (const [userId, records] of st().byUser) {
      users[userId] = {
        patients: [...records.patients.values()].map((p) => patientView(records, p)),
        sessions: [...records.sessions.values()].map((s) => sessionView(s, records)),
      };
    }
    const exports = [...st().exports.values()].map((j) => ({ ...exportView(j), user_id: j.userId, file_name: j.file_name }));
    return reply(200, { options: st().options, users, exports });
  });

  app.route("DELETE", "/__control/workspace", () => {
    for (const t of st().timers) clearTimeout(t);
    app.state.workspace = fresh();
    return reply(200, null);
  });
}
