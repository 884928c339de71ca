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
// Faults (network cut, delays, 401, 403, 429, 5xx, terminal codes) go through the core's
// /__control/faults.
import crypto from "node:crypto";

const ACCEPTING = new Set(["recording", "stopping", "stop_requested", "recovery_pending"]);
const MAX_SEGMENT_BYTES = 320000;
const UUID_RULE = /^[0-9A-Fa-f-]+$/;

function freshState() {
  return {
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
    confirmed_segment_indexes: confirmedIndexes(rec),
    segments,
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
  rec.status = "stopped";
}

const isUint = (v) => Number.isInteger(v) && v >= 0;
const sameDigest = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

function readSegmentBody(json) {
  if (!json || typeof json !== "object") return { error: err(400, "invalid_body", "Expected a JSON object.") };
  const { client_instance_id, segment_index, byte_size, checksum_sha256 } = json;
  if (typeof client_instance_id !== "string") return { error: err(400, "invalid_body", "client_instance_id is required.") };
  if (!isUint(segment_index)) return { error: err(400, "invalid_body", "segment_index must be a non-negative integer.") };
  if (!isUint(byte_size) || byte_size > MAX_SEGMENT_BYTES || byte_size % 2 !== 0)
    return { error: err(400, "invalid_body", "byte_size must be an even integer of at most 320000.") };
  if (typeof checksum_sha256 !== "string" || !/^[0-9a-fA-F]{64}$/.test(checksum_sha256))
    return { error: err(400, "invalid_body", "checksum_sha256 must be 64 hex digits.") };
  return { value: { client_instance_id, segment_index, byte_size, checksum_sha256: checksum_sha256.toLowerCase() } };
}

export function register(app) {
  app.state.v2 = freshState();
  const st = () => app.state.v2;

  function authorize(req) {
    const token = req.headers["x-session-token"];
    if (typeof token !== "string" || token.trim() === "") return err(401, "not_authenticated", "Authentication required.");
    if (!app.users.liveUser(token)) return err(401, "not_authenticated", "Invalid session token.");
    if (typeof req.headers["x-desktop-version"] !== "string" || req.headers["x-desktop-version"] === "")
      return err(400, "invalid_headers", "x-desktop-version is required.");
    if (req.headers["accept"] !== "application/json") return err(406, "not_acceptable", "The API answers JSON only.");
    return null;
  }
  function recording(req) {
    const id = req.params.id;
    let rec = st().recordings.get(id);
    if (!rec && st().autoDeclare) {
      rec = newRecording(id, { client_instance_id: req.json?.client_instance_id ?? null });
      st().recordings.set(id, rec);
    }
    return rec || null;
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
        },
        json: req.json ?? null,
        at: Date.now(),
      });
      if (!UUID_RULE.test(req.params.id)) return err(400, "invalid_recording_id", "The recording id is not a UUID.");
      const denied = authorize(req);
      if (denied) return denied;
      const rec = recording(req);
      if (!rec) return err(404, "recording_not_found", "Recording not found.");
      return handler(req, rec);
    });
  }
  const clientId = (req) => (typeof req.json?.client_instance_id === "string" ? null : err(400, "invalid_body", "client_instance_id is required."));

  api("POST", "heartbeat/", (req, rec) => {
    const bad = clientId(req);
    if (bad) return bad;
    rec.heartbeats += 1;
    return { status: 200, json: { status: rec.status } };
  });

  api("POST", "stop-request/", (req, rec) => {
    const bad = clientId(req);
    if (bad) return bad;
    rec.stop_requests += 1;
    if (rec.status === "recording" || rec.status === "recovery_pending") rec.status = "stop_requested";
    return { status: 200, json: { status: rec.status } };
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
    rec.stop_declarations += 1;
    rec.expected_segment_count = segment_count;
    rec.capture_closed_at = capture_closed_at;
    if (ACCEPTING.has(rec.status)) rec.status = "stopping";
    maybeClose(rec);
    return { status: 200, json: { status: rec.status } };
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

  // ---- control ----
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
    if (typeof req.json?.auto_declare === "boolean") st().autoDeclare = req.json.auto_declare;
    return { status: 200, json: { auto_declare: st().autoDeclare } };
  });
  app.route("GET", "/__control/v2/stats", () => ({
    status: 200,
    json: { ...st().stats, recordings: st().recordings.size, open_upload_addresses: st().uploads.size },
  }));
  app.route("GET", "/__control/v2/requests", () => ({ status: 200, json: st().requests }));
  app.route("DELETE", "/__control/v2", () => {
    app.state.v2 = freshState();
    return { status: 200, json: null };
  });
}
