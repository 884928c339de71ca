// Dictation of the signed-in user into one of their v3 sessions: the create call grants a
// short-lived dictation with a one-time socket token; the socket takes 16 kHz mono 16-bit PCM in
// binary frames and answers with transcription messages. By default pocketsphinx transcribes what
// arrives (see ../dictation/recogniser.mjs); a test may script the service's answers instead.
//
// Control endpoints:
//   GET    /__control/dictations              every dictation with what its socket received
//   GET    /__control/dictations/:id          one dictation
//   GET    /__control/dictations/:id/pcm      the PCM it received (raw bytes)
//   POST   /__control/dictation/script        {steps: [...]} answers of every later dictation
//   POST   /__control/dictation/options       {max_duration_seconds?, result_timeout_seconds?}
//   DELETE /__control/dictation               forget everything (script and options too)
//
// A scripted step: {on, bytes?, send?, raw?, close?, delay_ms?}. `on` is "open" (socket
// connected), "audio" (once `bytes` bytes of audio have arrived, once), "stop" or "cancel" (the
// client's text messages). `send` is a message object (its `dictation_id` is filled in unless
// given), `raw` a text sent as it stands, `close` a close code. Without a script the service sends
// "ready" at once, a "segment" per utterance, and "completed" after the client's stop.
import crypto from "node:crypto";
import { formatTranscript, recognise, recogniserAvailable, UtteranceCutter } from "../dictation/recogniser.mjs";

const MODES = new Set(["live_raw", "deferred_raw", "deferred_formatted"]);
const PLATFORMS = new Set(["tauri", "web"]);
const MAX_FRAME_BYTES = 32768;
const MAX_TEXT_MESSAGE = 4096;
const KEPT_FRAME_SIZES = 20000;

const err = (status, code, message) => ({ status, json: { code, message } });

function freshState() {
  return {
    dictations: new Map(),
    script: null,
    options: { max_duration_seconds: 300, result_timeout_seconds: 45 },
  };
}

function view(d) {
  return {
    dictation_id: d.id,
    user_id: d.userId,
    session_uuid: d.sessionUuid,
    mode: d.mode,
    platform: d.platform,
    status: d.status,
    abandoned: d.abandoned,
    connected: d.connected,
    audio_bytes: d.audioBytes,
    frame_count: d.frameCount,
    largest_frame: d.largestFrame,
    frame_sizes: d.frameSizes,
    client_messages: d.clientMessages,
    sent: d.sent,
    result_text: d.resultText,
  };
}

