// Journeys of the window's close guards of the older recording path and of dictation: the fake
// shell stands for the native recorder and the dictation capture and sends the window's close
// requests as the shell does; recordings, dictations and their notices are the development
// service's.
import assert from "node:assert/strict";
import { CAPTURE_CLOSE_QUESTION, baseCommands, installFakeShell, named, requestClose, serviceApi, until, watchPage } from "./harness.mjs";

const EMAIL = "practitioner@sarvo.test";
const DICTATION_QUESTION = {
  message:
    "A dictation is in progress. If you leave this page, its result will not be added to your notes. Passages already added remain subject to the notes save status.",
  title: "Leave dictation?",
  kind: "warning",
  buttons: { OkCancelCustom: ["Leave and discard", "Stay"] },
};

async function signIn(service) {
  return (await serviceApi(service, null, "POST", "/_allauth/app/v1/auth/login", { email: EMAIL, password: "sarvo-dev-password" })).body.meta.session_token;
}

/** A gate a scripted native command waits on until it is opened. */
function gate() {
  let open = () => undefined;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

/**
 * A signed-in desktop page with the older path's native side in memory and the dialog's replies
 * in `answers`; `startGate` holds the native capture's start until it is opened.
 */
async function olderPathPage(env, { startGate = null } = {}) {
  const { service } = env;
  await service.control("DELETE", "/__control/v2");
  await service.control("DELETE", "/__control/workspace");
  const { patients } = await service.control("POST", "/__control/workspace/seed", { email: EMAIL, patients: 1, sessions_per_patient: 0 });
  const session = await service.control("POST", "/__control/v2/sessions", { email: EMAIL, patient_uuid: patients[0], notes: "" });
  const records = new Map();
  let capture = null;
  const status = () => ({
    supported: true,
    platform: "linux",
    active: !!capture,
    stream: capture ? { device_id: "pulse:desk", device_name: "Desk microphone", is_default_device: true, channels: 1, sample_rate_hz: 48000, sample_format: "f32" } : null,
    stats: { canonical_frames: 0, callback_count: capture ? 10 : 0, stream_error_count: 0, segment_storage_error_count: 0, worker_exit_count: 0, stored_segments: 0, last_error: null },
  });
  const now = () => new Date().toISOString();
  const answers = [];
  const shell = baseCommands({
    recording_microphone_permission_request: () => ({ supported: true, status: "granted", granted: true }),
    recording_audio_input_devices: () => ({
      supported: true,
      platform: "linux",
      devices: [{ id: "pulse:desk", name: "Desk microphone", is_default: true }],
      skipped_device_errors: [],
    }),
    recording_power_acquire: () => ({ active: true, platform: "linux", failure_count: 0, last_error: null }),
    recording_power_release: () => ({ active: false }),
    recording_native_capture_start: async ({ options }) => {
      if (startGate) await startGate.promise;
      const s = options.storage;
      capture = { uuid: s.recording_uuid };
      records.set(s.recording_uuid, { id: s.recording_uuid, sessionUuid: s.session_uuid, recordingUuid: s.recording_uuid, ownerClientId: s.owner_client_id, status: "active", createdAt: now(), updatedAt: now(), lastHeartbeatAt: now(), lastError: "" });
      return status();
    },
    recording_native_capture_status: () => status(),
    recording_native_capture_stop: () => {
      if (capture) Object.assign(records.get(capture.uuid), { status: "pending_stop", stopRequestedAt: now(), captureClosedAt: now(), expectedSegmentCount: 0 });
      capture = null;
      return status();
    },
    recording_audio_storage_get_recording: ({ recordingUuid }) => records.get(recordingUuid) ?? null,
    recording_audio_storage_put_recording: ({ recording }) => void records.set(recording.id, recording),
    recording_audio_storage_get_all_recordings: () => [...records.values()],
    recording_audio_storage_get_segments: () => [],
    recording_audio_storage_get_all_segments: () => [],
    recording_audio_storage_delete_recording: ({ recordingUuid }) => void records.delete(recordingUuid),
    recording_audio_storage_delete_segment: () => null,
    recording_native_outbox_status: () => ({ recording_count: records.size, pending_recording_count: 0, pending_segment_count: 0, recordings: [] }),
    recording_native_sync_configure: () => ({ configured: true }),
    recording_native_sync_worker_start: () => ({ running: true }),
    recording_native_sync_worker_flush_once: () => ({ uploaded_segment_count: 0, deleted_local_recording_count: 0 }),
    recording_native_sync_worker_stop: () => ({ running: false }),
    "plugin:dialog|message": () => answers.shift() ?? "Keep capturing",
    "plugin:window|destroy": () => null,
    "plugin:updater|check": () => null,
  });
  shell.setStoredToken(await signIn(service));
  const calls = await installFakeShell(env.context, shell.commands);
  const page = await env.context.newPage();
  const watch = await watchPage(page);
  await page.goto(`/sessions/${session.uuid}`);
  await page.getByTestId("older-recording-start").waitFor();
  return { page, calls, watch, answers };
}

const remoteRecording = async (service) => (await service.control("GET", "/__control/v2/recordings"))[0];

export const tests = [
  {
    name: "close guard (older path): 'Keep capturing' keeps the recording, 'Quit' stops it and then closes",
    async run(env) {
      const { page, calls, watch, answers } = await olderPathPage(env);
      await page.getByTestId("older-recording-start").click();
      await page.getByTestId("older-live-panel").waitFor();
      assert.equal((await remoteRecording(env.service)).status, "recording");

      answers.push("Keep capturing");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:dialog|message").length === 1, "the question");
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, CAPTURE_CLOSE_QUESTION);
      await page.waitForTimeout(300);
      assert.equal(named(calls, "plugin:window|destroy").length, 0);
      assert.equal(named(calls, "recording_native_capture_stop").length, 0);
      await page.getByTestId("older-live-panel").waitFor();

      answers.push("Quit");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
      // One question per request: the older path asked, nothing else did.
      assert.equal(named(calls, "plugin:dialog|message").length, 2);
      const order = calls.map((c) => c.command);
      const stopAt = order.indexOf("recording_native_capture_stop");
      assert.ok(stopAt >= 0 && stopAt < order.indexOf("plugin:window|destroy"), order.join("\n"));
      // The stop was declared to the service before the window went.
      assert.notEqual((await remoteRecording(env.service)).status, "recording");
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "close guard (older path): 'Quit' while the recording starts gives its cancel 4 s, then the keep-alive notice cancels it at the service",
    async run(env) {
      // The native start never answers: the recording's own cancel waits behind it.
      const startGate = gate();
      const { page, calls, answers } = await olderPathPage(env, { startGate });
      const notices = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && /\/api\/recordings\/[^/]+\/cancel\/$/.test(r.url())) notices.push(r);
      });
      await page.getByTestId("older-recording-start").click();
      await until(page, () => named(calls, "recording_native_capture_start").length === 1, "the native start");
      assert.equal((await remoteRecording(env.service)).status, "starting");
      answers.push("Quit");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, CAPTURE_CLOSE_QUESTION);
      await until(page, async () => (await remoteRecording(env.service)).status === "cancelled", "the service's cancelled recording");
      assert.equal(notices.length, 1);
      const headers = notices[0].headers();
      assert.ok(headers["x-session-token"], "the notice carries the session token");
      assert.ok(headers["x-desktop-version"], "the notice names the program's version");
      startGate.open();
    },
  },
  {
    name: "close guard (dictation): 'Stay' keeps the dictation, 'Leave and discard' cancels it, clears the native flag and closes",
    async run(env) {
      const { service } = env;
      const token = await signIn(service);
      const patient = await serviceApi(service, token, "POST", "/api/patients/", { first_name: "Noé", last_name: "Dumas" });
      const session = await serviceApi(service, token, "POST", "/api/v3/sessions/", { patient_uuid: patient.body.uuid });
      const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };
      const answers = [];
      const shell = baseCommands({
        audio_v3_microphone_permission_request: () => permission,
        audio_v3_microphone_permission_status: () => permission,
        audio_v3_audio_input_devices: () => ({
          supported: true,
          platform: "linux",
          devices: [{ id: "pulse:sarvo_test_mic", name: "Sarvo Test Microphone", is_default: true }],
          skipped_device_errors: [],
        }),
        dictation_start: () => null,
        dictation_stop: () => null,
        dictation_set_active: () => null,
        "plugin:dialog|message": () => answers.shift() ?? "Stay",
        "plugin:window|destroy": () => null,
        "plugin:updater|check": () => null,
      });
      shell.setStoredToken(token);
      const calls = await installFakeShell(env.context, shell.commands);
      const page = await env.context.newPage();
      const watch = await watchPage(page);
      await page.goto(`/sessions-v3/${session.body.uuid}`);
      const panel = page.getByTestId("dictation-panel");
      await panel.getByTestId("dictation-main").click();
      await until(page, () => named(calls, "dictation_start").length === 1, "the dictation's capture");
      await until(page, () => named(calls, "dictation_set_active").some((c) => c.args.active === true), "the native flag");

      answers.push("Stay");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:dialog|message").length === 1, "the question");
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, DICTATION_QUESTION);
      await page.waitForTimeout(300);
      assert.equal(named(calls, "plugin:window|destroy").length, 0);
      assert.equal(named(calls, "dictation_stop").length, 0);
      assert.notEqual(await panel.getAttribute("data-status"), "idle");

      answers.push("Leave and discard");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
      assert.equal(named(calls, "plugin:dialog|message").length, 2);
      const order = calls.map((c) => `${c.command}${c.command === "dictation_set_active" ? `:${c.args.active}` : ""}`);
      const destroyAt = order.indexOf("plugin:window|destroy");
      assert.ok(order.lastIndexOf("dictation_set_active:false") < destroyAt, order.join("\n"));
      assert.ok(order.indexOf("dictation_stop") < destroyAt, order.join("\n"));
      // The discarded dictation added nothing to the notes.
      const saved = await serviceApi(service, token, "GET", `/api/v3/sessions/${session.body.uuid}/`);
      assert.equal(saved.body.notes.content, "");
      assert.deepEqual(await watch.violations(), []);
    },
  },
];
