// The service's v3 recording API as the desktop client and the interface use it, with real state:
// recordings and their statuses, segments announced, uploaded (size and SHA-256 checked) and
// confirmed, stop declarations, cancellations and incidents. Upload addresses point back at this
// same service (PUT /__upload/<token>), so the presigned upload is a real second request.
//
// Control endpoints (tests and the development run):
//   GET    /__control/v3/recordings           every recording's state
//   GET    /__control/v3/recordings/:id       one recording's state (404 when unknown)
//   POST   /__control/v3/recordings           declare {id, status?, session_uuid?, client_instance_id?}
//   POST   /__control/v3/recordings/:id/status  {status?, close_segments?}: set the service's view
//   POST   /__control/v3/options              {auto_declare: bool}: unknown ids are declared on first use
//   GET    /__control/v3/recordings/:id/segments/:index/audio  the uploaded PCM of one segment
//   GET    /__control/v3/stats                totals (uploads, duplicates, rejections)
//   DELETE /__control/v3                      forget everything
// A recording declared through the API belongs to the signed-in user who declared it (and to that
// user's session): other users are answered 404 for it. One declared through the control hook has
// no owner and is open to any signed-in user (fixtures of the native delivery tests).
// Faults (network cut, delays, 401, 403, 429, 5xx, "recording_segments_closed") go through the
// core's /__control/faults.
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const ACCEPTING = new Set(["recording", "stopping", "interrupted"]);
const MAX_SEGMENT_BYTES = 320000;

// The uploaded audio, one piece after another in a file that has no name: removed as soon as it is
// opened, it goes with the process, also one that is killed. The service's memory holds only
// where each piece lies; kept in memory instead, every segment's bytes were new pages of the
// process (each faulted in), and the process grew by the whole of what arrived.
class AudioFile {
  constructor() {
    this.fd = null;
    this.end = 0;
  }
  put(bytes) {
    if (this.fd === null) {
      const dir = fs.existsSync("/dev/shm") ? "/dev/shm" : os.tmpdir();
      const file = path.join(dir, `devservice-audio-${process.pid}-${crypto.randomBytes(6).toString("hex")}`);
      this.fd = fs.openSync(file, "wx+", 0o600);
      fs.unlinkSync(file);
    }
    const piece = { at: this.end, length: bytes.length };
    for (let done = 0; done < bytes.length; )
      done += fs.writeSync(this.fd, bytes, done, bytes.length - done, piece.at + done);
    this.end += bytes.length;
    return piece;
  }
  get(piece) {
    const out = Buffer.allocUnsafe(piece.length);
    for (let done = 0; done < piece.length; ) {
      const n = fs.readSync(this.fd, out, done, piece.length - done, piece.at + done);
      if (n === 0) throw new Error("the stored audio ended early");
      done += n;
    }
    return out;
  }
  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

function freshState() {
  return {
    audio: new AudioFile(),
    recordings: new Map(),
    uploads: new Map(), // token -> {id, index, byteSize, checksum, contentType}
    autoDeclare: false,
    options: { oneActivePerSession: false },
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
    created_at: Date.now(),
    ended_at: null,
    audio_segments_closed_at: null,
    stop_segment_count: null,
    stop_declarations: 0,
    cancellations: 0,
    heartbeats: 0,
    last_heartbeat_at: null,
    incidents: [],
    segments: new Map(), // index -> {byte_size, checksum_sha256, uploaded: {size, sha256, count} | null, confirmed, confirmations}
    confirmed_prefix: 0, // segments 0 .. confirmed_prefix - 1 are confirmed
  };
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
      rms: s.uploaded ? uploadedRms(s.uploaded) : null,
      confirmed: s.confirmed,
      confirmations: s.confirmations,
    }));
  return {
    id: rec.id,
    status: rec.status,
    session_uuid: rec.session_uuid,
    client_instance_id: rec.client_instance_id,
    user_id: rec.user_id,
    audio_segments_closed_at: rec.audio_segments_closed_at,
    stop_segment_count: rec.stop_segment_count,
    stop_declarations: rec.stop_declarations,
    cancellations: rec.cancellations,
    heartbeats: rec.heartbeats,
    incidents: rec.incidents,
    confirmed_segment_indexes: confirmedIndexes(rec),
    segments,
  };
}

function confirmedIndexes(rec) {
  return [...rec.segments.entries()].filter(([, s]) => s.confirmed).map(([i]) => i).sort((a, b) => a - b);
}

const err = (status, code, message) => ({ status, json: { code, message } });
const closedError = () => err(409, "recording_segments_closed", "The recording's audio segments are closed.");

