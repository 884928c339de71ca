// Journeys of the older session page: a desktop recording through the native commands (the
// idempotency key kept after a "server_error", the power refusal, the one sync pass on stop,
// "Add to patient record"), and a browser recording cut by a reload that the recovery finishes.
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, until, watchPage } from "./harness.mjs";
import { nativeOlderPath } from "./native-fakes.mjs";

const EMAIL = "practitioner@sarvo.test";

async function signIn(service) {
  const r = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: EMAIL, password: "sarvo-dev-password" }),
  });
  return (await r.json()).meta.session_token;
}

/** An older session of the practitioner with a person and notes. */
async function olderSession(service, fields = {}) {
  await service.control("DELETE", "/__control/v2");
  await service.control("DELETE", "/__control/workspace");
  const { patients } = await service.control("POST", "/__control/workspace/seed", { email: EMAIL, patients: 1, sessions_per_patient: 0 });
  return service.control("POST", "/__control/v2/sessions", { email: EMAIL, patient_uuid: patients[0], notes: "The week went better.", ...fields });
}

async function desktopOlderPage(env, native) {
  const shell = baseCommands(native.commands);
  shell.setStoredToken(await signIn(env.service));
  const calls = await installFakeShell(env.context, shell.commands);
  const page = await env.context.newPage();
  const watch = await watchPage(page);
  return { page, calls, watch };
}

/** Entries of one object store of the browser's recording database. */
function storedCount(page, storeName) {
  return page.evaluate(
    (name) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("sarvo-recording-audio-v2", 2);
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains(name)) return resolve(0), db.close();
          const count = db.transaction(name).objectStore(name).count();
          count.onsuccess = () => {
            db.close();
            resolve(count.result);
          };
        };
      }),
    storeName,
  );
}

/** A browser page signed in by its cookie, with a microphone that plays a tone (no hardware). */
async function browserOlderPage(env) {
  const page = await env.context.newPage();
  if (process.env.DEBUG_OLDER) {
    page.on("console", (m) => console.log("    page:", m.type(), m.text()));
    page.on("request", (r) => console.log("    req:", new Date().toISOString(), r.method(), r.url()));
    page.on("requestfailed", (r) => console.log("    failed:", r.url(), r.failure()?.errorText));
  }
  await page.addInitScript(() => {
    const md = navigator.mediaDevices;
    md.getUserMedia = async () => {
      const ctx = new AudioContext({ sampleRate: 48000 });
      const osc = ctx.createOscillator();
      const dest = ctx.createMediaStreamDestination();
      osc.frequency.value = 440;
      osc.connect(dest);
      osc.start();
      return dest.stream;
    };
    md.enumerateDevices = async () => [{ kind: "audioinput", deviceId: "tone", groupId: "g", label: "Tone" }];
  });
  const login = await page.request.post(`${env.site.origin}/_allauth/browser/v1/auth/login`, {
    data: { email: EMAIL, password: "sarvo-dev-password" },
    headers: { "X-CSRFToken": "x", Cookie: "csrftoken=x" },
  });
  assert.equal(login.status(), 200);
  await env.context.addCookies([{ name: "csrftoken", value: "csrf-e2e", url: env.site.origin }]);
  return page;
}

const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

