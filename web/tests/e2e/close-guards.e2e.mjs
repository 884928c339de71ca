// Journeys of the window's close guards and of the upgrade deferral during a session capture: the
// fake shell stands for the native recorder and sends the window's close requests as the shell
// does; the declaration and the version policy are the development service's.
import assert from "node:assert/strict";
import { CAPTURE_CLOSE_QUESTION, baseCommands, installFakeShell, named, requestClose, serviceApi, until, watchPage } from "./harness.mjs";

const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };
const LEVEL = { active: true, level: 0.2, capture_lost: false, server_invalidated: false, storage_failing: false };

/**
 * A signed-in desktop page on a new session's page, its native recorder scripted: `stopGate`
 * holds the recorder's stop until it is opened; `answers` are the dialog's replies in order.
 */
async function capturePage({ context, service }, { clock = false } = {}) {
  const login = await serviceApi(service, null, "POST", "/_allauth/app/v1/auth/login", { email: "practitioner@sarvo.test", password: "sarvo-dev-password" });
  const token = login.body.meta.session_token;
  const patient = await serviceApi(service, token, "POST", "/api/patients/", { first_name: "Léa", last_name: "Roux" });
  const session = await serviceApi(service, token, "POST", "/api/v3/sessions/", { patient_uuid: patient.body.uuid });
  const answers = [];
  const stopGate = { promise: Promise.resolve(), open: () => undefined };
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
    audio_v3_recorder_level: () => LEVEL,
    audio_v3_recorder_stop: async () => {
      await stopGate.promise;
      return "/data/recordings/r";
    },
    audio_v3_recorder_cancel: () => "/data/recordings/r",
    audio_v3_recorder_discard_recording: () => null,
    audio_v3_recording_set_delivery_context: () => null,
    audio_v3_delivery_configure: (args) => ({ configured: true, api_base_url: args.config.api_base_url, session_token_present: true }),
    audio_v3_delivery_worker_start: () => ({ active: true }),
    recording_power_acquire: () => ({ active: true, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: Date.now(), last_error: null, failure_count: 0 }),
    recording_power_release: () => ({ active: false, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: null, last_error: null, failure_count: 0 }),
    "plugin:dialog|message": () => answers.shift() ?? "Keep capturing",
    "plugin:window|destroy": () => null,
    "plugin:updater|check": () => null,
  });
  shell.setStoredToken(token);
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  if (clock) await page.clock.install();
  await page.goto(`/sessions-v3/${session.body.uuid}`);
  const panel = page.getByTestId("capture-panel");
  await panel.getByRole("button", { name: "Start" }).waitFor();
  const holdStop = () => {
    stopGate.promise = new Promise((resolve) => (stopGate.open = resolve));
  };
  return { page, watch, calls, panel, answers, holdStop, stopGate, sessionUuid: session.body.uuid };
}