// The capture loss the client reported ("tauri_capture_data_loss", the latest report holds), or
// null. Its counts are decimal texts.
export function reportedCaptureLoss(rec) {
  const report = rec.incidents.findLast((i) => i.code === "tauri_capture_data_loss");
  if (!report) return null;
  const count = (text) => (/^[0-9]+$/.test(text ?? "") ? Number(text) : 0);
  return { segments: count(report.details.lost_segment_count), buffers: count(report.details.lost_buffer_count) };
}

// Closes the segments once a declared stop's segments are all confirmed. The stop's count is the
// number of segments the client wrote: without a reported loss they are 0 to count - 1; a capture
// that lost segments on the way leaves gaps in its indexes, and then that many confirmed
// segments, whatever their indexes, are all there is.
function maybeClose(rec) {
  if (rec.audio_segments_closed_at || rec.stop_segment_count === null) return;
  const loss = reportedCaptureLoss(rec);
  if (loss && loss.segments + loss.buffers > 0) {
    if (confirmedIndexes(rec).length < rec.stop_segment_count) return;
  } else {
    // A confirmed segment stays confirmed: the run of confirmed indexes from 0 only grows, and
    // each confirmation looks on from where the last one stopped.
    let i = rec.confirmed_prefix;
    while (i < rec.stop_segment_count && rec.segments.get(i)?.confirmed) i++;
    rec.confirmed_prefix = i;
    if (i < rec.stop_segment_count) return;
  }
  rec.audio_segments_closed_at = new Date().toISOString();
  rec.ended_at = rec.audio_segments_closed_at;
  rec.status = "stopped";
}

// RMS of 16-bit little-endian PCM, as a fraction of full scale.
function pcmRms(buffer) {
  const n = Math.floor(buffer.length / 2);
  if (n === 0) return 0;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const x = buffer.readInt16LE(i * 2) / 32768;
    sum += x * x;
  }
  return Math.sqrt(sum / n);
}

// The RMS of an uploaded segment's audio, worked out once, when first asked for.
export function uploadedRms(uploaded) {
  uploaded.rms ??= pcmRms(uploaded.audio.bytes());
  return uploaded.rms;
}

function isUint(v) {
  return Number.isInteger(v) && v >= 0;
}

function readSegmentBody(json) {
  if (!json || typeof json !== "object") return { error: err(400, "invalid_body", "Expected a JSON object.") };
  const { client_instance_id, segment_index, byte_size, checksum_sha256 } = json;
  if (typeof client_instance_id !== "string") return { error: err(400, "invalid_body", "client_instance_id is required.") };
  if (!isUint(segment_index)) return { error: err(400, "invalid_body", "segment_index must be a non-negative integer.") };
  if (!isUint(byte_size) || byte_size > MAX_SEGMENT_BYTES || byte_size % 2 !== 0)
    return { error: err(400, "invalid_body", "byte_size must be an even integer of at most 320000.") };
  if (typeof checksum_sha256 !== "string" || !/^[0-9a-f]{64}$/.test(checksum_sha256))
    return { error: err(400, "invalid_body", "checksum_sha256 must be 64 lower-case hex digits.") };
  return { value: { client_instance_id, segment_index, byte_size, checksum_sha256 } };
}