export function register(app) {
  app.state.dictation = freshState();
  const st = () => app.state.dictation;

  function sessionOf(user, uuid) {
    return app.state.workspace?.byUser.get(user.id)?.sessions.get(uuid) ?? null;
  }

  app.route("POST", "/api/v3/sessions/:session/dictations/", (req) => {
    const user = app.users.userOfRequest(req);
    if (!user) return err(401, "not_authenticated", "Authentication credentials were not provided.");
    if (!sessionOf(user, req.params.session)) return err(404, "session_not_found", "Session not found.");
    const { mode, platform } = req.json || {};
    if (!MODES.has(mode)) return err(400, "invalid_mode", "Unknown dictation mode.");
    if (!PLATFORMS.has(platform)) return err(400, "invalid_platform", "Unknown platform.");
    for (const d of st().dictations.values()) {
      if (d.sessionUuid === req.params.session && d.userId === user.id && ["granted", "streaming", "finalizing"].includes(d.status)) {
        return err(409, "dictation_already_active", "A dictation is already running for this session.");
      }
    }
    const id = crypto.randomUUID();
    const token = crypto.randomBytes(24).toString("base64url");
    const dictation = {
      id,
      userId: user.id,
      sessionUuid: req.params.session,
      mode,
      platform,
      token,
      status: "granted",
      abandoned: false,
      connected: false,
      audioBytes: 0,
      frameCount: 0,
      largestFrame: 0,
      frameSizes: [],
      clientMessages: [],
      sent: [],
      pcm: [],
      resultText: null,
      connection: null,
      createdAt: Date.now(),
    };
    st().dictations.set(id, dictation);
    const { max_duration_seconds, result_timeout_seconds } = st().options;
    return {
      status: 201,
      json: { dictation_id: id, ws_path: `/ws/dictations/${id}/`, token, mode, max_duration_seconds, result_timeout_seconds },
    };
  });

  app.route("POST", "/api/v3/sessions/:session/dictations/:id/abandon/", (req) => {
    const user = app.users.userOfRequest(req);
    if (!user) return err(401, "not_authenticated", "Authentication credentials were not provided.");
    const d = st().dictations.get(req.params.id);
    if (!d || d.userId !== user.id || d.sessionUuid !== req.params.session) return err(404, "dictation_not_found", "Dictation not found.");
    d.abandoned = true;
    if (d.status !== "completed") d.status = "abandoned";
    d.connection?.close(1000, "abandoned");
    return { status: 200, json: { status: "abandoned" } };
  });

  app.websocket("/ws/dictations/:id/", (req, connect) => {
    const d = st().dictations.get(req.params.id);
    const token = req.query.get("token");
    if (!d || typeof token !== "string" || token.length !== d.token.length || !crypto.timingSafeEqual(Buffer.from(token), Buffer.from(d.token))) {
      return { status: 401, text: "Unauthorized" };
    }
    if (d.connected || d.status !== "granted") return { status: 409, text: "Conflict" };
    const connection = connect();
    if (!connection) return null;
    d.connected = true;
    d.status = "streaming";
    d.connection = connection;
    const script = st().script;
    runSession(d, connection, script ? scriptedAnswers(d, script) : recognisedAnswers(d));
    return null;
  });

  // ---- the two ways of answering ----

  function sender(d, connection) {
    return (message) => {
      const text = typeof message === "string" ? message : JSON.stringify({ dictation_id: d.id, ...message });
      d.sent.push(text);
      connection.send(text);
    };
  }

  function runSession(d, connection, answers) {
    const limitBytes = st().options.max_duration_seconds * 32000;
    let limitReached = false;
    answers.open(connection);
    connection.on("message", (data, binary) => {
      if (d.status !== "streaming" && d.status !== "finalizing") return;
      if (binary) {
        d.frameCount += 1;
        d.largestFrame = Math.max(d.largestFrame, data.length);
        if (d.frameSizes.length < KEPT_FRAME_SIZES) d.frameSizes.push(data.length);
        if (data.length > MAX_FRAME_BYTES) return answers.fail("frame_too_large");
        if (data.length % 2 !== 0) return answers.fail("invalid_audio");
        if (d.status !== "streaming" || limitReached) return;
        d.audioBytes += data.length;
        d.pcm.push(data);
        answers.audio(data);
        if (d.audioBytes >= limitBytes) {
          limitReached = true;
          answers.limit();
        }
        return;
      }
      if (data.length > MAX_TEXT_MESSAGE) return answers.fail("invalid_message");
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        return answers.fail("invalid_message");
      }
      d.clientMessages.push(message);
      if (message?.type === "stop") {
        if (d.status !== "streaming") return;
        d.status = "finalizing";
        answers.stop();
      } else if (message?.type === "cancel") {
        d.status = "cancelled";
        answers.cancel();
        connection.close(1000, "cancelled");
      } else {
        answers.fail("invalid_message");
      }
    });
    connection.on("close", () => {
      d.connection = null;
      if (d.status === "streaming" || d.status === "finalizing") d.status = "disconnected";
    });
  }

  function recognisedAnswers(d) {
    let send = null;
    let sequence = 0;
    const texts = [];
    let chain = Promise.resolve();
    const cutter = new UtteranceCutter((pcm) => {
      chain = chain.then(async () => {
        const heard = await recognise(pcm);
        for (const text of heard) {
          if (d.status !== "streaming" && d.status !== "finalizing") return;
          texts.push(text);
          send({ type: "segment", text, sequence: ++sequence });
        }
      });
    });
    const fail = (code) => {
      if (!send) return;
      d.status = "failed";
      send({ type: "error", code });
      d.connection?.close(1000, code);
    };
    return {
      open(connection) {
        send = sender(d, connection);
        if (!recogniserAvailable()) return fail("transcriber_unavailable");
        send({ type: "ready" });
      },
      audio(pcm) {
        cutter.push(pcm);
      },
      limit() {
        send({ type: "finalizing" });
      },
      stop() {
        cutter.flush();
        chain = chain.then(async () => {
          if (d.status !== "finalizing") return;
          let text;
          if (d.mode === "deferred_formatted") {
            send({ type: "formatting" });
            text = formatTranscript(texts);
          } else {
            text = texts.join(" ");
          }
          d.status = "completed";
          d.resultText = text;
          send({ type: "completed", text });
          d.connection?.close(1000, "completed");
        });
      },
      cancel() {},
      fail,
    };
  }

  function scriptedAnswers(d, script) {
    let send = null;
    let connection = null;
    const fired = new Set();
    const run = (on, bytes) => {
      script.steps.forEach((step, index) => {
        if (step.on !== on || fired.has(index)) return;
        if (on === "audio" && bytes < (step.bytes ?? 0)) return;
        fired.add(index);
        const act = () => {
          if (!connection?.open) return;
          if (step.raw !== undefined) {
            d.sent.push(step.raw);
            connection.send(step.raw);
          }
          if (step.send) {
            if (step.send.type === "completed") {
              d.status = "completed";
              d.resultText = step.send.text ?? null;
            }
            send(step.send);
          }
          if (step.close) connection.close(step.close);
        };
        if (step.delay_ms) setTimeout(act, step.delay_ms);
        else act();
      });
    };
    return {
      open(c) {
        connection = c;
        send = sender(d, c);
        run("open", 0);
      },
      audio() {
        run("audio", d.audioBytes);
      },
      limit() {
        run("limit", d.audioBytes);
      },
      stop() {
        run("stop", d.audioBytes);
      },
      cancel() {
        run("cancel", d.audioBytes);
      },
      fail(code) {
        d.status = "failed";
        send?.({ type: "error", code });
        connection?.close(1000, code);
      },
    };
  }

  // ---- control ----
  app.route("GET", "/__control/dictations", () => ({ status: 200, json: [...st().dictations.values()].map(view) }));
  app.route("GET", "/__control/dictations/:id", (req) => {
    const d = st().dictations.get(req.params.id);
    return d ? { status: 200, json: view(d) } : err(404, "dictation_not_found", "Dictation not found.");
  });
  app.route("GET", "/__control/dictations/:id/pcm", (req) => {
    const d = st().dictations.get(req.params.id);
    if (!d) return err(404, "dictation_not_found", "Dictation not found.");
    return { status: 200, headers: { "content-type": "application/octet-stream" }, body: Buffer.concat(d.pcm) };
  });
  app.route("POST", "/__control/dictation/script", (req) => {
    const steps = req.json?.steps;
    if (!Array.isArray(steps)) return err(400, "invalid_body", "steps must be a list.");
    st().script = { steps };
    return { status: 200, json: { steps: steps.length } };
  });
  app.route("POST", "/__control/dictation/options", (req) => {
    const { max_duration_seconds, result_timeout_seconds } = req.json || {};
    if (max_duration_seconds !== undefined) st().options.max_duration_seconds = max_duration_seconds;
    if (result_timeout_seconds !== undefined) st().options.result_timeout_seconds = result_timeout_seconds ?? undefined;
    return { status: 200, json: st().options };
  });
  app.route("DELETE", "/__control/dictation", () => {
    for (const d of st().dictations.values()) d.connection?.close(1001, "reset");
    app.state.dictation = freshState();
    return { status: 200, json: null };
  });
}