export const tests = [
  {
    name: "older session (browser): a field's saves go to the session it was loaded for when the route moves on",
    async run(env) {
      const a = await olderSession(env.service, { notes: "" });
      const b = await env.service.control("POST", "/__control/v2/sessions", { email: EMAIL, patient_uuid: a.patient.uuid, notes: "B's own notes." });
      const page = await env.context.newPage();
      const login = await page.request.post(`${env.site.origin}/_allauth/browser/v1/auth/login`, {
        data: { email: EMAIL, password: "sarvo-dev-password" },
        headers: { "X-CSRFToken": "x", Cookie: "csrftoken=x" },
      });
      assert.equal(login.status(), 200);
      await env.context.addCookies([{ name: "csrftoken", value: "csrf-e2e", url: env.site.origin }]);
      const patches = [];
      page.on("request", (r) => {
        if (r.method() === "PATCH") patches.push({ path: new URL(r.url()).pathname, body: r.postData() });
      });
      // Leaving with unsaved text asks the browser's question: leave.
      page.on("dialog", (dialog) => void dialog.accept());
      await page.goto(`/sessions/${a.uuid}`);
      await page.getByTestId("older-session-page").waitFor();

      // A's first save is slow at the service; while it is in flight more is typed, and the route
      // moves to B on the same page (a link click, as the side bar's or a list's would).
      await env.service.control("POST", "/__control/faults", { method: "PATCH", pathIncludes: `/api/sessions/${a.uuid}/notes/`, delayMs: 1500, count: 1 });
      await page.getByRole("textbox", { name: "Session notes" }).click();
      await page.keyboard.type("Seen for A.");
      await until(page, () => patches.length === 1, "A's first save");
      await page.keyboard.type(" More for A.");
      await page.evaluate((href) => {
        const link = document.createElement("a");
        link.href = href;
        link.textContent = "to B";
        document.body.append(link);
        link.click();
      }, `/sessions/${b.uuid}`);
      await page.waitForURL(`**/sessions/${b.uuid}`);
      await page.getByRole("textbox", { name: "Session notes" }).getByText("B's own notes.").waitFor();

      // Every save of A's field went to A, the last with the whole text; B was not written.
      const notesOf = async (uuid) => (await env.service.control("GET", `/__control/v2/sessions/${uuid}`)).notes?.content;
      for (let i = 0; i < 250 && (await notesOf(a.uuid)) !== "Seen for A. More for A."; i++) await new Promise((r) => setTimeout(r, 20));
      assert.equal(await notesOf(a.uuid), "Seen for A. More for A.");
      await new Promise((r) => setTimeout(r, 700));
      assert.deepEqual(
        patches.map((p) => p.path),
        patches.map(() => `/api/sessions/${a.uuid}/notes/`),
        JSON.stringify(patches),
      );
      assert.equal(await notesOf(b.uuid), "B's own notes.");
      // B's field still saves to B.
      await page.getByRole("textbox", { name: "Session notes" }).click();
      await page.keyboard.press("End");
      await page.keyboard.type(" Seen for B.");
      for (let i = 0; i < 250 && (await notesOf(b.uuid)) !== "B's own notes. Seen for B."; i++) await new Promise((r) => setTimeout(r, 20));
      assert.equal(await notesOf(b.uuid), "B's own notes. Seen for B.");
      assert.equal(await notesOf(a.uuid), "Seen for A. More for A.");
    },
  },
  {
    name: "older session (desktop): the key is reused after server_error, stop runs one sync pass, the session goes on record",
    async run(env) {
      const session = await olderSession(env.service);
      const native = nativeOlderPath();
      const { page, calls, watch } = await desktopOlderPage(env, native);
      const keys = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && r.url().endsWith(`/api/sessions/${session.uuid}/recordings/`)) keys.push(r.headers()["idempotency-key"]);
      });
      await env.service.control("POST", "/__control/faults", {
        method: "POST",
        pathPrefix: `/api/sessions/${session.uuid}/recordings/`,
        status: 500,
        body: { code: "server_error", message: "Temporary failure." },
      });
      await page.goto(`/sessions/${session.uuid}`);
      await page.getByTestId("older-session-page").waitFor();
      assert.match(await page.getByTestId("older-session-title").textContent(), /^Consultation — /);

      await page.getByTestId("older-recording-start").click();
      await toast(page, "Could not start the capture.");
      await page.getByTestId("older-recording-start").click();
      await page.getByTestId("older-live-panel").waitFor();
      assert.equal(keys.length, 2);
      assert.equal(keys[0], keys[1]);
      assert.match(await page.getByTestId("older-microphone-title").textContent(), /Desk microphone/);
      const [remote] = await env.service.control("GET", "/__control/v2/recordings");
      assert.equal(remote.status, "recording");
      assert.equal(remote.idempotency_key, keys[0]);
      await page.locator("[data-testid=older-recording-list] li[data-status=recording]").waitFor();
      // Nothing can go on record while the capture runs.
      assert.equal(await page.getByTestId("validation-block").textContent(), "Stop or cancel the active capture before adding this session to the record.");

      await page.getByTestId("older-recording-stop").click();
      await page.locator("[data-testid=older-recording-list] li[data-status=done]").waitFor({ timeout: 15_000 });
      const names = calls.map((c) => c.command);
      const stopAt = names.indexOf("recording_native_capture_stop");
      const flushAt = names.indexOf("recording_native_sync_worker_flush_once");
      assert.ok(stopAt >= 0 && flushAt > stopAt, names.join(","));
      assert.equal(names.filter((n) => n === "recording_native_sync_worker_flush_once").length, 1);
      assert.ok(names.indexOf("recording_power_release") > flushAt);
      assert.ok(names.includes("recording_native_sync_worker_stop"), "the empty outbox lets the worker go");
      const declared = (await env.service.control("GET", "/__control/v2/requests")).filter((r) => r.action === "stop/");
      assert.deepEqual(declared.map((r) => r.json.segment_count), [0]);
      assert.equal(native.records.size, 0);

      await page.getByTestId("add-to-record").click();
      await toast(page, "Session added to the patient record.");
      await page.locator("[data-testid=older-session-page][data-status=validated]").waitFor();
      await page.getByTestId("report-pending").waitFor();
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "older session (desktop): a refused power request cancels the recording and says why",
    async run(env) {
      const session = await olderSession(env.service);
      const native = nativeOlderPath({ power: false });
      const { page, calls } = await desktopOlderPage(env, native);
      await page.goto(`/sessions/${session.uuid}`);
      await page.getByTestId("older-recording-start").click();
      await toast(page, "Sarvo cannot prevent this computer from sleeping. The capture was not started.");
      const [remote] = await env.service.control("GET", "/__control/v2/recordings");
      assert.equal(remote.status, "cancelled");
      assert.ok(!calls.some((c) => c.command === "recording_native_capture_start"));
      await page.locator("[data-testid=older-recording-list] li[data-status=cancelled]").waitFor();
      await page.getByTestId("older-recording-start").waitFor();
    },
  },
  {
    name: "older session (browser): the status bar's Cancel asks first, and Keep capturing keeps the capture",
    async run(env) {
      const session = await olderSession(env.service);
      const page = await browserOlderPage(env);
      await page.goto(`/sessions/${session.uuid}`);
      await page.getByTestId("browser-notice").waitFor();
      await page.getByTestId("older-recording-start").click();
      await page.getByTestId("older-live-panel").waitFor();
      // Away from the session page (without unloading it) the status bar offers Stop and Cancel.
      await page.locator('a[href="/dashboard"]').first().click();
      await page.waitForURL((url) => !url.pathname.startsWith("/sessions/"));
      const bar = page.getByTestId("older-recording-status-bar");
      await bar.waitFor();
      const [remote] = await env.service.control("GET", "/__control/v2/recordings");
      const dialog = page.getByRole("alertdialog", { name: "Cancel this capture?" });
      await bar.getByTestId("older-bar-cancel").click();
      await dialog.waitFor();
      await dialog.getByText("All captured audio will be permanently lost. This action cannot be undone.").waitFor();
      assert.equal((await env.service.control("GET", `/__control/v2/recordings/${remote.id}`)).status, "recording");
      await dialog.getByRole("button", { name: "Keep capturing" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal((await env.service.control("GET", `/__control/v2/recordings/${remote.id}`)).status, "recording");
      await bar.getByText("Capture in progress").waitFor();
      await bar.getByTestId("older-bar-cancel").click();
      await dialog.getByTestId("older-bar-cancel-confirm").click();
      await bar.waitFor({ state: "detached" });
      assert.equal((await env.service.control("GET", `/__control/v2/recordings/${remote.id}`)).status, "cancelled");
    },
  },
  {
    name: "older session (browser): a recording cut by a reload is recovered by the scan once 30 s have passed",
    async run(env) {
      const session = await olderSession(env.service);
      const page = await browserOlderPage(env);
      await page.goto(`/sessions/${session.uuid}`);
      await page.getByTestId("browser-notice").waitFor();
      // The service takes no segment while this page records: the audio stays in the browser.
      await env.service.control("POST", "/__control/faults", { method: "POST", pathIncludes: "/segments/upload-url/", status: 503, body: { code: "unavailable" }, count: 1000 });
      await page.getByTestId("older-recording-start").click();
      await page.getByTestId("older-live-panel").waitFor();
      // The first segment (40 chunks of 4,096 samples) lands in the browser database.
      for (const until = Date.now() + 25_000; (await storedCount(page, "segments")) < 1; ) {
        if (Date.now() > until) throw new Error("no segment was stored");
        await new Promise((r) => setTimeout(r, 500));
      }
      const [remote] = await env.service.control("GET", "/__control/v2/recordings");
      await env.service.control("DELETE", "/__control/faults");
      // The page goes away mid-capture; the next load comes more than 30 s later.
      await page.clock.install({ time: Date.now() + 31_000 });
      await page.reload();
      await page.getByTestId("older-session-page").waitFor();
      const deadline = Date.now() + 20_000;
      let view;
      for (;;) {
        view = await env.service.control("GET", `/__control/v2/recordings/${remote.id}`);
        const left = await storedCount(page, "recordings");
        if (left === 0 && view.confirmed_segment_indexes.length > 0) break;
        if (Date.now() > deadline) {
          const log = (await env.service.control("GET", "/__control/v2/requests")).map((r) => `${r.action} ${r.json?.segment_index ?? ""}`);
          throw new Error(`not recovered: ${JSON.stringify({ left, view, log })}`);
        }
        await new Promise((r) => setTimeout(r, 300));
      }
      assert.ok(view.confirmed_segment_indexes.includes(0));
      // Each segment is confirmed once, with the audio its checksum names (a PUT the reload cut
      // short may be sent again by the recovery: the object store keeps one copy).
      const confirmed = view.segments.filter((s) => s.confirmed);
      assert.ok(confirmed.length > 0 && confirmed.every((s) => s.confirmations === 1 && s.uploaded_sha256 === s.checksum_sha256), JSON.stringify(view.segments));
    },
  },
];