export function register(app) {
  app.state.v3 = freshState();
  const st = () => app.state.v3;

  // Every API request: a live session of a user, then the recording.
  // The desktop client names its session in X-Session-Token, a browser page by its cookie.
  const userOf = (req) => app.users.userOfRequest(req);
  const unauthenticated = () => err(401, "not_authenticated", "Authentication required.");
  function recording(req, user) {
    const id = req.params.id;
    let rec = st().recordings.get(id);
    if (!rec && st().autoDeclare) {
      rec = newRecording(id, { client_instance_id: req.json?.client_instance_id ?? null, user_id: user.id });
      st().recordings.set(id, rec);
    }
    if (rec && rec.user_id !== null && rec.user_id !== user.id) return null;
    return rec || null;
  }
  // The owner of a session the workspace knows, or undefined for a session it does not know.
  function sessionOwner(sessionUuid) {
    for (const [userId, records] of app.state.workspace?.byUser ?? []) {
      if (records.sessions?.has(sessionUuid)) return userId;
    }
    return undefined;
  }
  function api(method, action, handler) {
    app.route(method, `/api/v3/recordings/:id/${action}`, async (req) => {
      const user = userOf(req);
      if (!user) return unauthenticated();
      const rec = recording(req, user);
      if (!rec) return err(404, "recording_not_found", "Recording not found.");
      return handler(req, rec);
    });
  }

  // Declaring a recording (the interface does this before it sets the delivery context).
  app.route("POST", "/api/v3/sessions/:session/recordings/", (req) => {
    const user = userOf(req);
    if (!user) return unauthenticated();
    const owner = sessionOwner(req.params.session);
    if (owner !== undefined && owner !== user.id) return err(404, "not_found", "Session not found.");
    const { recording_uuid, client_instance_id } = req.json || {};
    if (typeof recording_uuid !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(recording_uuid))
      return err(400, "invalid_body", "recording_uuid is required.");
    if (typeof client_instance_id !== "string" || !client_instance_id) return err(400, "invalid_body", "client_instance_id is required.");
    const existing = st().recordings.get(recording_uuid);
    if (existing && existing.user_id !== null && existing.user_id !== user.id) return err(409, "conflict", "The recording id is taken.");
    if (existing && existing.status === "recording") return err(409, "recording_already_active", "The recording is already active.");
    const active = [...st().recordings.values()].find(
      (r) => r.user_id === user.id && r.session_uuid === req.params.session && r.status === "recording" && st().options.oneActivePerSession,
    );
    if (active) return err(409, "recording_already_active", "A recording of this session is already active.");
    const rec = newRecording(recording_uuid, { session_uuid: req.params.session, client_instance_id, user_id: user.id });
    st().recordings.set(recording_uuid, rec);
    return { status: 201, json: { recording_uuid, status: rec.status } };
  });

  api("POST", "heartbeat/", (req, rec) => {
    if (typeof req.json?.client_instance_id !== "string") return err(400, "invalid_body", "client_instance_id is required.");
    rec.heartbeats += 1;
    rec.last_heartbeat_at = Date.now();
    return { status: 200, json: { status: rec.status } };
  });

  api("GET", "segments/status/", (req, rec) => ({
    status: 200,
    json: {
      recording_status: rec.status,
      confirmed_segment_indexes: confirmedIndexes(rec),
      audio_segments_closed_at: rec.audio_segments_closed_at,
    },
  }));

  api("POST", "segments/upload-url/", (req, rec) => {
    const { value, error } = readSegmentBody(req.json);
    if (error) return error;
    if (rec.audio_segments_closed_at || !ACCEPTING.has(rec.status)) return closedError();
    const loss = reportedCaptureLoss(rec);
    const gaps = loss && loss.segments + loss.buffers > 0;
    if (rec.stop_segment_count !== null && !gaps && value.segment_index >= rec.stop_segment_count)
      return err(409, "segment_index_out_of_range", "The segment index is beyond the declared segment count.");
    const known = rec.segments.get(value.segment_index);
    if (known && known.confirmed && known.checksum_sha256 !== value.checksum_sha256)
      return err(409, "segment_checksum_conflict", "The segment was confirmed with another checksum.");
    if (!known || !known.confirmed) {
      rec.segments.set(value.segment_index, {
        byte_size: value.byte_size,
        checksum_sha256: value.checksum_sha256,
        uploaded: known && known.checksum_sha256 === value.checksum_sha256 ? known.uploaded : null,
        confirmed: false,
        confirmations: known ? known.confirmations : 0,
      });
    }
    const token = crypto.randomBytes(16).toString("hex");
    const contentType = "audio/L16; rate=16000; channels=1";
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
        upload_url: `http://${host}/__upload/${token}?X-Signature=${crypto.randomBytes(8).toString("hex")}`,
        method: "PUT",
        headers: { "content-type": contentType, "x-amz-checksum-sha256": value.checksum_sha256 },
      },
    };
  });

  // The presigned upload: the object store checks what was signed.
  app.route("PUT", "/__upload/:token", (req) => {
    const slot = st().uploads.get(req.params.token);
    if (!slot) return { status: 403, json: { code: "AccessDenied", message: "Unknown or expired upload address." } };
    if (req.headers["content-type"] !== slot.contentType || req.headers["x-amz-checksum-sha256"] !== slot.checksum) {
      st().stats.rejectedUploads += 1;
      return { status: 403, json: { code: "SignatureDoesNotMatch", message: "Signed headers differ." } };
    }
    if (req.headers["x-session-token"] !== undefined) {
      st().stats.rejectedUploads += 1;
      return { status: 400, json: { code: "UnexpectedHeader", message: "The object store does not take session tokens." } };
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
        // The bytes go to the audio file; their RMS is worked out when a view first asks for it,
        // not on the upload's way.
        const audio = st().audio;
        const piece = audio.put(req.body);
        seg.uploaded = { size: req.body.length, sha256: sha, count: 1, audio: { bytes: () => audio.get(piece) } };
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
    if (rec.audio_segments_closed_at || !ACCEPTING.has(rec.status)) return closedError();
    if (!seg || seg.checksum_sha256 !== value.checksum_sha256 || seg.byte_size !== value.byte_size)
      return err(409, "segment_not_announced", "No upload address was issued for this segment.");
    if (!seg.uploaded) return err(409, "segment_not_uploaded", "The segment's audio has not arrived.");
    seg.confirmed = true;
    seg.confirmations += 1;
    st().stats.confirmations += 1;
    maybeClose(rec);
    return { status: 200, json: { confirmed: true } };
  });

  api("POST", "stop/", (req, rec) => {
    const { client_instance_id, segment_count } = req.json || {};
    if (typeof client_instance_id !== "string" || !isUint(segment_count))
      return err(400, "invalid_body", "client_instance_id and segment_count are required.");
    if (rec.status === "cancelled" || rec.audio_segments_closed_at) return closedError();
    rec.stop_declarations += 1;
    rec.stop_segment_count = segment_count;
    if (rec.status === "recording" || rec.status === "interrupted") rec.status = "stopping";
    maybeClose(rec);
    return { status: 200, json: { status: rec.status } };
  });

  api("POST", "cancel/", (req, rec) => {
    if (typeof req.json?.client_instance_id !== "string") return err(400, "invalid_body", "client_instance_id is required.");
    if (rec.status === "cancelled") {
      rec.cancellations += 1;
      return { status: 200, json: { status: rec.status } };
    }
    if (rec.audio_segments_closed_at) return closedError();
    rec.cancellations += 1;
    rec.status = "cancelled";
    rec.audio_segments_closed_at = new Date().toISOString();
    rec.ended_at = rec.audio_segments_closed_at;
    return { status: 200, json: { status: rec.status } };
  });

  api("POST", "incidents/", (req, rec) => {
    const { source, code, details } = req.json || {};
    if (typeof source !== "string" || typeof code !== "string" || !details || typeof details !== "object")
      return err(400, "invalid_body", "source, code and details are required.");
    if (!Object.values(details).every((v) => typeof v === "string"))
      return err(400, "invalid_body", "Every detail value must be a string.");
    const { occurred_at } = req.json;
    if (occurred_at !== undefined && (typeof occurred_at !== "string" || Number.isNaN(Date.parse(occurred_at))))
      return err(400, "invalid_body", "occurred_at must be an ISO 8601 time.");
    if (rec.incidents.length >= 200) return err(429, "too_many_incidents", "Too many incidents for this recording.");
    rec.incidents.push({ source, code, details, occurred_at: occurred_at ?? null, at: Date.now() });
    if (code === "tauri_capture_data_loss") maybeClose(rec);
    return { status: 201, json: { accepted: true } };
  });

  // ---- control ----
  app.route("GET", "/__control/v3/recordings", () => ({ status: 200, json: [...st().recordings.values()].map(view) }));
  app.route("GET", "/__control/v3/recordings/:id", (req) => {
    const rec = st().recordings.get(req.params.id);
    return rec ? { status: 200, json: view(rec) } : err(404, "recording_not_found", "Recording not found.");
  });
  app.route("GET", "/__control/v3/recordings/:id/segments/:index/audio", (req) => {
    const seg = st().recordings.get(req.params.id)?.segments.get(Number(req.params.index));
    if (!seg?.uploaded?.audio) return err(404, "segment_not_found", "No audio for this segment.");
    return { status: 200, body: seg.uploaded.audio.bytes(), headers: { "content-type": "application/octet-stream" } };
  });
  app.route("POST", "/__control/v3/recordings", (req) => {
    const { id, status, session_uuid, client_instance_id } = req.json || {};
    if (typeof id !== "string" || !id) return err(400, "invalid_body", "id is required.");
    st().recordings.set(id, newRecording(id, { status, session_uuid, client_instance_id }));
    return { status: 200, json: view(st().recordings.get(id)) };
  });
  app.route("POST", "/__control/v3/recordings/:id/status", (req) => {
    const rec = st().recordings.get(req.params.id);
    if (!rec) return err(404, "recording_not_found", "Recording not found.");
    const { status, close_segments } = req.json || {};
    if (typeof status === "string") rec.status = status;
    if (close_segments === true && !rec.audio_segments_closed_at) rec.audio_segments_closed_at = new Date().toISOString();
    if (close_segments === false) rec.audio_segments_closed_at = null;
    return { status: 200, json: view(rec) };
  });
  app.route("POST", "/__control/v3/options", (req) => {
    if (typeof req.json?.auto_declare === "boolean") st().autoDeclare = req.json.auto_declare;
    if (typeof req.json?.one_active_per_session === "boolean") st().options.oneActivePerSession = req.json.one_active_per_session;
    return { status: 200, json: { auto_declare: st().autoDeclare, one_active_per_session: st().options.oneActivePerSession } };
  });
  app.route("GET", "/__control/v3/stats", () => ({
    status: 200,
    json: { ...st().stats, recordings: st().recordings.size, open_upload_addresses: st().uploads.size },
  }));
  app.route("DELETE", "/__control/v3", () => {
    app.state.v3.audio.close();
    app.state.v3 = freshState();
    return { status: 200, json: null };
  });
}
