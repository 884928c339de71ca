// The service's v2 recording API as the native sync worker uses it, with real state: recordings
// and their statuses, heartbeats, stop requests, stop declarations, segments announced, uploaded
// (size and SHA-256 checked) and confirmed. Upload addresses point back at this same service
// (PUT /__upload-v2/<token>), so the presigned upload is a real second request.
//
// Control endpoints (tests and the development run):
//   GET    /__control/v2/recordings             every recording's state
//   GET    /__control/v2/recordings/:id         one recording's state (404 when unknown)
//   POST   /__control/v2/recordings             declare {id, status?, session_uuid?, client_instance_id?}
//   POST   /__control/v2/recordings/:id/status  {status?, close_segments?, confirm?: [indexes]}
//   POST   /__control/v2/options                {auto_declare: bool}: unknown ids are declared on first use
//                                               (on by default; off: unknown ids answer 404)
//   GET    /__control/v2/recordings/:id/segments/:index/audio  the uploaded bytes of one segment
//   GET    /__control/v2/stats                  totals (uploads, duplicates, rejections)
//   GET    /__control/v2/requests               every v2 API request with its headers and JSON body
//   DELETE /__control/v2                        forget everything
//   POST   /__control/v2/sessions               make an older session {email?, patient_uuid?, notes?, status?}
//   GET    /__control/v2/sessions/:id           one older session as the API shows it, with its requests
//   POST   /__control/v2/recordings/:id/lease   {lease_ms?, should_continue?, lease_expires_in_ms?}
// Faults (network cut, delays, 401, 403, 429, 5xx, terminal codes) go through the core's
// /__control/faults.
//
// The interface's side of the same recordings (older sessions): POST /api/sessions/:id/recordings/
// creates one under an Idempotency-Key (the same key answers the same recording; another key
// while one is active answers 409 "conflict"), then confirm, heartbeat (a lease of `lease_ms`,
// 20 s by default, measured on this service's clock; `should_continue` false once the recording
// is no longer live), stop-request, stop, cancel and the segment status. A recording whose segments
// are all confirmed after its stop is "processing", then "done" after `processing_delay_ms`.
// Older sessions (GET/DELETE /api/sessions/:id/, notes, summary, next topics, patient, validate)
// belong to the signed-in user of the one user model; persons come from the workspace's patients.
import crypto from "node:crypto";

const ACCEPTING = new Set(["recording", "stopping", "stop_requested", "recovery_pending"]);
// Native segments hold 320,000 bytes; a browser segment holds whole 4,096-sample chunks, 40 of
// them (327,680 bytes) when full.
const MAX_SEGMENT_BYTES = 327_680;
const UUID_RULE = /^[0-9A-Fa-f-]+$/;

const ACTIVE = new Set(["starting", "recording", "stop_requested"]);
const REPORT_DELAY_MS = 2000;

function freshState() {
  return {
    sessions: new Map(),
    options: { lease_ms: 20_000, processing_delay_ms: 1500, report_delay_ms: REPORT_DELAY_MS },
    timers: new Set(),
    recordings: new Map(),
    uploads: new Map(), // token -> {id, index, byteSize, checksum, contentType}
    autoDeclare: true, // the development run: a recording the interface made elsewhere is known here
    requests: [],
    stats: { uploads: 0, duplicateUploads: 0, rejectedUploads: 0, confirmations: 0, duplicateConfirmations: 0 },
  };
}

function newRecording(id, fields = {}) {
  return {
    id,
    status: fields.status || "recording",
    session_uuid: fields.session_uuid ?? null,
    client_instance_id: fields.client_instance_id ?? null,
    user_id: fields.user_id ?? null,
    idempotency_key: fields.idempotency_key ?? null,
    created_at: new Date().toISOString(),
    started_at: fields.status === "starting" ? null : new Date().toISOString(),
    confirmed_at: null,
    last_heartbeat_at: null,
    lease_expires_at: null,
    lease_ms: null,
    should_continue: true,
    ended_at: null,
    cancels: 0,
    audio_segments_closed_at: null,
    expected_segment_count: null,
    capture_closed_at: null,
    stop_requests: 0,
    stop_declarations: 0,
    heartbeats: 0,
    segments: new Map(), // index -> {byte_size, checksum_sha256, uploaded: {size, sha256, count} | null, confirmed, confirmations}
  };
}

