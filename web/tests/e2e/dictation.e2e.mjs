// Dictation journeys on the session page against the development service's socket with scripted
// answers: the native channel's PCM resampled and streamed, interim text shown in place, segments
// and results inserted into the notes and saved; the capture claim shared with the recording.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { baseCommands, CHROMIUM, installFakeShell, watchPage } from "./harness.mjs";

async function signInOnService(service) {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).meta.session_token;
}

async function api(service, token, method, path, body) {
  const response = await fetch(`${service.base}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Session-Token": token, "X-Desktop-Version": "0.0.0" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

/** A signed-in desktop page, a session of a new patient, and the dictation mode of the account. */
async function sessionPage(env, { mode, notes = "", commands = {} }) {
  const { context, service } = env;
  const token = await signInOnService(service);
  await service.control("DELETE", "/__control/dictation");
  await api(service, token, "PATCH", "/api/accounts/me/", { dictation_mode: mode });
  const patient = await api(service, token, "POST", "/api/patients/", { first_name: "Iris", last_name: "Vale" });
  const session = await api(service, token, "POST", "/api/v3/sessions/", { patient_uuid: patient.uuid });
  if (notes) await api(service, token, "PATCH", `/api/v3/sessions/${session.uuid}/notes/`, { content: notes });
  const native = { stopRequests: 0 };
  const shell = baseCommands({
    audio_v3_microphone_permission_request: () => ({ supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false }),
    audio_v3_microphone_permission_status: () => ({ supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false }),
    audio_v3_audio_input_devices: () => ({
      supported: true,
      platform: "linux",
      devices: [{ id: "pulse:virtual", name: "Virtual microphone", is_default: true }],
      skipped_device_errors: [],
    }),
    dictation_start: (args) => {
      native.start = args;
      return null;
    },
    dictation_stop: () => {
      native.stopRequests += 1;
      return null;
    },
    dictation_set_active: () => null,
    // The session recorder, for the journeys where a recording holds the capture claim.
    audio_v3_recorder_start: () => ({ active: true, level: 0, capture_lost: false, server_invalidated: false, storage_failing: false }),
    audio_v3_recorder_level: () => ({ active: true, level: 0.1, capture_lost: false, server_invalidated: false, storage_failing: false }),
    audio_v3_recorder_stop: () => "/data/recordings/r",
    audio_v3_recorder_cancel: () => "/data/recordings/r",
    audio_v3_recorder_discard_recording: () => null,
    audio_v3_recording_set_delivery_context: () => null,
    audio_v3_delivery_configure: (args) => ({ configured: true, api_base_url: args.config.api_base_url, session_token_present: true }),
    audio_v3_delivery_worker_start: () => ({ active: true }),
    recording_power_acquire: () => ({ active: true, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: Date.now(), last_error: null, failure_count: 0 }),
    recording_power_release: () => ({ active: false, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: null, last_error: null, failure_count: 0 }),
    ...commands,
  });
  shell.setStoredToken(token);
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  await page.goto(`/sessions-v3/${session.uuid}`);
  const panel = page.getByTestId("dictation-panel");
  await panel.waitFor();
  return { page, watch, calls, panel, session, token, native };
}

/**
 * Pushes `seconds` of a 440 Hz tone at 48 kHz over the dictation channel, 100 ms a message, as the
 * native side pushes samples: their float bytes in base64.
 */
async function pushTone(page, channel, seconds) {
  await page.evaluate(
    ({ channel, seconds }) => {
      const rate = 48_000;
      for (let chunk = 0; chunk < seconds * 10; chunk++) {
        const samples = new Float32Array(rate / 10);
        for (let i = 0; i < samples.length; i++) samples[i] = 0.3 * Math.sin((2 * Math.PI * 440 * (chunk * (rate / 10) + i)) / rate);
        let text = "";
        for (const b of new Uint8Array(samples.buffer)) text += String.fromCharCode(b);
        window.__SARVO_SHELL__._dispatchChannelSamples(channel, { type: "pcm", samples: null, sampleRate: rate, level: 0.21 }, "samples", btoa(text));
      }
    },
    { channel, seconds },
  );
}

/** Waits for the commands that the session page sends on its own when it mounts. */
async function settled(calls) {
  const wanted = ["audio_v3_audio_input_devices", "audio_v3_delivery_worker_start"];
  for (let i = 0; i < 100 && !wanted.every((w) => calls.some((c) => c.command === w)); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(wanted.every((w) => calls.some((c) => c.command === w)), "the session page started up");
}

function channelOf(native) {
  return Number(String(native.start.onPcm).split(":")[1]);
}

async function savedNotes(service, token, uuid, expected) {
  for (let i = 0; i < 100; i++) {
    const session = await api(service, token, "GET", `/api/v3/sessions/${uuid}/`);
    if (expected.test(session.notes.content)) return session.notes.content;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the notes were not saved as ${expected}`);
}

