// Journeys of the session capture in the desktop shell: the fake shell stands for the native
// recorder; the declaration, incidents and the session's captures are the development service's.
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, serviceApi, watchPage } from "./harness.mjs";

async function signIn(service) {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).meta.session_token;
}

async function newSession(service, token) {
  const patient = await serviceApi(service, token, "POST", "/api/patients/", { first_name: "Léa", last_name: "Roux" });
  assert.equal(patient.status, 201);
  const session = await serviceApi(service, token, "POST", "/api/v3/sessions/", { patient_uuid: patient.body.uuid });
  assert.equal(session.status, 201);
  return session.body.uuid;
}

const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };

/** A signed-in desktop page whose native recorder is scripted; `log` orders commands and requests. */
async function recordingPage({ context, service, serviceOrigin }) {
  const token = await signIn(service);
  const sessionUuid = await newSession(service, token);
  const log = [];
  const recorder = { level: { active: true, level: 0, capture_lost: false, server_invalidated: false, storage_failing: false } };
  const power = { active: false };
  const shell = baseCommands({
    audio_v3_microphone_permission_request: () => permission,
    audio_v3_microphone_permission_status: () => permission,
    audio_v3_audio_input_devices: () => ({
      supported: true,
      platform: "linux",
      devices: [{ id: "pulse:sarvo_test_mic", name: "Sarvo Test Microphone", is_default: true }],
      skipped_device_errors: [],
    }),
    audio_v3_recorder_start: () => ({ active: true, level: 0, capture_lost: false, server_invalidated: false, storage_failing: false }),
    audio_v3_recorder_level: () => recorder.level,
    audio_v3_recorder_stop: () => "/data/recordings/r",
    audio_v3_recorder_cancel: () => "/data/recordings/r",
    audio_v3_recorder_discard_recording: () => null,
    audio_v3_recording_set_delivery_context: () => null,
    audio_v3_delivery_configure: (args) => ({ configured: true, api_base_url: args.config.api_base_url, session_token_present: true }),
    audio_v3_delivery_worker_start: () => ({ active: true }),
    recording_power_acquire: () => {
      power.active = true;
      return { active: true, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: Date.now(), last_error: null, failure_count: 0 };
    },
    recording_power_release: () => {
      power.active = false;
      return { active: false, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: null, last_error: null, failure_count: 0 };
    },
  });
  shell.setStoredToken(token);
  for (const [name, handler] of Object.entries(shell.commands)) {
    shell.commands[name] = (args) => {
      if (name !== "audio_v3_recorder_level") log.push(name);
      return handler(args);
    };
  }
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  page.on("request", (request) => {
    if (!request.url().startsWith(serviceOrigin)) return;
    const url = new URL(request.url());
    log.push(`${request.method()} ${url.pathname}`);
  });
  return { page, watch, calls, log, recorder, power, token, sessionUuid };
}

const after = (log, entry) => log.slice(log.indexOf(entry));

/** One segment's upload as the desktop delivery worker makes it: address, presigned PUT, confirmation. */
async function deliverSegment(service, token, recordingId, clientInstanceId, index, pcm) {
  const { createHash } = await import("node:crypto");
  const body = { client_instance_id: clientInstanceId, segment_index: index, byte_size: pcm.length, checksum_sha256: createHash("sha256").update(pcm).digest("hex") };
  const slot = await serviceApi(service, token, "POST", `/api/v3/recordings/${recordingId}/segments/upload-url/`, body);
  assert.equal(slot.status, 200);
  const put = await fetch(slot.body.upload_url, { method: slot.body.method, headers: slot.body.headers, body: pcm });
  assert.equal(put.status, 200);
  assert.equal((await serviceApi(service, token, "POST", `/api/v3/recordings/${recordingId}/segments/complete/`, body)).status, 200);
}