function confirmedIndexes(rec) {
  return [...rec.segments.entries()].filter(([, s]) => s.confirmed).map(([i]) => i).sort((a, b) => a - b);
}

function contiguous(indexes) {
  let n = 0;
  while (n < indexes.length && indexes[n] === n) n++;
  return n;
}

function view(rec) {
  const segments = [...rec.segments.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([index, s]) => ({
      index,
      byte_size: s.byte_size,
      checksum_sha256: s.checksum_sha256,
      uploaded_size: s.uploaded ? s.uploaded.size : null,
      uploaded_sha256: s.uploaded ? s.uploaded.sha256 : null,
      upload_count: s.uploaded ? s.uploaded.count : 0,
      confirmed: s.confirmed,
      confirmations: s.confirmations,
    }));
  return {
    id: rec.id,
    status: rec.status,
    session_uuid: rec.session_uuid,
    client_instance_id: rec.client_instance_id,
    audio_segments_closed_at: rec.audio_segments_closed_at,
    expected_segment_count: rec.expected_segment_count,
    capture_closed_at: rec.capture_closed_at,
    stop_requests: rec.stop_requests,
    stop_declarations: rec.stop_declarations,
    heartbeats: rec.heartbeats,
    cancels: rec.cancels,
    idempotency_key: rec.idempotency_key,
    confirmed_segment_indexes: confirmedIndexes(rec),
    segments,
    recording: serviceRecording(rec),
  };
}

function leaseState(rec) {
  if (!rec.lease_expires_at) return "none";
  const left = Date.parse(rec.lease_expires_at) - Date.now();
  if (left <= 0) return "expired";
  if (rec.lease_ms && left < rec.lease_ms / 2) return "expiring";
  return "active";
}

// A recording as the interface reads it.
function serviceRecording(rec) {
  const confirmed = [...rec.segments.values()].filter((s) => s.confirmed);
  const bytes = confirmed.reduce((n, s) => n + s.byte_size, 0);
  const expected = rec.expected_segment_count;
  const missing = expected === null ? 0 : Math.max(0, expected - confirmed.length);
  let completeness = "pending";
  if (rec.audio_segments_closed_at || rec.status === "done" || rec.status === "done_partial")
    completeness = missing > 0 ? (confirmed.length ? "partial" : "unusable") : "complete";
  return {
    uuid: rec.id,
    status: rec.status,
    client_instance_id: rec.client_instance_id,
    created_at: rec.created_at,
    started_at: rec.started_at,
    confirmed_at: rec.confirmed_at,
    last_heartbeat_at: rec.last_heartbeat_at,
    lease_expires_at: rec.lease_expires_at,
    lease_state: leaseState(rec),
    ended_at: rec.ended_at,
    capture_closed_at: rec.capture_closed_at,
    available_audio_duration_ms: Math.round(bytes / 32),
    expected_audio_duration_ms: expected === null ? null : expected * 10_000,
    missing_audio_segment_count: missing,
    audio_completeness: completeness,
  };
}

const err = (status, code, message) => ({ status, json: message === undefined ? { code } : { code, message } });
// Final refusals carry a code that the client recognises as terminal.
const notAccepting = () => err(409, "recording_not_accepting_segments");

// Closes the segments once a declared stop's segments are all confirmed.
function maybeClose(rec) {
  if (rec.audio_segments_closed_at || rec.expected_segment_count === null) return;
  for (let i = 0; i < rec.expected_segment_count; i++) {
    const s = rec.segments.get(i);
    if (!s || !s.confirmed) return;
  }
  rec.audio_segments_closed_at = new Date().toISOString();
  // A recording that a session page made is processed next; one the service knows only from the
  // native worker (declared through the control API or on first use) reads "stopped".
  rec.status = rec.idempotency_key ? "processing" : "stopped";
  rec.ended_at = rec.ended_at ?? rec.audio_segments_closed_at;
  rec.onClosed?.();
}

