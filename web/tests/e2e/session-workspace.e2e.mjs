// Journeys of the session workspace against the development service: notes that save themselves
// (one request per pause, a refused save with its Retry and one toast), the report prepared by the
// service and followed by polling, regeneration that asks first, one report field saved alone,
// and the session exported through the shell's save command. The page's clock is Playwright's, so
// the journeys count requests between steps of time instead of waiting for them.
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, pauseClock, watchPage } from "./harness.mjs";

const EMAIL = "practitioner@sarvo.test";

async function signInOnService(service) {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: EMAIL, password: "sarvo-dev-password" }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).meta.session_token;
}

/** The service's API as the signed-in practitioner (outside the page). */
function serviceApi(service, token) {
  return async (method, path, body) => {
    const response = await fetch(`${service.base}${path}`, {
      method,
      headers: { "Content-Type": "application/json", "X-Session-Token": token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    assert.ok(response.ok, `${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
}

/** A patient and a new session of theirs, a desktop page signed in, the page's requests recorded. */
async function openSession(env, { notes = "", commands = {}, title } = {}) {
  const { context, service } = env;
  await service.control("DELETE", "/__control/workspace");
  const token = await signInOnService(service);
  const api = serviceApi(service, token);
  const patient = await api("POST", "/api/patients/", { first_name: "Camille", last_name: "Durand" });
  const session = await api("POST", "/api/v3/sessions/", { patient_uuid: patient.uuid });
  if (title) await api("PATCH", `/api/v3/sessions/${session.uuid}/title/`, { title });
  if (notes) await api("PATCH", `/api/v3/sessions/${session.uuid}/notes/`, { content: notes });
  const shell = baseCommands(commands);
  shell.setStoredToken(token);
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  const requests = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (!url.pathname.startsWith("/api/")) return;
    requests.push({ method: request.method(), path: url.pathname, body: request.postData() });
  });
  return { page, watch, calls, api, session, patient, requests, service };
}

const onSession = (requests, uuid, method, suffix = "") =>
  requests.filter((r) => r.method === method && r.path === `/api/v3/sessions/${uuid}/${suffix}`);

/** Loads the page with the page's clock installed, then holds the clock still. */
async function loadPaused(page, path) {
  await page.clock.install();
  await page.goto(path);
  await page.getByTestId("session-workspace").waitFor();
  await page.locator(".markdown-content").first().waitFor();
  await pauseClock(page, 100);
}

async function expectNoViolations(watch) {
  assert.deepEqual(await watch.violations(), []);
}

export const tests = [
  {
    name: "session notes: one PATCH 500 ms after the last key; a 500 shows Not saved with Retry and one toast, Retry stores the text",
    async run(env) {
      const { page, watch, session, api, requests, service } = await openSession(env, { title: "Follow-up on sleep and work rhythm" });
      await loadPaused(page, `/sessions-v3/${session.uuid}`);
      // The breadcrumb's title is cut at 28 characters; the heading keeps it whole.
      const crumbs = page.getByRole("navigation", { name: "Breadcrumb" });
      await crumbs.getByText("Follow-up on sleep and work…").waitFor();
      assert.equal(await crumbs.getByRole("link", { name: "Sessions" }).getAttribute("href"), "/sessions");
      await page.getByRole("heading", { level: 1, name: "Follow-up on sleep and work rhythm" }).waitFor();
      await page.getByTestId("patient-card").getByText("Camille Durand").waitFor();

      const notes = page.getByRole("textbox", { name: "Session notes" });
      await notes.click();
      await page.keyboard.type("Slept better this week.");
      await page.clock.runFor(499);
      assert.equal(onSession(requests, session.uuid, "PATCH", "notes/").length, 0, "saved before the pause ended");
      await page.clock.runFor(1);
      await notesStatus(page, "Saved");
      const patches = onSession(requests, session.uuid, "PATCH", "notes/");
      assert.equal(patches.length, 1);
      assert.deepEqual(JSON.parse(patches[0].body), { content: "Slept better this week." });

      // The service refuses the next two saves.
      await service.control("POST", "/__control/faults", { method: "PATCH", pathIncludes: "/notes/", status: 500, count: 2 });
      await page.keyboard.type(" Less anxious.");
      await page.clock.runFor(500);
      await notesStatus(page, "Not saved");
      const retry = page.getByRole("button", { name: "Retry" });
      await retry.waitFor();
      await page.getByText("Failed to save. Please try again.").waitFor();
      await retry.click();
      await waitFor(() => onSession(requests, session.uuid, "PATCH", "notes/").length === 3, "the retried save");
      await notesStatus(page, "Not saved");
      // The second failure replaced the first toast.
      assert.equal(await page.locator("[data-sonner-toast]").filter({ hasText: "Failed to save. Please try again." }).count(), 1);

      await retry.click();
      await notesStatus(page, "Saved");
      assert.equal(onSession(requests, session.uuid, "PATCH", "notes/").length, 4);
      const stored = await api("GET", `/api/v3/sessions/${session.uuid}/`);
      assert.equal(stored.notes.content, "Slept better this week. Less anxious.");
      await expectNoViolations(watch);
    },
  },
  {
    name: "report: generate, polling every 1.5 s until the fields appear, then no more; editing one field sends that key alone",
    async run(env) {
      const { page, watch, session, api, requests, service } = await openSession(env, {
        notes: "Talked about the new job. Sleep is still short.",
      });
      // The service holds the preparation until the journey lets it finish.
      await service.control("POST", "/__control/workspace/options", { report_mode: "hold" });
      await loadPaused(page, `/sessions-v3/${session.uuid}`);
      await page.getByText("No report yet. Add session elements, then generate the report.").waitFor();
      const reads = () => onSession(requests, session.uuid, "GET").length;
      const readsAtLoad = reads();

      await page.getByRole("button", { name: "Generate report" }).click();
      await page.getByRole("heading", { name: "Your session report is being prepared" }).waitFor();
      assert.equal(onSession(requests, session.uuid, "POST", "generate-report/").length, 1);
      // Polling every 1.5 s while the report is prepared.
      await page.clock.runFor(1_499);
      assert.equal(reads(), readsAtLoad);
      // A tick while a read is under way joins it: the clock moves on once the page has the first
      // poll's reply, or a slow reply would take the second poll's place.
      const firstReply = page.waitForResponse(
        (r) => r.request().method() === "GET" && new URL(r.url()).pathname === `/api/v3/sessions/${session.uuid}/`,
      );
      await page.clock.runFor(1);
      await page.waitForFunction(() => true);
      await waitFor(() => reads() === readsAtLoad + 1, "first poll");
      await (await firstReply).finished();
      await page.evaluate(() => undefined);
      await page.clock.runFor(1_500);
      await waitFor(() => reads() === readsAtLoad + 2, "second poll");

      await service.control("POST", `/__control/workspace/sessions/${session.uuid}/report`, { complete: true });
      await page.clock.runFor(1_500);
      const concise = page.getByRole("textbox", { name: "Concise summary" });
      await concise.waitFor();
      await page.getByRole("textbox", { name: "Detailed summary" }).waitFor();
      await page.getByRole("textbox", { name: "Topics for the next session" }).waitFor();
      assert.match(await concise.innerText(), /Talked about the new job\./);
      assert.equal(await page.getByTestId("badge-concise_summary").innerText(), "Generated by AI");
      // Ready and up to date: polling has stopped.
      const readsWhenReady = reads();
      await page.clock.runFor(30_000);
      assert.equal(reads(), readsWhenReady);
      assert.equal(await page.getByRole("button", { name: "Regenerate report" }).isDisabled(), true);

      // Editing one field sends that field alone.
      await concise.click();
      await page.keyboard.press("End");
      await page.keyboard.type(" Reviewed.");
      await page.clock.runFor(500);
      await page.getByTestId("badge-concise_summary").getByText("Manually edited").waitFor();
      const fieldSaves = onSession(requests, session.uuid, "PATCH", "report/");
      assert.equal(fieldSaves.length, 1);
      const body = JSON.parse(fieldSaves[0].body);
      assert.deepEqual(Object.keys(body), ["concise_summary"]);
      assert.match(body.concise_summary, /Reviewed\.$/);
      assert.equal(await page.getByTestId("badge-detailed_summary").innerText(), "Generated by AI");

      await expectNoViolations(watch);
    },
  },
  {
    name: "report: regenerating asks first, warning about manual edits only once a field was edited; keeping it sends nothing",
    async run(env) {
      const { page, watch, session, api, requests, service } = await openSession(env, { notes: "Talked about the new job." });
      await service.control("POST", "/__control/workspace/options", { report_mode: "instant" });
      await api("POST", `/api/v3/sessions/${session.uuid}/generate-report/`);
      await page.goto(`/sessions-v3/${session.uuid}`);
      const regenerate = page.getByRole("button", { name: "Regenerate report" });
      await regenerate.waitFor();
      // Up to date: nothing to regenerate until the notes change.
      assert.equal(await regenerate.isDisabled(), true);
      await page.getByRole("textbox", { name: "Session notes" }).click();
      await page.keyboard.press("End");
      await page.keyboard.type(" New medication.");
      await page.getByText("You changed the notes or a capture since the last generation.").waitFor();

      const dialog = page.getByRole("alertdialog");
      await regenerate.click();
      await dialog.getByText("Regenerate this report?").waitFor();
      await dialog.getByText("The current report will be replaced by a new version generated from the available notes and captures.").waitFor();
      await dialog.getByRole("button", { name: "Keep current report" }).click();
      await dialog.waitFor({ state: "hidden" });
      assert.equal(onSession(requests, session.uuid, "POST", "generate-report/").length, 0, "keeping the report sent a generation");

      await page.getByRole("textbox", { name: "Topics for the next session" }).click();
      await page.keyboard.press("End");
      await page.keyboard.type(" Ask about sleep.");
      await page.getByTestId("badge-next_session_topics").getByText("Manually edited").waitFor();
      await regenerate.click();
      await dialog.getByText("All report fields will be replaced, including your manual edits.").waitFor();
      await dialog.getByRole("button", { name: "Regenerate", exact: true }).click();
      await dialog.waitFor({ state: "hidden" });
      assert.equal(onSession(requests, session.uuid, "POST", "generate-report/").length, 1);
      // The new report replaces the fields, generated again from the new notes.
      await page.getByTestId("badge-next_session_topics").getByText("Generated by AI").waitFor();
      await page.getByRole("textbox", { name: "Detailed summary" }).getByText("New medication.").waitFor();
      const stored = await api("GET", `/api/v3/sessions/${session.uuid}/`);
      assert.equal(stored.report.next_session_topics_is_custom, false);
      await expectNoViolations(watch);
    },
  },
  {
    name: "export of a session: the notes are stored first, the job is followed, and the PDF goes to save_export_document",
    async run(env) {
      const saved = [];
      const { page, watch, session, requests } = await openSession(env, {
        notes: "First note.",
        commands: {
          save_export_document: async (_args, request) => {
            saved.push({ name: request.headers()["x-export-filename"], bytes: request.postDataBuffer() });
            return true;
          },
        },
      });
      await page.goto(`/sessions-v3/${session.uuid}`);
      const notes = page.getByRole("textbox", { name: "Session notes" });
      await notes.click();
      await page.keyboard.press("End");
      await page.keyboard.type(" Typed just before the export.");
      // At once, before the pause has passed: the export flushes the field first.
      await page.getByRole("button", { name: "Session actions" }).click();
      await page.getByRole("menuitem", { name: "Export" }).click();
      const dialog = page.getByRole("dialog", { name: "Export record" });
      await dialog.getByRole("button", { name: "Export", exact: true }).click();
      await dialog.getByText("Your document is ready. You can download it for one hour after it was created.").waitFor();
      await waitFor(() => saved.length === 1, "save_export_document");
      assert.match(saved[0].name, /^sarvo-[a-z0-9_-]+\.pdf$/);
      assert.equal(saved[0].bytes.subarray(0, 5).toString("latin1"), "%PDF-");
      const order = requests.map((r) => `${r.method} ${r.path}`);
      const noteSave = order.indexOf(`PATCH /api/v3/sessions/${session.uuid}/notes/`);
      const job = order.indexOf("POST /api/record-exports/");
      assert.ok(noteSave >= 0 && noteSave < job, order.join("\n"));
      const request = requests.find((r) => r.path === "/api/record-exports/" && r.method === "POST");
      assert.deepEqual({ ...JSON.parse(request.body), timezone_name: "-" }, {
        file_format: "pdf",
        session_uuid: session.uuid,
        session_scope: "none",
        session_uuids: [],
        language: "en",
        timezone_name: "-",
      });
      await dialog.getByRole("button", { name: "Close" }).click();
      // Focus goes back to the actions button.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Session actions");
      await expectNoViolations(watch);
    },
  },
  {
    name: "deleting a session: refused while a capture runs (the session stays), then deleted with a toast and back to the list (French)",
    locale: "fr-FR",
    async run(env) {
      const { page, watch, session, api, service } = await openSession(env);
      await api("PATCH", "/api/accounts/me/", { language: "fr" });
      await page.goto(`/sessions-v3/${session.uuid}`);
      await page.getByRole("heading", { name: "Éléments de session" }).waitFor();
      await service.control("POST", "/__control/faults", {
        method: "DELETE",
        pathPrefix: `/api/v3/sessions/${session.uuid}/`,
        status: 409,
        body: { code: "conflict", message: "A recording of this session is still active." },
      });
      const remove = async () => {
        await page.getByRole("button", { name: "Actions de la session" }).click();
        await page.getByRole("menuitem", { name: "Supprimer la séance" }).click();
        const dialog = page.getByRole("alertdialog");
        await dialog.getByText("Supprimer cette séance ?").waitFor();
        await dialog.getByRole("button", { name: "Supprimer", exact: true }).click();
        await dialog.waitFor({ state: "hidden" });
      };
      await remove();
      await page.getByText("Terminez ou annulez la captation en cours avant de supprimer cette séance.").waitFor();
      assert.equal(new URL(page.url()).pathname, `/sessions-v3/${session.uuid}`);
      await remove();
      await page.getByText("Séance supprimée.").waitFor();
      await page.waitForURL("**/sessions");
      const list = await api("GET", "/api/v3/sessions/");
      assert.equal(list.results.length, 0);
      await expectNoViolations(watch);
    },
  },
];

/** Waits until the notes field's save indicator reads `text` (its mark left aside). */
async function notesStatus(page, text) {
  const indicator = page.locator(".elements .auto-save-editor [role=status]").first();
  await indicator.waitFor();
  const deadline = Date.now() + 10_000;
  for (;;) {
    const shown = (await indicator.innerText()).replace(/[✓⚠]/g, "").trim();
    if (shown.startsWith(text)) return;
    if (Date.now() > deadline) throw new Error(`the notes field shows "${shown}", not "${text}"`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function waitFor(condition, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