export const tests = [
  {
    name: "capture: a desktop recording runs its commands and requests in order, the level poll drives the meter, and the power request follows",
    async run(env) {
      const { page, watch, calls, log, recorder, power, sessionUuid } = await recordingPage(env);
      await page.goto(`/sessions-v3/${sessionUuid}`);
      const panel = page.getByTestId("capture-panel");
      await panel.getByText("No capture yet for this session.").waitFor();
      // The delivery worker got the token from the layout's bootstrap once signed in.
      await page.waitForFunction(() => true);
      assert.ok(log.includes("audio_v3_delivery_configure"), log.join("\n"));
      log.length = 0;

      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      await page.waitForFunction(() => document.querySelector("[data-testid=capture-recordings]") !== null);
      const start = calls.find((c) => c.command === "audio_v3_recorder_start");
      const recordingId = start.args.options.recording_id;
      assert.match(recordingId, /^[0-9a-f-]{36}$/);
      assert.deepEqual(start.args, { options: { device_id: null, recording_id: recordingId } });
      assert.deepEqual(
        // The capture's own steps: its commands and its recording requests (other requests of the
        // page, such as the activity report, run beside them).
        after(log, "audio_v3_microphone_permission_request")
          .filter((e) => !e.startsWith("plugin:") && (!e.includes(" ") || e.startsWith("POST /api/v3/")))
          .slice(0, 9),
        [
          "audio_v3_microphone_permission_request",
          "audio_v3_microphone_permission_status",
          "audio_v3_audio_input_devices",
          "audio_v3_recorder_start",
          `POST /api/v3/sessions/${sessionUuid}/recordings/`,
          "audio_v3_recording_set_delivery_context",
          "audio_v3_delivery_configure",
          "audio_v3_delivery_worker_start",
          "recording_power_acquire",
        ],
      );
      const context = calls.find((c) => c.command === "audio_v3_recording_set_delivery_context").args.options;
      assert.equal(context.recording_id, recordingId);
      assert.equal(context.session_uuid, sessionUuid);
      assert.match(context.client_instance_id, /^[0-9a-f-]{36}$/);
      const declared = await env.service.control("GET", `/__control/v3/recordings/${recordingId}`);
      assert.equal(declared.session_uuid, sessionUuid);
      assert.equal(declared.client_instance_id, context.client_instance_id);
      assert.equal(power.active, true);
      await panel.getByText("Capture in progress").waitFor();

      // The meter follows the level replies: -20 dBFS fills two thirds, 0 dBFS all of it.
      const meter = panel.getByTestId("level-meter");
      for (const [level, fraction] of [
        [0.1, "0.667"],
        [1, "1.000"],
        [0.0005, "0.000"],
      ]) {
        recorder.level = { ...recorder.level, level };
        await page.waitForFunction((f) => document.querySelector("[data-testid=level-meter]")?.getAttribute("data-fraction") === f, fraction);
      }
      assert.equal(await meter.getAttribute("data-fraction"), "0.000");
      const elapsed = await panel.getByTestId("capture-elapsed").textContent();
      assert.match(elapsed, /^0 min \d+ s$/);

      // Elsewhere the global status bar stands for the capture; on its own page it hides.
      await page.getByRole("link", { name: "Dashboard" }).click();
      const bar = page.getByTestId("capture-status-bar");
      await bar.getByText("Capture in progress").waitFor();
      assert.equal(await bar.getByRole("button", { name: "Stop" }).isEnabled(), true);
      assert.equal(await bar.getByRole("button", { name: "Cancel" }).isEnabled(), true);
      await bar.getByRole("link", { name: "Back to session" }).click();
      await page.waitForURL(`**/sessions-v3/${sessionUuid}`);
      assert.equal(await page.getByTestId("capture-status-bar").count(), 0);

      log.length = 0;
      await panel.getByRole("button", { name: "Stop" }).click();
      await panel.getByRole("button", { name: "Start" }).waitFor();
      await page.waitForFunction(() => true);
      for (let i = 0; i < 50 && !log.includes("recording_power_release"); i++) await page.waitForTimeout(50);
      const stopOrder = log.filter((e) => e === "audio_v3_recorder_stop" || e === "recording_power_release");
      assert.deepEqual(stopOrder, ["audio_v3_recorder_stop", "recording_power_release"]);
      assert.equal(power.active, false);
      // The page then reads the session again, every 1.5 s while it waits for the service.
      const reads = () => log.filter((e) => e === `GET /api/v3/sessions/${sessionUuid}/`).length;
      const before = reads();
      await page.waitForTimeout(3_200);
      assert.ok(reads() >= before + 2, `${reads()} reads after ${before}`);
      assert.equal(calls.filter((c) => c.command === "audio_v3_recorder_start").length, 1);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "capture: a level reply saying the service disowned the recording posts its incident and shows the loss, once",
    async run(env) {
      const { page, watch, log, recorder, power, sessionUuid, calls } = await recordingPage(env);
      await page.goto(`/sessions-v3/${sessionUuid}`);
      const panel = page.getByTestId("capture-panel");
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      const recordingId = calls.find((c) => c.command === "audio_v3_recorder_start").args.options.recording_id;
      recorder.level = { ...recorder.level, server_invalidated: true, capture_lost: true };
      await panel.getByTestId("capture-lost").waitFor();
      assert.equal(
        await panel.getByTestId("capture-lost").textContent(),
        "The capture was stopped: it was no longer recognized by the server (for example after a long sleep). What had already been received was kept.",
      );
      const notice = page.getByText("The recording was interrupted (microphone lost). What had been captured was finalized.");
      await notice.waitFor();
      assert.equal(await notice.count(), 1);
      let incidents = [];
      for (let i = 0; i < 50 && incidents.length === 0; i++) {
        incidents = (await env.service.control("GET", `/__control/v3/recordings/${recordingId}`)).incidents;
        if (incidents.length === 0) await page.waitForTimeout(50);
      }
      assert.deepEqual(
        incidents.map((i) => [i.source, i.code, i.details]),
        [["tauri", "tauri_server_invalidated_recording", { reason: "RecordingInvalidated" }]],
      );
      assert.match(incidents[0].occurred_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      for (let i = 0; i < 50 && !log.includes("audio_v3_recorder_stop"); i++) await page.waitForTimeout(50);
      assert.ok(log.includes("audio_v3_recorder_stop"));
      for (let i = 0; i < 50 && power.active; i++) await page.waitForTimeout(50);
      assert.equal(power.active, false);
      // The status bar does not show a lost capture on other pages.
      await page.getByRole("link", { name: "Dashboard" }).click();
      await page.waitForURL("**/dashboard");
      assert.equal(await page.getByTestId("capture-status-bar").count(), 0);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "capture: a disk that fills during a desktop recording shows the storage warning, and the capture it finishes is listed as partial",
    async run(env) {
      const { page, watch, recorder, token, sessionUuid, calls } = await recordingPage(env);
      await page.goto(`/sessions-v3/${sessionUuid}`);
      const panel = page.getByTestId("capture-panel");
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      const { recording_id: recordingId, client_instance_id: instance } = calls.find(
        (c) => c.command === "audio_v3_recording_set_delivery_context",
      ).args.options;
      const warning = panel.getByText("Audio can no longer be written to disk — check available storage.");
      recorder.level = { ...recorder.level, storage_failing: true };
      await warning.waitFor();
      recorder.level = { ...recorder.level, storage_failing: false };
      await warning.waitFor({ state: "detached" });
      await panel.getByRole("button", { name: "Stop" }).click();
      await panel.getByRole("button", { name: "Start" }).waitFor();

      // What the native worker sends for it: segments 0 and 2 (1 never reached the disk), the
      // loss report, the stop with the two written segments.
      const pcm = Buffer.alloc(32_000);
      for (let i = 0; i < 16_000; i++) pcm.writeInt16LE(Math.round(6000 * Math.sin((2 * Math.PI * 440 * i) / 16_000)), i * 2);
      for (const index of [0, 2]) await deliverSegment(env.service, token, recordingId, instance, index, pcm);
      const loss = { source: "tauri", code: "tauri_capture_data_loss", details: { lost_buffer_count: "0", lost_segment_count: "1" } };
      assert.equal((await serviceApi(env.service, token, "POST", `/api/v3/recordings/${recordingId}/incidents/`, loss)).status, 201);
      const stop = { client_instance_id: instance, segment_count: 2 };
      assert.equal((await serviceApi(env.service, token, "POST", `/api/v3/recordings/${recordingId}/stop/`, stop)).status, 200);

      // The page's polling finds it finished, and says that part of it was lost.
      const row = panel.getByTestId("capture-recordings").getByText("Partial capture ready");
      await row.waitFor({ timeout: 10_000 });
      assert.equal(await panel.getByText("Capture in progress").count(), 0);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "capture: with the keyboard alone, Start hands focus to Stop, the cancel question is a modal that starts on Keep capturing, and focus comes back to Cancel or to the new Start",
    async run(env) {
      const { page, watch, sessionUuid } = await recordingPage(env);
      await page.goto(`/sessions-v3/${sessionUuid}`);
      const panel = page.getByTestId("capture-panel");
      await panel.getByRole("button", { name: "Start" }).focus();
      await page.keyboard.press("Enter");
      await panel.getByTestId("capture-live").waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "capture-stop");

      // The question: modal, on "Keep capturing"; Tab stays inside; Escape keeps capturing.
      await panel.getByRole("button", { name: "Cancel" }).focus();
      await page.keyboard.press("Enter");
      const question = page.getByRole("alertdialog", { name: "Cancel this capture?" });
      await question.waitFor();
      assert.equal(await question.getAttribute("aria-modal"), "true");
      await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Keep capturing");
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => !!document.activeElement?.closest("[role=alertdialog]")), true, `Tab ${i + 1} left the question`);
      }
      await page.keyboard.press("Escape");
      await question.waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Cancel");
      await panel.getByTestId("capture-live").waitFor();

      // "Keep capturing" also returns to Cancel; "Cancel anyway" hands focus to the new Start.
      await page.keyboard.press("Enter");
      await question.waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Keep capturing");
      await page.keyboard.press("Enter");
      await question.waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Cancel");
      await page.keyboard.press("Enter");
      await question.getByRole("button", { name: "Cancel anyway" }).focus();
      await page.keyboard.press("Enter");
      await question.waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "capture-start", null, { timeout: 10_000 });

      // Start, then Stop: focus goes to Start again once the capture has ended.
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "capture-stop", null, { timeout: 10_000 });
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "capture-start", null, { timeout: 10_000 });
      assert.deepEqual(await watch.violations(), []);
    },
  },
];