const isUint = (v) => Number.isInteger(v) && v >= 0;
const sameDigest = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

function readSegmentBody(json) {
  if (!json || typeof json !== "object") return { error: err(400, "invalid_body", "Expected a JSON object.") };
  const { client_instance_id, segment_index, byte_size, checksum_sha256 } = json;
  if (typeof client_instance_id !== "string") return { error: err(400, "invalid_body", "client_instance_id is required.") };
  if (!isUint(segment_index)) return { error: err(400, "invalid_body", "segment_index must be a non-negative integer.") };
  if (!isUint(byte_size) || byte_size > MAX_SEGMENT_BYTES || byte_size % 2 !== 0)
    return { error: err(400, "invalid_body", `byte_size must be an even integer of at most ${MAX_SEGMENT_BYTES}.`) };
  if (typeof checksum_sha256 !== "string" || !/^[0-9a-fA-F]{64}$/.test(checksum_sha256))
    return { error: err(400, "invalid_body", "checksum_sha256 must be 64 hex digits.") };
  return { value: { client_instance_id, segment_index, byte_size, checksum_sha256: checksum_sha256.toLowerCase() } };
}

export function register(app) {
  app.state.v2 = freshState();
  const st = () => app.state.v2;

  function later(ms, fn) {
    const state = st();
    const t = setTimeout(() => {
      state.timers.delete(t);
      if (app.state.v2 === state) fn();
    }, ms);
    t.unref?.();
    state.timers.add(t);
  }

  // The signed-in user of a request (session token or cookie), or the refusal. The app transport
  // also names its version and asks for JSON.
  function signedIn(req) {
    const token = req.headers["x-session-token"];
    if (typeof token === "string" && token.trim() !== "") {
      if (!app.users.liveUser(token)) return { refusal: err(401, "not_authenticated", "Invalid session token.") };
      if (typeof req.headers["x-desktop-version"] !== "string" || req.headers["x-desktop-version"] === "")
        return { refusal: err(400, "invalid_headers", "x-desktop-version is required.") };
      if (req.headers["accept"] !== "application/json") return { refusal: err(406, "not_acceptable", "The API answers JSON only.") };
      return { user: app.users.liveUser(token) };
    }
    const user = app.users.userOfRequest(req);
    if (!user) return { refusal: err(401, "not_authenticated", "Authentication required.") };
    return { user };
  }
  function recording(req, user) {
    const id = req.params.id;
    let rec = st().recordings.get(id);
    if (!rec && st().autoDeclare) {
      rec = newRecording(id, { client_instance_id: req.json?.client_instance_id ?? null, user_id: user.id });
      st().recordings.set(id, rec);
    }
    // Another user's recording does not exist for this one.
    if (rec && rec.user_id !== null && rec.user_id !== user.id) return null;
    return rec || null;
  }
  const liveStatus = (rec) => rec.status === "recording" || rec.status === "starting";
  function grantLease(rec) {
    const now = Date.now();
    rec.lease_ms = st().options.lease_ms;
    rec.last_heartbeat_at = new Date(now).toISOString();
    rec.lease_expires_at = new Date(now + rec.lease_ms).toISOString();
  }
  // A recording whose segments have all arrived is processed a little later.
  function whenClosed(rec) {
    rec.onClosed = () => {
      later(st().options.processing_delay_ms, () => {
        if (rec.status !== "processing") return;
        rec.status = rec.missing_at_close ? "done_partial" : "done";
      });
    };
  }

  function api(method, action, handler) {
    app.route(method, `/api/recordings/:id/${action}`, async (req) => {
      st().requests.push({
        method,
        action,
        id: req.params.id,
        headers: {
          "x-session-token": req.headers["x-session-token"] ?? null,
          "x-desktop-version": req.headers["x-desktop-version"] ?? null,
          accept: req.headers["accept"] ?? null,
          "content-type": req.headers["content-type"] ?? null,
          "x-client-instance-id": req.headers["x-client-instance-id"] ?? null,
        },
        json: req.json ?? null,
        at: Date.now(),
      });
      if (!UUID_RULE.test(req.params.id)) return err(400, "invalid_recording_id", "The recording id is not a UUID.");
      const who = signedIn(req);
      if (who.refusal) return who.refusal;
      const rec = recording(req, who.user);
      if (!rec) return err(404, "recording_not_found", "Recording not found.");
      return handler(req, rec);
    });
  }
  const clientId = (req) => (typeof req.json?.client_instance_id === "string" ? null : err(400, "invalid_body", "client_instance_id is required."));

  api("POST", "heartbeat/", (req, rec) => {
    const bad = clientId(req);
    if (bad) return bad;
    rec.heartbeats += 1;
    if (ACTIVE.has(rec.status)) grantLease(rec);
    const keepGoing = rec.should_continue && ACTIVE.has(rec.status);
    return { status: 200, json: { status: rec.status, recording: serviceRecording(rec), should_continue: keepGoing } };
  });

  api("POST", "stop-request/", (req, rec) => {
    const bad = clientId(req);
    if (bad) return bad;
    rec.stop_requests += 1;
    if (rec.status === "recording" || rec.status === "recovery_pending" || rec.status === "starting") rec.status = "stop_requested";
    return { status: 200, json: { ...serviceRecording(rec), status: rec.status } };
  });

  api("GET", "segments/status/", (req, rec) => {
    const confirmed = confirmedIndexes(rec);
    return {
      status: 200,
      json: {
        recording_uuid: rec.id,
        recording_status: rec.status,
        expected_segment_count: rec.expected_segment_count,
        audio_segments_closed_at: rec.audio_segments_closed_at,
        confirmed_segment_indexes: confirmed,
        confirmed_segment_count: confirmed.length,
        contiguous_confirmed_segment_count: contiguous(confirmed),
      },
    };
  });

  api("POST", "stop/", (req, rec) => {
    const { client_instance_id, segment_count, capture_closed_at } = req.json || {};
    if (typeof client_instance_id !== "string" || !isUint(segment_count) || typeof capture_closed_at !== "string")
      return err(400, "invalid_body", "client_instance_id, segment_count and capture_closed_at are required.");
    // A repeated declaration of the same count is accepted; another count after closing is not.
    if (rec.audio_segments_closed_at && rec.expected_segment_count !== segment_count) return err(409, "recording_already_finalized");
    if (rec.status === "cancelled") return err(409, "recording_already_finalized", "The recording was cancelled.");
    rec.stop_declarations += 1;
    rec.expected_segment_count = segment_count;
    rec.capture_closed_at = capture_closed_at;
    rec.ended_at = rec.ended_at ?? new Date().toISOString();
    if (ACCEPTING.has(rec.status) || rec.status === "starting") rec.status = "stopping";
    if (!rec.onClosed) whenClosed(rec);
    maybeClose(rec);
    return { status: 200, json: { ...serviceRecording(rec), status: rec.status } };
  });

  api("POST", "segments/upload-url/", (req, rec) => {
    const { value, error } = readSegmentBody(req.json);
    if (error) return error;
    const known = rec.segments.get(value.segment_index);
    if (known && known.confirmed) {
      if (known.checksum_sha256 !== value.checksum_sha256)
        return err(409, "segment_checksum_conflict", "The segment was confirmed with another checksum.");
    } else {
      if (rec.audio_segments_closed_at || !ACCEPTING.has(rec.status)) return notAccepting();
      if (rec.expected_segment_count !== null && value.segment_index >= rec.expected_segment_count)
        return err(409, "segment_index_out_of_range", "The segment index is beyond the declared segment count.");
      rec.segments.set(value.segment_index, {
        byte_size: value.byte_size,
        checksum_sha256: value.checksum_sha256,
        uploaded: known && known.checksum_sha256 === value.checksum_sha256 ? known.uploaded : null,
        confirmed: false,
        confirmations: known ? known.confirmations : 0,
      });
    }
    const token = crypto.randomBytes(16).toString("hex");
    const contentType = "application/octet-stream";
    st().uploads.set(token, {
      id: rec.id,
      index: value.segment_index,
      byteSize: value.byte_size,
      checksum: value.checksum_sha256,
      contentType,
    });
    const host = req.headers.host || "127.0.0.1";
    return {
      status: 200,
      json: {
        upload_url: `http://${host}/__upload-v2/${token}?X-Signature=${crypto.randomBytes(8).toString("hex")}`,
        method: "PUT",
        headers: { "Content-Type": contentType, "x-amz-meta-sha256": value.checksum_sha256 },
      },
    };
  });

  // The presigned upload: the object store checks what was signed.
  app.route("PUT", "/__upload-v2/:token", (req) => {
    const slot = st().uploads.get(req.params.token);
    if (!slot) return { status: 403, json: { code: "AccessDenied", message: "Unknown or expired upload address." } };
    if (req.headers["content-type"] !== slot.contentType || req.headers["x-amz-meta-sha256"] !== slot.checksum) {
      st().stats.rejectedUploads += 1;
      return { status: 403, json: { code: "SignatureDoesNotMatch", message: "Signed headers differ." } };
    }
    if (req.headers["x-session-token"] !== undefined || req.headers["x-desktop-version"] !== undefined) {
      st().stats.rejectedUploads += 1;
      return { status: 400, json: { code: "UnexpectedHeader", message: "The object store takes no API headers." } };
    }
    const sha = crypto.createHash("sha256").update(req.body).digest("hex");
    if (req.body.length !== slot.byteSize || sha !== slot.checksum) {
      st().stats.rejectedUploads += 1;
      return { status: 400, json: { code: "BadDigest", message: "Size or checksum differs from the announced one." } };
    }
    const rec = st().recordings.get(slot.id);
    const seg = rec && rec.segments.get(slot.index);
    if (seg && seg.checksum_sha256 === slot.checksum) {
      if (seg.uploaded) {
        seg.uploaded.count += 1;
        st().stats.duplicateUploads += 1;
      } else {
        seg.uploaded = { size: req.body.length, sha256: sha, count: 1, audio: req.body };
      }
    }
    st().stats.uploads += 1;
    st().uploads.delete(req.params.token);
    return { status: 200, body: "" };
  });

  api("POST", "segments/complete/", (req, rec) => {
    const { value, error } = readSegmentBody(req.json);
    if (error) return error;
    const seg = rec.segments.get(value.segment_index);
    if (seg && seg.confirmed && seg.checksum_sha256 === value.checksum_sha256) {
      seg.confirmations += 1;
      st().stats.duplicateConfirmations += 1;
      return { status: 200, json: { confirmed: true } };
    }
    if (rec.audio_segments_closed_at || !ACCEPTING.has(rec.status)) return notAccepting();
    if (!seg || !sameDigest(seg.checksum_sha256, value.checksum_sha256) || seg.byte_size !== value.byte_size)
      return err(409, "segment_not_announced", "No upload address was issued for this segment.");
    if (!seg.uploaded) return err(409, "segment_not_uploaded", "The segment's audio has not arrived.");
    seg.confirmed = true;
    seg.confirmations += 1;
    st().stats.confirmations += 1;
    maybeClose(rec);
    return { status: 200, json: { confirmed: true } };
  });

  api("POST", "confirm/", (req, rec) => {
    const bad = clientId(req);
    if (bad) return bad;
    if (rec.status === "starting") {
      rec.status = "recording";
      rec.started_at = rec.started_at ?? new Date().toISOString();
    }
    if (rec.status !== "recording") return err(409, "recording_not_confirmable", `The recording is ${rec.status}.`);
    rec.confirmed_at = rec.confirmed_at ?? new Date().toISOString();
    grantLease(rec);
    return { status: 200, json: serviceRecording(rec) };
  });

  api("POST", "cancel/", (req, rec) => {
    const bad = clientId(req);
    if (bad) return bad;
    rec.cancels += 1;
    if (ACTIVE.has(rec.status)) {
      rec.status = "cancelled";
      rec.ended_at = new Date().toISOString();
      rec.audio_segments_closed_at = rec.ended_at;
    } else if (rec.status !== "cancelled") {
      return err(409, "recording_already_finalized", `The recording is ${rec.status}.`);
    }
    return { status: 200, json: serviceRecording(rec) };
  });

  // ---- older sessions ----

  function patientsOf(user) {
    return app.state.workspace?.byUser.get(user.id)?.patients ?? new Map();
  }
  function recordingsOfSession(session) {
    return [...st().recordings.values()]
      .filter((r) => r.session_uuid === session.uuid)
      .sort((a, b) => b.created_at.localeCompare(a.created_at))
      .map(serviceRecording);
  }
  function sessionView(session, user) {
    const patients = patientsOf(user);
    const p = session.patient_uuid ? patients.get(session.patient_uuid) : null;
    let context = null;
    if (p) {
      const earlier = [...st().sessions.values()]
        .filter((o) => o.user_id === user.id && o.patient_uuid === p.uuid && o.uuid !== session.uuid && o.status === "validated")
        .sort((a, b) => b.validated_at.localeCompare(a.validated_at));
      const last = earlier[0];
      context = {
        validated_session_after_clinical_start: earlier.some((o) => o.validated_at > session.created_at),
        is_first_session: !last,
        last_session_summary: last ? { concise_summary: last.summary?.concise_summary ?? "", session_date: last.created_at.slice(0, 10) } : null,
      };
    }
    return {
      uuid: session.uuid,
      status: session.status,
      created_at: session.created_at,
      patient: p
        ? { uuid: p.uuid, first_name: p.first_name, last_name: p.last_name, date_of_birth: p.date_of_birth, recap: { content: p.summary?.current_situation ?? "" } }
        : null,
      patient_context: context,
      notes: session.notes ? { ...session.notes } : null,
      summary: session.summary ? { ...session.summary } : null,
      next_topics: session.next_topics ? { ...session.next_topics } : null,
      post_processing: { ...session.post_processing },
      recordings: recordingsOfSession(session),
    };
  }
  function newSession(user, fields = {}) {
    const now = new Date().toISOString();
    const session = {
      uuid: crypto.randomUUID(),
      user_id: user.id,
      status: fields.status === "validated" ? "validated" : "draft",
      created_at: fields.created_at ?? now,
      validated_at: fields.status === "validated" ? now : null,
      patient_uuid: fields.patient_uuid ?? null,
      notes: { content: fields.notes ?? "", updated_at: now },
      summary: fields.summary ?? null,
      next_topics: fields.next_topics ?? null,
      post_processing: { latest_status: fields.latest_status ?? null, latest_patient_context_snapshot_at: fields.snapshot_at ?? null },
    };
    st().sessions.set(session.uuid, session);
    return session;
  }
  function sessionApi(method, suffix, handler) {
    app.route(method, `/api/sessions/:id/${suffix}`, (req) => {
      const who = signedIn(req);
      if (who.refusal) return who.refusal;
      const session = st().sessions.get(req.params.id);
      if (!session || session.user_id !== who.user.id) return err(404, "not_found", "Session not found.");
      return handler(req, session, who.user);
    });
  }
  const activeOf = (session) => [...st().recordings.values()].find((r) => r.session_uuid === session.uuid && ACTIVE.has(r.status));

  sessionApi("GET", "", (req, session, user) => ({ status: 200, json: sessionView(session, user) }));
  sessionApi("DELETE", "", (req, session) => {
    if (activeOf(session)) return err(409, "conflict", "A capture of this session is still active.");
    st().sessions.delete(session.uuid);
    return { status: 204 };
  });
  const textField = (req, key, max = 200_000) => {
    const v = req.json?.[key];
    if (typeof v !== "string") return { error: err(400, "validation_error", "Invalid input.") };
    if (v.length > max) return { error: { status: 400, json: { code: "validation_error", message: "Invalid input.", errors: [{ field: key, message: `At most ${max} characters.` }] } } };
    return { value: v };
  };
  sessionApi("PATCH", "notes/", (req, session) => {
    const { value, error } = textField(req, "content");
    if (error) return error;
    session.notes = { content: value, updated_at: new Date().toISOString() };
    return { status: 200, json: session.notes };
  });
  sessionApi("PATCH", "summary/", (req, session) => {
    const key = ["concise_summary", "detailed_summary"].find((k) => typeof req.json?.[k] === "string");
    if (!key) return err(400, "validation_error", "Send concise_summary or detailed_summary.");
    session.summary = { concise_summary: "", detailed_summary: "", ...(session.summary ?? {}), [key]: req.json[key] };
    return { status: 200, json: session.summary };
  });
  sessionApi("PATCH", "next-topics/", (req, session) => {
    const { value, error } = textField(req, "content");
    if (error) return error;
    session.next_topics = { content: value };
    return { status: 200, json: session.next_topics };
  });
  sessionApi("PATCH", "patient/", (req, session, user) => {
    if (session.status === "validated") return err(409, "conflict", "A validated session keeps its person.");
    const id = req.json?.patient_uuid;
    if (id !== null && !patientsOf(user).has(id)) return { status: 400, json: { code: "validation_error", message: "Unknown patient.", errors: [{ field: "patient_uuid", message: "Unknown patient." }] } };
    session.patient_uuid = id;
    return { status: 200, json: sessionView(session, user) };
  });
  sessionApi("POST", "validate/", (req, session, user) => {
    if (session.status === "validated") return { status: 200, json: sessionView(session, user) };
    if (!session.patient_uuid) return err(400, "session_validation_missing_patient", "A patient must be assigned.");
    if (activeOf(session)) return err(409, "session_validation_active_recording", "A capture is still active.");
    const processed = [...st().recordings.values()].some(
      (r) => r.session_uuid === session.uuid && ["processing", "done", "done_partial"].includes(r.status),
    );
    if (!session.notes?.content.trim() && !processed) return err(400, "session_validation_missing_content", "Notes or a capture are required.");
    session.status = "validated";
    session.validated_at = new Date().toISOString();
    session.post_processing = { latest_status: "queued", latest_patient_context_snapshot_at: null };
    later(st().options.report_delay_ms, () => {
      const text = session.notes?.content.trim() || "Session captured without notes.";
      const first = text.split(/(?<=[.!?])\s+|\n+/)[0];
      session.summary = { concise_summary: first, detailed_summary: text };
      session.next_topics = { content: `- Follow up on: ${first}` };
      session.post_processing = { latest_status: "done", latest_patient_context_snapshot_at: new Date().toISOString() };
    });
    return { status: 200, json: sessionView(session, user) };
  });
  sessionApi("POST", "recordings/", (req, session, user) => {
    const key = req.headers["idempotency-key"];
    const client = req.headers["x-client-instance-id"];
    if (typeof key !== "string" || !key) return err(400, "validation_error", "Idempotency-Key is required.");
    if (typeof client !== "string" || !client) return err(400, "validation_error", "X-Client-Instance-Id is required.");
    st().requests.push({ method: "POST", action: "create", id: session.uuid, headers: { "idempotency-key": key, "x-client-instance-id": client }, json: null, at: Date.now() });
    const same = [...st().recordings.values()].find((r) => r.idempotency_key === key && r.user_id === user.id);
    if (same) {
      if (same.session_uuid !== session.uuid) return err(409, "idempotency_key_reused", "The key belongs to another session.");
      return { status: 200, json: serviceRecording(same) };
    }
    if (session.status === "validated") return err(409, "session_validated", "The session was added to the record.");
    if (activeOf(session)) return err(409, "conflict", "Another recording of this session is active.");
    const rec = newRecording(crypto.randomUUID(), { status: "starting", session_uuid: session.uuid, client_instance_id: client, user_id: user.id, idempotency_key: key });
    st().recordings.set(rec.id, rec);
    return { status: 201, json: serviceRecording(rec) };
  });

  // ---- control ----
  app.route("POST", "/__control/v2/sessions", (req) => {
    const b = req.json || {};
    const user = app.users.byEmail(b.email || app.users.users.keys().next().value);
    if (!user) return err(404, "not_found", "No such user.");
    const session = newSession(user, b);
    return { status: 200, json: sessionView(session, user) };
  });
  app.route("GET", "/__control/v2/sessions/:id", (req) => {
    const session = st().sessions.get(req.params.id);
    if (!session) return err(404, "not_found", "Session not found.");
    return { status: 200, json: sessionView(session, app.users.byId(session.user_id)) };
  });
  app.route("POST", "/__control/v2/recordings/:id/lease", (req) => {
    const rec = st().recordings.get(req.params.id);
    if (!rec) return err(404, "recording_not_found", "Recording not found.");
    const b = req.json || {};
    if (typeof b.should_continue === "boolean") rec.should_continue = b.should_continue;
    if (Number.isFinite(b.lease_expires_in_ms)) rec.lease_expires_at = new Date(Date.now() + b.lease_expires_in_ms).toISOString();
    return { status: 200, json: view(rec) };
  });
  app.route("GET", "/__control/v2/recordings", () => ({ status: 200, json: [...st().recordings.values()].map(view) }));
  app.route("GET", "/__control/v2/recordings/:id", (req) => {
    const rec = st().recordings.get(req.params.id);
    return rec ? { status: 200, json: view(rec) } : err(404, "recording_not_found", "Recording not found.");
  });
  // The audio that reached the object store for one segment (404 when none did).
  app.route("GET", "/__control/v2/recordings/:id/segments/:index/audio", (req) => {
    const rec = st().recordings.get(req.params.id);
    const seg = rec && rec.segments.get(Number(req.params.index));
    if (!seg || !seg.uploaded) return err(404, "not_uploaded", "No audio arrived for this segment.");
    return { status: 200, headers: { "content-type": "application/octet-stream" }, body: seg.uploaded.audio };
  });
  app.route("POST", "/__control/v2/recordings", (req) => {
    const { id, status, session_uuid, client_instance_id } = req.json || {};
    if (typeof id !== "string" || !id) return err(400, "invalid_body", "id is required.");
    st().recordings.set(id, newRecording(id, { status, session_uuid, client_instance_id }));
    return { status: 200, json: view(st().recordings.get(id)) };
  });
  app.route("POST", "/__control/v2/recordings/:id/status", (req) => {
    const rec = st().recordings.get(req.params.id);
    if (!rec) return err(404, "recording_not_found", "Recording not found.");
    const { status, close_segments, confirm } = req.json || {};
    if (typeof status === "string") rec.status = status;
    if (close_segments === true && !rec.audio_segments_closed_at) rec.audio_segments_closed_at = new Date().toISOString();
    if (close_segments === false) rec.audio_segments_closed_at = null;
    // Marks segments as held by the service without an upload (as if another client sent them).
    if (Array.isArray(confirm))
      for (const i of confirm.filter(isUint))
        rec.segments.set(i, { byte_size: 0, checksum_sha256: "", uploaded: null, confirmed: true, confirmations: 1 });
    return { status: 200, json: view(rec) };
  });
  app.route("POST", "/__control/v2/options", (req) => {
    const b = req.json || {};
    if (typeof b.auto_declare === "boolean") st().autoDeclare = b.auto_declare;
    for (const k of ["lease_ms", "processing_delay_ms", "report_delay_ms"]) if (Number.isFinite(b[k]) && b[k] >= 0) st().options[k] = b[k];
    return { status: 200, json: { auto_declare: st().autoDeclare, ...st().options } };
  });
  app.route("GET", "/__control/v2/stats", () => ({
    status: 200,
    json: { ...st().stats, recordings: st().recordings.size, open_upload_addresses: st().uploads.size },
  }));
  app.route("GET", "/__control/v2/requests", () => ({ status: 200, json: st().requests }));
  app.route("DELETE", "/__control/v2", () => {
    for (const t of st().timers) clearTimeout(t);
    app.state.v2 = freshState();
    return { status: 200, json: null };
  });
}
