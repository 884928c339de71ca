// Journeys of the patient file against the development service: a patient exported with the
// sessions picked across pages of the export dialog, and the patient detail sheet opened beside a
// session (its latest session is never the one being edited).
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, watchPage } from "./harness.mjs";

async function signInOnService(service) {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).meta.session_token;
}

/** A signed-in desktop page over sample patients; the page's API requests are recorded. */
async function seededPage({ context, service }, seed, commands = {}) {
  await service.control("DELETE", "/__control/workspace");
  await service.control("POST", "/__control/workspace/seed", seed);
  const token = await signInOnService(service);
  const shell = baseCommands(commands);
  shell.setStoredToken(token);
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  const requests = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/api/")) requests.push({ method: r.method(), path: url.pathname, query: url.searchParams, body: r.postData() });
  });
  const records = Object.values((await service.control("GET", "/__control/workspace")).users)[0];
  return { page, watch, requests, records, token };
}

async function waitFor(condition, what, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export const tests = [
  {
    name: "export of a patient with selected sessions: the choice survives paging, and the Word file goes to save_export_document",
    async run(env) {
      const saved = [];
      const { page, watch, requests, records } = await seededPage(env, { patients: 1, sessions_per_patient: 12 }, {
        save_export_document: async (_args, request) => {
          saved.push({ name: request.headers()["x-export-filename"], bytes: request.postDataBuffer() });
          return true;
        },
      });
      const patient = records.patients[0];
      await page.goto(`/patients/${patient.uuid}`);
      await page.getByRole("button", { name: "Record actions" }).click();
      await page.getByRole("menuitem", { name: "Export" }).click();
      const dialog = page.getByRole("dialog", { name: "Export record" });
      await dialog.getByRole("radio", { name: /^Word \(\.docx\)/ }).check();
      await dialog.getByRole("radio", { name: "Patient record and selected sessions" }).check();
      const boxes = dialog.getByRole("checkbox");
      await boxes.nth(9).waitFor();
      const exportButton = dialog.getByRole("button", { name: "Export", exact: true });
      assert.equal(await exportButton.isDisabled(), true);

      const firstPage = await boxes.first().locator("xpath=..").textContent();
      await boxes.nth(1).check();
      await dialog.getByRole("button", { name: "Next" }).click();
      await dialog.getByText("Page 2").waitFor();
      await page.waitForFunction(() => document.querySelectorAll("[role=dialog] input[type=checkbox]").length === 2);
      await boxes.nth(1).check();
      await dialog.getByText("Selected sessions: 2").waitFor();
      await dialog.getByRole("button", { name: "Previous" }).click();
      await page.waitForFunction(() => document.querySelectorAll("[role=dialog] input[type=checkbox]").length === 10);
      assert.equal((await boxes.first().locator("xpath=..").textContent()), firstPage);
      assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.checked)).then((c) => c.map((v, i) => (v ? i : -1)).filter((i) => i >= 0)), [1]);

      await exportButton.click();
      await dialog.getByText("Your document is ready. You can download it for one hour after it was created.").waitFor();
      await waitFor(() => saved.length === 1, "save_export_document");
      assert.match(saved[0].name, /^sarvo-[a-z0-9_-]+\.docx$/);
      assert.equal(saved[0].bytes.subarray(0, 2).toString("latin1"), "PK");

      // Newest first, 10 to a page: the second of each page.
      const sessions = records.sessions.filter((s) => s.patient?.uuid === patient.uuid).sort((a, b) => b.created_at.localeCompare(a.created_at));
      const job = requests.find((r) => r.method === "POST" && r.path === "/api/record-exports/");
      assert.deepEqual({ ...JSON.parse(job.body), timezone_name: "-" }, {
        file_format: "docx",
        patient_uuid: patient.uuid,
        session_scope: "selected",
        session_uuids: [sessions[1].uuid, sessions[11].uuid],
        language: "en",
        timezone_name: "-",
      });
      const picks = requests.filter((r) => r.path === "/api/v3/sessions/" && r.query.get("page_size") === "10" && r.query.get("patient") === patient.uuid);
      assert.deepEqual(picks.map((r) => r.query.get("page")).slice(-3), ["1", "2", "1"]);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "patient export: closing the dialog does not stop the preparation; reopened once it is ready, the options show again",
    async run(env) {
      const saved = [];
      const { page, requests, records } = await seededPage(env, { patients: 1, sessions_per_patient: 1 }, {
        save_export_document: async (_args, request) => {
          saved.push(request.headers()["x-export-filename"]);
          return true;
        },
      });
      await env.service.control("POST", "/__control/workspace/options", { export_mode: "hold" });
      const patient = records.patients[0];
      await page.goto(`/patients/${patient.uuid}`);
      await page.getByRole("button", { name: "Record actions" }).click();
      await page.getByRole("menuitem", { name: "Export" }).click();
      const dialog = page.getByRole("dialog", { name: "Export record" });
      await dialog.getByRole("button", { name: "Export", exact: true }).click();
      await dialog.getByText("Preparing your document…").waitFor();
      await waitFor(() => requests.some((r) => r.method === "GET" && /^\/api\/record-exports\/[^/]+\/$/.test(r.path)), "the first status check");
      const job = requests.find((r) => r.method === "GET" && /^\/api\/record-exports\/[^/]+\/$/.test(r.path)).path.split("/")[3];
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "hidden" });

      // The job is still checked while the dialog is closed; it becomes ready meanwhile.
      const checks = () => requests.filter((r) => r.method === "GET" && r.path === `/api/record-exports/${job}/`).length;
      const before = checks();
      await waitFor(() => checks() >= before + 2, "status checks after the close");
      await env.service.control("POST", `/__control/workspace/exports/${job}`, { status: "ready" });
      const seen = checks();
      await waitFor(() => checks() > seen, "the check that finds it ready");
      await page.waitForTimeout(2_500);
      assert.equal(checks(), seen + 1, "no check after the job was ready");
      assert.equal(requests.filter((r) => r.path.endsWith("/download/")).length, 0, "no download while closed");

      await page.getByRole("button", { name: "Record actions" }).click();
      await page.getByRole("menuitem", { name: "Export" }).click();
      await dialog.getByRole("button", { name: "Export", exact: true }).waitFor();
      await dialog.getByText("Patient record only").waitFor();
      assert.deepEqual(saved, []);
    },
  },
  {
    name: "patient detail sheet beside a session: the file read-only, its context folded, the latest other session's report; none with only this session",
    async run(env) {
      const { page, watch, requests, records, token } = await seededPage(env, { patients: 1, sessions_per_patient: 2 });
      const patient = records.patients[0];
      const [current, previous] = records.sessions.sort((a, b) => b.created_at.localeCompare(a.created_at));
      await page.goto(`/sessions-v3/${current.uuid}`);
      await page.getByTestId("session-workspace").waitFor();
      await page.getByRole("button", { name: "Patient details" }).click();
      const sheet = page.getByRole("dialog", { name: "Camille Bernard" });
      await sheet.waitFor();
      assert.equal(await sheet.getAttribute("aria-describedby").then((id) => page.locator(`[id="${id}"]`).textContent()), "Detailed Patient information.");
      assert.equal(await sheet.getByRole("link", { name: "Open patient file" }).getAttribute("href"), `/patients/${patient.uuid}`);
      await sheet.getByRole("heading", { name: "Identity and contact details" }).waitFor();
      await sheet.getByText("No free-form note has been added yet.").waitFor();
      assert.equal(await sheet.getByRole("link", { name: "Edit in the full file" }).getAttribute("href"), `/patients/${patient.uuid}`);
      const reads = requests.filter((r) => r.path === "/api/v3/sessions/" && r.query.get("patient") === patient.uuid);
      assert.deepEqual(reads.map((r) => [r.query.get("page"), r.query.get("page_size")]), [["1", "2"]]);

      // The context is read once, when the fold first opens.
      await sheet.getByRole("button", { name: "View context" }).click();
      await sheet.getByTestId("patient-sheet-context").getByText(previous.title).waitFor();
      await sheet.getByRole("button", { name: "Hide context" }).click();
      await sheet.getByRole("button", { name: "View context" }).click();
      assert.equal(requests.filter((r) => r.path === `/api/patients/${patient.uuid}/context/`).length, 1);

      const latest = sheet.getByTestId("patient-sheet-latest");
      await latest.getByRole("heading", { name: `Report — ${previous.title}` }).waitFor();
      await latest.getByText("Generated by AI").first().waitFor();
      assert.equal(await latest.getByRole("link", { name: "Open session" }).getAttribute("href"), `/sessions-v3/${previous.uuid}`);
      assert.equal(await latest.getByRole("link", { name: /View all sessions/ }).getAttribute("href"), `/patients/${patient.uuid}`);
      await sheet.getByRole("button", { name: "Close" }).click();
      await sheet.waitFor({ state: "hidden" });

      // A patient whose only session is this one.
      const api = async (path, body) => {
        const r = await fetch(`${env.service.base}${path}`, { method: "POST", headers: { "Content-Type": "application/json", "X-Session-Token": token }, body: JSON.stringify(body) });
        assert.ok(r.ok, path);
        return r.json();
      };
      const alone = await api("/api/patients/", { first_name: "Hugo", last_name: "Lefèvre" });
      const only = await api("/api/v3/sessions/", { patient_uuid: alone.uuid });
      await page.goto(`/sessions-v3/${only.uuid}`);
      await page.getByRole("button", { name: "Patient details" }).click();
      const second = page.getByRole("dialog", { name: "Hugo Lefèvre" });
      await second.getByText("No previous session to display.").waitFor();
      await second.getByText("No summary has been generated yet.").waitFor();
      assert.deepEqual(await watch.violations(), []);
    },
  },
];
