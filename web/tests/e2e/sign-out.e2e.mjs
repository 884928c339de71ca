// Journeys of signing out with work under way, against the development service: notes not yet
// stored are stored (or asked about) while the session still holds, and a running capture asks
// as the window's close does, is stopped on confirmation and reaches the service whole before the
// session ends. The fake shell stands for the native recorder and its delivery worker: the worker
// delivers a stopped recording a moment later with the token it was configured with, and
// clearing delivery takes that token away, as the native lease does.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { CAPTURE_CLOSE_QUESTION, baseCommands, installFakeShell, named, serviceApi, until, watchPage } from "./harness.mjs";

const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };
const LEVEL = { active: true, level: 0.2, capture_lost: false, server_invalidated: false, storage_failing: false };
const SIGN_OUT = { method: "DELETE", path: "/_allauth/app/v1/auth/session" };
const UNSAVED_QUESTION = {
  message: "Some changes are not saved yet. Do you really want to leave this page?",
  title: "Unsaved changes",
  kind: "warning",
  buttons: { OkCancelCustom: ["Leave page", "Keep editing"] },
};

/** The native delivery worker's part: one segment and the stop declaration, with its lease. */
function fakeDeliveryWorker(serviceBase) {
  const worker = { token: null, version: null, context: null, stopped: false, delivered: false, error: null };
  const call = async (method, path, body) => {
    if (!worker.token) throw new Error("delivery not configured");
    const response = await fetch(`${serviceBase}${path}`, {
      method,
      headers: { "Content-Type": "application/json", "X-Session-Token": worker.token, "X-Desktop-Version": worker.version },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  worker.deliver = async () => {
    try {
      const { recording_id: id, client_instance_id } = worker.context;
      const pcm = Buffer.alloc(3_200);
      for (let i = 0; i < pcm.length / 2; i++) pcm.writeInt16LE(Math.round(8_000 * Math.sin(i / 5)), i * 2);
      const segment = { client_instance_id, segment_index: 0, byte_size: pcm.length, checksum_sha256: crypto.createHash("sha256").update(pcm).digest("hex") };
      const slot = await call("POST", `/api/v3/recordings/${id}/segments/upload-url/`, segment);
      const put = await fetch(slot.upload_url, { method: "PUT", headers: slot.headers, body: pcm });
      if (!put.ok) throw new Error(`upload: ${put.status}`);
      await call("POST", `/api/v3/recordings/${id}/segments/complete/`, segment);
      await call("POST", `/api/v3/recordings/${id}/stop/`, { client_instance_id, segment_count: 1 });
      worker.delivered = true;
    } catch (error) {
      worker.error = String(error);
    }
  };
  return worker;
}

/** A signed-in desktop page on a new session's page; `answers` are the dialog's replies in order. */
async function signedInSession({ context, service }) {
  await service.control("DELETE", "/__control/workspace");
  await service.control("DELETE", "/__control/requests");
  const login = await serviceApi(service, null, "POST", "/_allauth/app/v1/auth/login", { email: "practitioner@sarvo.test", password: "sarvo-dev-password" });
  const token = login.body.meta.session_token;
  const patient = await serviceApi(service, token, "POST", "/api/patients/", { first_name: "Léa", last_name: "Roux" });
  const session = await serviceApi(service, token, "POST", "/api/v3/sessions/", { patient_uuid: patient.body.uuid });
  const answers = [];
  const worker = fakeDeliveryWorker(service.base);
  const shell = baseCommands({
    audio_v3_microphone_permission_request: () => permission,
    audio_v3_microphone_permission_status: () => permission,
    audio_v3_audio_input_devices: () => ({
      supported: true,
      platform: "linux",
      devices: [{ id: "pulse:sarvo_test_mic", name: "Sarvo Test Microphone", is_default: true }],
      skipped_device_errors: [],
    }),
    audio_v3_recorder_start: () => LEVEL,
    audio_v3_recorder_level: () => (worker.stopped ? { ...LEVEL, active: false } : LEVEL),
    audio_v3_recorder_stop: () => {
      worker.stopped = true;
      // The worker's next pass comes a moment after the stop.
      setTimeout(() => void worker.deliver(), 1_500);
      return "/data/recordings/r";
    },
    audio_v3_recorder_cancel: () => "/data/recordings/r",
    audio_v3_recorder_discard_recording: () => null,
    audio_v3_recording_set_delivery_context: (args) => {
      worker.context = args.options;
      return null;
    },
    audio_v3_delivery_configure: (args) => {
      worker.token = args.config.session_token;
      worker.version = args.config.desktop_version;
      return { configured: true, api_base_url: args.config.api_base_url, session_token_present: true };
    },
    audio_v3_delivery_clear: () => {
      worker.token = null;
      return { configured: false, session_token_present: false };
    },
    audio_v3_delivery_worker_start: () => ({ active: true }),
    recording_power_acquire: () => ({ active: true, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: Date.now(), last_error: null, failure_count: 0 }),
    recording_power_release: () => ({ active: false, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: null, last_error: null, failure_count: 0 }),
    "plugin:dialog|message": (args) => answers.shift() ?? args.buttons.OkCancelCustom[1],
    "plugin:window|destroy": () => null,
    "plugin:updater|check": () => null,
  });
  shell.setStoredToken(token);
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  await page.goto(`/sessions-v3/${session.body.uuid}`);
  await page.getByTestId("session-workspace").waitFor();
  await page.locator(".markdown-content").first().waitFor();
  return { page, watch, calls, answers, worker, token, sessionUuid: session.body.uuid, shell };
}

async function signOut(page) {
  const logout = page.getByTestId("logout");
  if (!(await logout.isVisible())) await page.getByTestId("user-menu").getByRole("button").first().click();
  await logout.click();
}

const requestsOf = async (service) => service.control("GET", "/__control/requests");
const indexOf = (log, { method, path }) => log.findIndex((r) => r.method === method && r.path === path);
const notesStatus = (page, text) => page.locator(".elements .auto-save-editor [role=status]").filter({ hasText: text }).first().waitFor();

export const tests = [
  {
    name: "sign-out: notes whose save is still on its way are stored first, then the session ends without a question",
    async run(env) {
      const { page, calls, token, sessionUuid } = await signedInSession(env);
      // The service takes its time over the save: the sign-out comes while it is on its way.
      await env.service.control("POST", "/__control/faults", { method: "PATCH", pathIncludes: "/notes/", delayMs: 2_000, count: 1 });
      await page.getByRole("textbox", { name: "Session notes" }).click();
      await page.keyboard.type("Sleeps better since the new routine.");
      await until(page, async () => indexOf(await requestsOf(env.service), { method: "PATCH", path: `/api/v3/sessions/${sessionUuid}/notes/` }) >= 0, "the save on its way");
      await signOut(page);
      await page.waitForURL("**/auth/login");
      assert.equal(named(calls, "plugin:dialog|message").length, 0);
      const log = await requestsOf(env.service);
      const saved = indexOf(log, { method: "PATCH", path: `/api/v3/sessions/${sessionUuid}/notes/` });
      assert.ok(saved >= 0 && saved < indexOf(log, SIGN_OUT), "the notes were sent before the session ended");
      assert.equal(log[saved].status, 200);
      // The session is gone, and the text is the service's.
      assert.equal((await serviceApi(env.service, token, "GET", `/api/v3/sessions/${sessionUuid}/`)).status, 401);
      const again = await serviceApi(env.service, null, "POST", "/_allauth/app/v1/auth/login", { email: "practitioner@sarvo.test", password: "sarvo-dev-password" });
      const stored = await serviceApi(env.service, again.body.meta.session_token, "GET", `/api/v3/sessions/${sessionUuid}/`);
      assert.equal(stored.body.notes.content, "Sleeps better since the new routine.");
    },
  },
  {
    name: "sign-out: notes the service refuses ask before the session ends; 'Keep editing' keeps it and the text, 'Leave page' signs out",
    async run(env) {
      const { page, calls, answers, sessionUuid } = await signedInSession(env);
      await env.service.control("POST", "/__control/faults", { method: "PATCH", pathIncludes: "/notes/", status: 500, count: 100 });
      await page.getByRole("textbox", { name: "Session notes" }).click();
      await page.keyboard.type("Talked about the move.");
      await notesStatus(page, "Not saved");
      answers.push("Keep editing");
      await signOut(page);
      await until(page, () => named(calls, "plugin:dialog|message").length === 1, "the question");
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, UNSAVED_QUESTION);
      await page.waitForTimeout(500);
      assert.equal(indexOf(await requestsOf(env.service), SIGN_OUT), -1, "the session was not ended");
      assert.equal(new URL(page.url()).pathname, `/sessions-v3/${sessionUuid}`);

      // Still signed in: once the service takes the text again, Retry stores it.
      await env.service.control("DELETE", "/__control/faults");
      await page.getByRole("button", { name: "Retry" }).click();
      await notesStatus(page, "Saved");

      await env.service.control("POST", "/__control/faults", { method: "PATCH", pathIncludes: "/notes/", status: 500, count: 100 });
      await page.getByRole("textbox", { name: "Session notes" }).click();
      await page.keyboard.type(" And the new job.");
      await notesStatus(page, "Not saved");
      answers.push("Leave page");
      await signOut(page);
      await page.waitForURL("**/auth/login");
      // One question for that sign-out, none again on the way to the sign-in page.
      assert.equal(named(calls, "plugin:dialog|message").length, 2);
    },
  },
  {
    name: "sign-out during a capture: asks as the close does; 'Keep capturing' keeps it; 'Quit' stops it and it arrives whole before the session ends",
    async run(env) {
      const { page, calls, answers, worker, sessionUuid } = await signedInSession(env);
      const panel = page.getByTestId("capture-panel");
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      const recordingId = worker.context.recording_id;

      answers.push("Keep capturing");
      await signOut(page);
      await until(page, () => named(calls, "plugin:dialog|message").length === 1, "the question");
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, CAPTURE_CLOSE_QUESTION);
      await page.waitForTimeout(500);
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 0);
      assert.equal(indexOf(await requestsOf(env.service), SIGN_OUT), -1);
      await panel.getByText("Capture in progress").waitFor();

      answers.push("Quit");
      await signOut(page);
      await page.waitForURL("**/auth/login", { timeout: 20_000 });
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 1);
      assert.equal(worker.error, null);
      assert.ok(worker.delivered, "the worker delivered the recording");
      const recording = await env.service.control("GET", `/__control/v3/recordings/${recordingId}`);
      assert.equal(recording.status, "stopped");
      assert.ok(recording.audio_segments_closed_at, "the service holds the whole recording");
      assert.equal(recording.session_uuid, sessionUuid);
      const log = await requestsOf(env.service);
      const stop = indexOf(log, { method: "POST", path: `/api/v3/recordings/${recordingId}/stop/` });
      assert.ok(stop >= 0 && stop < indexOf(log, SIGN_OUT), "the stop reached the service before the session ended");
      // The delivery was revoked only after it had delivered.
      const order = calls.map((c) => c.command);
      assert.ok(order.indexOf("audio_v3_recorder_stop") < order.lastIndexOf("audio_v3_delivery_clear"));
    },
  },
];