async function onlyDictation(service) {
  const all = await service.control("GET", "/__control/dictations");
  assert.equal(all.length, 1);
  return all[0];
}

export const tests = [
  {
    name: "dictation live_raw: native PCM streamed, interim shown in place, segments inserted with spacing and saved",
    async run(env) {
      const { service } = env;
      await service.control("DELETE", "/__control/dictation");
      const { page, watch, calls, panel, session, token, native } = await sessionPage(env, { mode: "live_raw", notes: "Seen today." });
      await service.control("POST", "/__control/dictation/script", {
        steps: [
          { on: "open", send: { type: "ready" } },
          { on: "audio", bytes: 30_000, send: { type: "interim", text: "sleeps bet" } },
          { on: "audio", bytes: 60_000, send: { type: "segment", text: "Sleeps better", sequence: 1 } },
          { on: "audio", bytes: 60_000, send: { type: "segment", text: "Sleeps better", sequence: 1 } },
          { on: "stop", send: { type: "segment", text: "since Monday.", sequence: 2 } },
          { on: "stop", send: { type: "completed" } },
        ],
      });
      // The page's own start-up (the capture panel's device list, the delivery worker) is done first.
      await settled(calls);
      const before = calls.length;
      await panel.getByRole("button", { name: "Dictate" }).click();
      await panel.getByText("Dictating").waitFor();
      assert.deepEqual(
        calls
          .slice(before)
          .map((c) => c.command)
          .filter((c) => c.startsWith("audio_v3_microphone") || c === "audio_v3_audio_input_devices" || c.startsWith("dictation_")),
        // The native flag is set as soon as the dictation exists, before the microphone starts.
        ["dictation_set_active", "audio_v3_microphone_permission_request", "audio_v3_microphone_permission_status", "audio_v3_audio_input_devices", "dictation_start"],
      );
      assert.equal(native.start.deviceId, null);
      assert.match(native.start.captureId, /^[0-9a-f-]{36}$/);
      await pushTone(page, channelOf(native), 1);
      await page.locator(".dictation-interim", { hasText: "sleeps bet" }).waitFor();
      await pushTone(page, channelOf(native), 1);
      const editor = page.locator(".ProseMirror");
      await page.waitForFunction(() => document.querySelector(".ProseMirror")?.textContent === "Seen today. Sleeps better");
      assert.equal(await page.locator(".dictation-interim").count(), 0);
      assert.match(await panel.getByTestId("dictation-clock").textContent(), /^0:0\d \/ 5:00$/);
      assert.ok(Number(await panel.getByRole("meter").getAttribute("aria-valuenow")) > 0);

      await panel.getByRole("button", { name: "Stop" }).click();
      await page.waitForFunction(() => document.body.textContent.includes("Finalizing dictation…"));
      assert.equal(native.stopRequests, 1);
      await page.evaluate((channel) => window.__SARVO_SHELL__._dispatchChannel(channel, { type: "stopped" }), channelOf(native));
      await panel.getByText("Type or dictate your notes.").waitFor();
      assert.equal(await editor.textContent(), "Seen today. Sleeps better since Monday.");
      await savedNotes(service, token, session.uuid, /^Seen today\. Sleeps better since Monday\.\s*$/);

      const dictation = await onlyDictation(service);
      // 2 s at 48 kHz become 31,984 + 32 samples at 16 kHz (the flush runs half a window past the end).
      assert.equal(dictation.audio_bytes, 64_032);
      assert.ok(dictation.largest_frame <= 32_768);
      assert.deepEqual(dictation.client_messages, [{ type: "stop" }]);
      assert.equal(dictation.mode, "live_raw");
      assert.equal(dictation.platform, "tauri");
      const active = calls.filter((c) => c.command === "dictation_set_active").map((c) => c.args.active);
      assert.deepEqual(active, [true, false]);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "dictation deferred_formatted: the formatted result is inserted once, its line end a hard break",
    async run(env) {
      const { service } = env;
      const { page, panel, session, token, native } = await sessionPage(env, { mode: "deferred_formatted", notes: "First line" });
      await service.control("POST", "/__control/dictation/script", {
        steps: [
          { on: "open", send: { type: "ready" } },
          { on: "audio", bytes: 1, send: { type: "segment", text: "raw words", sequence: 1 } },
          { on: "stop", send: { type: "formatting" } },
          { on: "stop", delay_ms: 300, send: { type: "completed", text: "Formatted one.\nFormatted two." } },
        ],
      });
      await panel.getByRole("button", { name: "Dictate" }).click();
      await panel.getByText("Dictating").waitFor();
      await pushTone(page, channelOf(native), 0.5);
      await panel.getByRole("button", { name: "Stop" }).click();
      await page.evaluate((channel) => window.__SARVO_SHELL__._dispatchChannel(channel, { type: "stopped" }), channelOf(native));
      await panel.getByText("Formatting…").waitFor();
      await panel.getByText("Type or dictate your notes.").waitFor();
      assert.equal(await page.locator(".ProseMirror br").count(), 1);
      assert.equal(await page.locator(".ProseMirror").innerText(), "First line Formatted one.\nFormatted two.");
      const saved = await savedNotes(service, token, session.uuid, /Formatted two/);
      assert.match(saved, /^First line Formatted one\.( {2}|\\)\nFormatted two\.\s*$/);
      assert.equal((await onlyDictation(service)).status, "completed");
    },
  },
  {
    name: "dictation errors: no ready within 10 s shows the time-limit message and abandons the dictation",
    async run(env) {
      const { service } = env;
      const { page, panel } = await sessionPage(env, { mode: "deferred_raw" });
      await service.control("POST", "/__control/dictation/script", { steps: [] });
      await page.clock.install();
      await panel.getByRole("button", { name: "Dictate" }).click();
      await panel.getByText("Activating microphone…").waitFor();
      for (let i = 0; i < 50 && (await service.control("GET", "/__control/dictations"))[0]?.connected !== true; i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
      await page.clock.runFor(10_000);
      await panel.getByTestId("dictation-error").waitFor();
      assert.equal(await panel.getByTestId("dictation-error").textContent(), "Dictation could not finish within the time limit. You can try again.");
      for (let i = 0; i < 50 && (await onlyDictation(service)).status !== "abandoned"; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal((await onlyDictation(service)).status, "abandoned");
    },
  },
  {
    name: "dictation and recording: a recording blocks dictating, and a dictation blocks recording",
    async run(env) {
      const { service } = env;
      const { page, panel, calls, native } = await sessionPage(env, { mode: "live_raw" });
      await service.control("POST", "/__control/dictation/script", { steps: [{ on: "open", send: { type: "ready" } }] });
      const capture = page.getByTestId("capture-panel");
      await capture.getByRole("button", { name: "Start" }).click();
      await capture.getByTestId("capture-live").waitFor();
      await panel.getByText("Audio capture is already in progress. Stop it before dictating.").waitFor();
      assert.equal(await panel.getByRole("button", { name: "Dictate" }).isDisabled(), true);
      await capture.getByRole("button", { name: "Stop" }).click();
      await capture.getByRole("button", { name: "Start" }).waitFor();
      await panel.getByText("Type or dictate your notes.").waitFor();
      assert.equal((await service.control("GET", "/__control/dictations")).length, 0);

      // The reverse: while dictating, the recording cannot start.
      await panel.getByRole("button", { name: "Dictate" }).click();
      await panel.getByText("Dictating").waitFor();
      const starts = calls.filter((c) => c.command === "audio_v3_recorder_start").length;
      const start = capture.getByRole("button", { name: "Start" });
      assert.equal(await start.isDisabled(), true);
      await start.click({ force: true });
      assert.equal(calls.filter((c) => c.command === "audio_v3_recorder_start").length, starts);
      assert.equal(await capture.getByTestId("capture-live").count(), 0);

      // A cancel abandons the dictation and stops the microphone; the claim comes back once the
      // native side has drained.
      await panel.getByRole("button", { name: "Cancel" }).click();
      await panel.getByText("Type or dictate your notes.").waitFor();
      for (let i = 0; i < 50 && native.stopRequests === 0; i++) await page.waitForTimeout(20);
      assert.equal(native.stopRequests, 1);
      for (let i = 0; i < 50 && (await onlyDictation(service)).status !== "abandoned"; i++) await page.waitForTimeout(20);
      assert.equal((await onlyDictation(service)).status, "abandoned");
      assert.equal(await start.isDisabled(), true);
      await page.evaluate((channel) => window.__SARVO_SHELL__._dispatchChannel(channel, { type: "stopped" }), channelOf(native));
      await page.waitForFunction(() => !document.querySelector('[data-testid="capture-panel"] button[data-testid="capture-start"]')?.disabled);
      await start.click();
      await capture.getByTestId("capture-live").waitFor();
      assert.equal(calls.filter((c) => c.command === "audio_v3_recorder_start").length, starts + 1);
    },
  },
  {
    name: "browser recording: Chromium's fake microphone, 10 s segments in IndexedDB, uploaded and drained to the service",
    async run({ site, service }) {
      // A 440 Hz tone made with sox is what the fake microphone plays (in a loop).
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-fake-mic-"));
      const wav = path.join(dir, "tone.wav");
      const made = spawnSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", wav, "synth", "30", "sine", "440", "vol", "0.5"]);
      assert.equal(made.status, 0, String(made.stderr));
      const browser = await chromium.launch({
        executablePath: CHROMIUM,
        args: ["--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`],
      });
      try {
        const context = await browser.newContext({ baseURL: site.origin, viewport: { width: 1280, height: 800 } });
        const page = await context.newPage();
        const watch = await watchPage(page);
        const csrf = { "X-CSRFToken": "csrf-e2e", Cookie: "csrftoken=csrf-e2e" };
        await context.addCookies([{ name: "csrftoken", value: "csrf-e2e", url: site.origin }]);
        const login = await page.request.post("/_allauth/browser/v1/auth/login", {
          data: { email: "practitioner@sarvo.test", password: "sarvo-dev-password" },
          headers: csrf,
        });
        assert.equal(login.status(), 200);
        const patient = await (await page.request.post("/api/patients/", { data: { first_name: "Nora", last_name: "Field" }, headers: { "X-CSRFToken": "csrf-e2e" } })).json();
        const session = await (await page.request.post("/api/v3/sessions/", { data: { patient_uuid: patient.uuid }, headers: { "X-CSRFToken": "csrf-e2e" } })).json();
        await page.goto(`/sessions-v3/${session.uuid}`);
        const capture = page.getByTestId("capture-panel");
        await capture.getByRole("button", { name: "Start" }).click();
        await capture.getByTestId("capture-live").waitFor();

        // The first full segment lands in the page's database, then goes to the service.
        const stored = () =>
          page.evaluate(
            () =>
              new Promise((resolve) => {
                const open = indexedDB.open("sarvo-recording-v3");
                open.onsuccess = () => {
                  const db = open.result;
                  const tx = db.transaction(["recordings", "recording-segments"]);
                  const recordings = tx.objectStore("recordings").getAll();
                  const segments = tx.objectStore("recording-segments").getAllKeys();
                  tx.oncomplete = () => {
                    resolve({ recordings: recordings.result, segments: segments.result });
                    db.close();
                  };
                };
              }),
          );
        let recording = null;
        for (let i = 0; i < 300 && !recording; i++) {
          const all = (await service.control("GET", "/__control/v3/recordings")).filter((r) => r.session_uuid === session.uuid);
          if (all[0]?.segments.some((s) => s.confirmed)) recording = all[0];
          else await page.waitForTimeout(100);
        }
        assert.ok(recording, "a first segment was confirmed while recording");
        const local = await stored();
        assert.equal(local.recordings.length, 1);
        assert.equal(local.recordings[0].recordingId, recording.id);
        assert.equal(local.recordings[0].status, "recording");
        assert.ok(local.recordings[0].segmentCount >= 1);

        await capture.getByRole("button", { name: "Stop" }).click();
        let done = null;
        for (let i = 0; i < 200 && !done; i++) {
          const r = await service.control("GET", `/__control/v3/recordings/${recording.id}`);
          if (r.status === "stopped") done = r;
          else await page.waitForTimeout(100);
        }
        assert.ok(done, "the stop was declared and every segment confirmed");
        assert.ok(done.stop_segment_count >= 2);
        assert.deepEqual(done.segments.map((s) => s.index), [...Array(done.stop_segment_count).keys()]);
        for (const [i, s] of done.segments.entries()) {
          assert.equal(s.confirmed, true);
          assert.equal(s.upload_count, 1);
          assert.equal(s.uploaded_sha256, s.checksum_sha256);
          if (i + 1 < done.segments.length) assert.equal(s.byte_size, 320_000);
        }
        // What arrived is the microphone's tone at 16 kHz: its periods (between rising zero
        // crossings, interpolated) are 1/440 s. The median leaves out the gaps of silence that
        // Chromium's fake device leaves when its audio thread runs late on a busy machine.
        const audio = Buffer.from(await (await fetch(`${service.base}/__control/v3/recordings/${recording.id}/segments/0/audio`)).arrayBuffer());
        assert.equal(audio.length, 320_000);
        const pcm = new Int16Array(audio.buffer.slice(audio.byteOffset, audio.byteOffset + audio.length));
        const rising = [];
        for (let i = 1; i < pcm.length; i++) if (pcm[i - 1] < 0 && pcm[i] >= 0) rising.push(i - 1 + pcm[i - 1] / (pcm[i - 1] - pcm[i]));
        const periods = rising.slice(1).map((t, i) => t - rising[i]).sort((a, b) => a - b);
        const hz = 16_000 / periods[Math.floor(periods.length / 2)];
        assert.ok(Math.abs(hz - 440) < 3, `a tone of ${hz.toFixed(1)} Hz`);
        const loud = pcm.filter((x) => Math.abs(x) > 4_000).length;
        assert.ok(loud > pcm.length / 2, `the tone is loud enough (${loud} loud samples)`);
        for (let i = 0; i < 50 && (await stored()).recordings.length > 0; i++) await page.waitForTimeout(100);
        assert.deepEqual(await stored(), { recordings: [], segments: [] });
        assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("sarvo.audio-v3.recording-owner.")).length), 0);
        assert.deepEqual(await watch.violations(), []);
      } finally {
        await browser.close();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  },
];