export const tests = [
  {
    name: "close guard: nothing running, a close request destroys the window at once",
    async run(env) {
      const { page, calls } = await capturePage(env);
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
      assert.equal(named(calls, "plugin:dialog|message").length, 0);
    },
  },
  {
    name: "close guard: during a capture 'Keep capturing' keeps it, 'Quit' stops it and then closes",
    async run(env) {
      const { page, calls, panel, answers } = await capturePage(env);
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      answers.push("Keep capturing");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:dialog|message").length === 1, "the question");
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, CAPTURE_CLOSE_QUESTION);
      await page.waitForTimeout(300);
      assert.equal(named(calls, "plugin:window|destroy").length, 0);
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 0);
      await panel.getByText("Capture in progress").waitFor();

      answers.push("Quit");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
      const order = calls.map((c) => c.command);
      assert.ok(order.lastIndexOf("audio_v3_recorder_stop") < order.lastIndexOf("plugin:window|destroy"), order.join("\n"));
    },
  },
  {
    name: "close guard: a close while the capture is stopping still asks, and 'Quit' waits for the stop",
    async run(env) {
      const { page, calls, panel, answers, holdStop, stopGate } = await capturePage(env);
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      holdStop();
      await panel.getByRole("button", { name: "Stop" }).click();
      await until(page, () => named(calls, "audio_v3_recorder_stop").length === 1, "the stop");
      answers.push("Quit");
      await requestClose(page, calls);
      await until(page, () => named(calls, "plugin:dialog|message").length === 1, "the question");
      await page.waitForTimeout(1_000);
      // The stop under way is not cut short, nor started twice.
      assert.equal(named(calls, "plugin:window|destroy").length, 0);
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 1);
      stopGate.open();
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
    },
  },
  {
    name: "close guard: 'Quit' closes the window at the latest 15 s after, even when the stop does not end",
    async run(env) {
      const { page, calls, panel, answers, holdStop } = await capturePage(env);
      await page.clock.install();
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      holdStop();
      answers.push("Quit");
      await requestClose(page, calls);
      await until(page, () => named(calls, "audio_v3_recorder_stop").length === 1, "the stop");
      await page.clock.runFor(14_000);
      assert.equal(named(calls, "plugin:window|destroy").length, 0);
      await page.clock.runFor(1_500);
      await until(page, () => named(calls, "plugin:window|destroy").length === 1, "the destroy");
    },
  },
  {
    name: "upgrade deferral: a 426 during a capture shows the toast, keeps the capture's page, and opens the upgrade page after the stop",
    async run(env) {
      const { page, panel, sessionUuid, calls } = await capturePage(env, { clock: true });
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      // The session's captures are read again once the capture runs: the version is retired only
      // after that read, so what the page keeps after the 426 is the capture as listed.
      await panel.getByText("Capture in progress").waitFor();
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.5.3" });
      // The version policy itself does not answer (the navigation's floor check fails open), so the
      // service's 426 to the next request is what asks for the upgrade.
      await env.service.control("POST", "/__control/faults", { method: "GET", pathPrefix: "/api/desktop/version-policy/", status: 503, count: 20 });
      // A minute on (the first 426 came from the session's refresh meanwhile), a click is reported
      // as activity: that request is answered 426 too, and the notice is still there.
      await page.clock.runFor(61_000);
      await page.getByRole("heading").first().click();
      const toast = page.getByText("Some actions are paused until the current capture ends.");
      await toast.waitFor();
      const refused = (await env.service.control("GET", "/__control/requests")).filter((r) => r.status === 426);
      assert.ok(refused.length > 0, "the service refused a request with 426");
      assert.equal(new URL(page.url()).pathname, `/sessions-v3/${sessionUuid}`);
      await panel.getByText("Capture in progress").waitFor();
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 0);
      await page.getByRole("link", { name: "Dashboard" }).click();
      await page.waitForTimeout(500);
      assert.equal(new URL(page.url()).pathname, `/sessions-v3/${sessionUuid}`);

      await panel.getByRole("button", { name: "Stop" }).click();
      await page.waitForURL("**/desktop-upgrade");
      await page.getByRole("heading", { name: "Update required" }).waitFor();
      // The notice lasted as long as the wait, and goes with it.
      await toast.waitFor({ state: "detached" });
    },
  },
  {
    name: "upgrade deferral: a 426 to another page's load brings the capture's page back whole, and the upgrade page opens after the stop",
    async run(env) {
      const { page, panel, sessionUuid, calls } = await capturePage(env);
      await panel.getByRole("button", { name: "Start" }).click();
      await panel.getByTestId("capture-live").waitFor();
      await page.getByRole("link", { name: "Patients" }).click();
      await page.waitForURL("**/patients");
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.5.3" });
      await env.service.control("POST", "/__control/faults", { method: "GET", pathPrefix: "/api/desktop/version-policy/", status: 503, count: 20 });
      // The next page's own reads are the first to be refused; the window goes back to the
      // capture's page, whose read is refused too: the capture can still be stopped there.
      await page.getByRole("link", { name: "Dashboard" }).click();
      await page.waitForURL(`**/sessions-v3/${sessionUuid}`);
      const refused = (await env.service.control("GET", "/__control/requests")).filter((r) => r.status === 426);
      await until(page, async () => (await env.service.control("GET", "/__control/requests")).some((r) => r.status === 426 && r.path === `/api/v3/sessions/${sessionUuid}/`), "the capture page's read refused");
      assert.ok(refused.length > 0);
      await page.getByText("Some actions are paused until the current capture ends.").waitFor();
      await panel.getByText("Capture in progress").waitFor();
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 0);

      await panel.getByRole("button", { name: "Stop" }).click();
      await page.waitForURL("**/desktop-upgrade");
      await page.getByRole("heading", { name: "Update required" }).waitFor();
      assert.equal(named(calls, "audio_v3_recorder_stop").length, 1);
    },
  },
];
