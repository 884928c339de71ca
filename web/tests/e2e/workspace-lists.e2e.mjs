// Journeys of the application layout, the dashboard, the lists and the new-session dialog
// against the development service.
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, pauseClock, resumeClock, watchPage } from "./harness.mjs";

async function signInOnService(service) {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).meta.session_token;
}

/** A signed-in desktop page over a fresh workspace; `seed` adds sample patients first. */
async function workspacePage({ context, service }, { seed } = {}) {
  await service.control("DELETE", "/__control/workspace");
  if (seed) await service.control("POST", "/__control/workspace/seed", seed);
  const shell = baseCommands();
  shell.setStoredToken(await signInOnService(service));
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  const requests = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/api/")) requests.push({ method: r.method(), path: url.pathname, query: url.searchParams, body: r.postData() });
  });
  return { page, watch, requests };
}

async function workspaceOf(service) {
  const state = await service.control("GET", "/__control/workspace");
  return Object.values(state.users)[0];
}

export const tests = [
  {
    name: "new session from the dashboard: the finder searches once, a patient is created inline and the session opens",
    async run(env) {
      const { page, watch, requests } = await workspacePage(env, { seed: { patients: 7, sessions_per_patient: 1 } });
      await page.clock.install();
      await page.goto("/dashboard");
      await page.getByRole("heading", { name: "Hello Camille" }).waitFor();
      assert.equal(await page.title(), "Dashboard · Sarvo");
      assert.equal(await page.locator("[data-figure=patients]").textContent(), "7");
      assert.equal(await page.getByTestId("session-row").count(), 5);

      await page.getByTestId("dashboard-new-session").click();
      const dialog = page.getByTestId("new-session-dialog");
      await dialog.getByRole("heading", { name: "Select a Patient for the session" }).waitFor();
      // The finder reads page 1 of 6 at once and offers the second page.
      await dialog.getByTestId("finder-choose").nth(5).waitFor();
      assert.equal(await dialog.getByTestId("finder-choose").count(), 6);
      await dialog.getByRole("button", { name: "Page 2" }).click();
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=finder-choose]").length === 1);

      // The keys are typed with the page's clock held, so that a slow machine cannot stretch the
      // time between two of them past the search's delay.
      const before = requests.length;
      await pauseClock(page);
      await dialog.getByRole("searchbox").pressSequentially("Zoé", { delay: 40 });
      await page.clock.runFor(249);
      assert.equal(requests.slice(before).filter((r) => r.path === "/api/patients/").length, 0, "searched before the delay ended");
      await page.clock.runFor(1);
      await dialog.getByText("No Patient matches “Zoé”").waitFor();
      await resumeClock(page);
      const searches = requests.slice(before).filter((r) => r.path === "/api/patients/");
      assert.deepEqual(
        searches.map((r) => [r.query.get("search"), r.query.get("page"), r.query.get("page_size")]),
        [["Zoé", "1", "6"]],
      );

      await dialog.getByTestId("new-session-create-patient").click();
      await dialog.getByRole("heading", { name: "New Patient" }).waitFor();
      assert.equal(await dialog.locator("input[name=first_name]").inputValue(), "Zoé");
      await dialog.getByRole("button", { name: "Back to selection" }).click();
      await dialog.getByRole("heading", { name: "Select a Patient for the session" }).waitFor();
      await dialog.getByTestId("new-session-create-patient").click();
      await dialog.locator("input[name=last_name]").fill("  Durand ");
      await dialog.getByRole("button", { name: "Add more details" }).click();
      await dialog.getByRole("combobox", { name: "Sex" }).click();
      await page.getByRole("option", { name: "Not specified" }).click();
      await dialog.getByTestId("patient-form-submit").click();
      await page.waitForURL(/\/sessions-v3\/[0-9a-f-]{36}$/);

      const posts = requests.filter((r) => r.method === "POST" && (r.path === "/api/patients/" || r.path === "/api/v3/sessions/"));
      assert.deepEqual(
        posts.map((r) => [r.path, JSON.parse(r.body)]).slice(0, 1),
        [["/api/patients/", { first_name: "Zoé", last_name: "Durand" }]],
      );
      const records = await workspaceOf(env.service);
      const zoe = records.patients.find((p) => p.first_name === "Zoé");
      assert.equal(posts[1].path, "/api/v3/sessions/");
      assert.deepEqual(JSON.parse(posts[1].body), { patient_uuid: zoe.uuid });
      const session = records.sessions.find((s) => s.patient?.uuid === zoe.uuid);
      assert.ok(page.url().endsWith(`/sessions-v3/${session.uuid}`));
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "lists: bad page numbers go back to the list without them, the search replaces the address once, sessions group by day",
    async run(env) {
      const { page, watch, requests } = await workspacePage(env, { seed: { patients: 30, sessions_per_patient: 1 } });
      await page.clock.install();
      for (const bad of ["0", "abc", "1.5"]) {
        await page.goto(`/patients?search=a&page=${bad}`);
        await page.waitForURL((url) => url.pathname === "/patients" && !url.searchParams.has("page"));
        assert.equal(new URL(page.url()).searchParams.get("search"), "a");
      }
      await page.goto("/patients?page=3");
      await page.getByTestId("patient-row").first().waitFor();
      assert.equal(await page.getByRole("link", { name: "Page 3" }).getAttribute("aria-current"), "page");
      const history = await page.evaluate(() => history.length);
      // Typed with the page's clock held, as in the finder above.
      const before = requests.length;
      await pauseClock(page);
      await page.getByRole("textbox", { name: "Search for a Patient" }).pressSequentially("mart", { delay: 40 });
      await page.clock.runFor(249);
      assert.equal(await page.getByTestId("patients-search-spinner").count(), 0, "searched before the delay ended");
      assert.equal(new URL(page.url()).searchParams.has("search"), false, "searched before the delay ended");
      await page.clock.runFor(1);
      await page.waitForURL((url) => url.searchParams.get("search") === "mart");
      assert.equal(new URL(page.url()).searchParams.has("page"), false);
      await page.getByText("No Patient matches “mart”").waitFor();
      const reads = requests.slice(before).filter((r) => r.path === "/api/patients/");
      assert.deepEqual(reads.map((r) => r.query.get("search")), ["mart"]);
      assert.equal(await page.evaluate(() => history.length), history);
      await resumeClock(page);
      await page.keyboard.press("Escape");
      await page.waitForURL((url) => !url.searchParams.has("search"));
      assert.equal(await page.getByRole("textbox", { name: "Search for a Patient" }).inputValue(), "");

      await page.goto("/sessions");
      await page.locator("[data-group=today]").waitFor();
      const groups = await page.locator("[data-group]").evaluateAll((els) => els.map((e) => e.dataset.group));
      assert.deepEqual(groups, ["today", "yesterday", "this_week", "older"]);
      assert.equal(await page.getByTestId("session-row").count(), 25);
      await page.getByRole("link", { name: "Next" }).click();
      await page.waitForURL((url) => url.searchParams.get("page") === "2");
      await page.getByRole("link", { name: "Previous" }).click();
      await page.waitForURL((url) => url.pathname === "/sessions" && url.search === "");
      assert.deepEqual(await watch.violations(), []);
    },
  },
];

tests.push({
  name: "patient file: the past-sessions strip reads more as it scrolls, the edit sends only filled fields and a cleared e-mail is gone",
  async run(env) {
    const { page, watch, requests } = await workspacePage(env, { seed: { patients: 1, sessions_per_patient: 12 } });
    const patient = (await workspaceOf(env.service)).patients[0];
    await page.goto(`/patients/${patient.uuid}`);
    const strip = page.getByTestId("past-sessions");
    await strip.getByRole("heading", { name: "Past sessions (12)" }).waitFor();
    const crumbs = page.getByRole("navigation", { name: "Breadcrumb" });
    assert.equal(await crumbs.getByRole("link", { name: "Patients" }).getAttribute("href"), "/patients");
    assert.equal((await crumbs.locator("[aria-current=page]").textContent()).trim(), "Camille Bernard");
    const cards = strip.getByTestId("past-sessions-row").getByRole("button");
    assert.equal(await cards.count(), 10);
    assert.equal(await cards.first().getAttribute("aria-pressed"), "true");
    await strip.getByTestId("session-report-viewer").getByText("Generated by AI").first().waitFor();

    // Scrolling the row to its end reads the second page once.
    await strip.getByTestId("past-sessions-row").evaluate((row) => row.scrollTo({ left: row.scrollWidth }));
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=past-sessions-row] > button").length === 12);
    const pages = requests.filter((r) => r.path === "/api/v3/sessions/" && r.query.get("patient") === patient.uuid).map((r) => r.query.get("page"));
    assert.deepEqual(pages, ["1", "2"]);
    const second = patient && (await cards.nth(11).getAttribute("aria-label"));
    assert.match(second, /^Show the report “.+” from .+$/);
    await cards.nth(11).click();
    const title = await cards.nth(11).locator(".title").textContent();
    await strip.getByRole("heading", { name: `Report — ${title}` }).waitFor();

    // Edit: an e-mail is stored, then cleared; the cleared field is not sent and the file forgets it.
    await page.getByTestId("patient-edit").click();
    const dialog = page.getByTestId("patient-edit-dialog");
    await dialog.getByRole("heading", { name: "Edit Patient", exact: true }).waitFor();
    await dialog.locator("input[name=email]").fill("camille@example.org");
    // Typed as a user types it, from the first part on: month, day, year in English.
    await dialog.getByRole("group", { name: "Date of birth" }).getByRole("textbox", { name: "Month" }).click();
    await page.keyboard.type("02292000");
    await dialog.getByRole("button", { name: "Save" }).click();
    await page.getByText("Information updated.").waitFor();
    await page.getByTestId("patient-email").getByRole("link", { name: "camille@example.org" }).waitFor();
    assert.match(await page.getByTestId("patient-age").textContent(), /^\d+ years old$/);

    await page.getByTestId("patient-edit").click();
    assert.equal(await dialog.locator("input[name=email]").inputValue(), "camille@example.org");
    await dialog.locator("input[name=email]").fill("");
    await dialog.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=patient-email]")?.textContent?.trim() === "—");
    const edits = requests.filter((r) => r.method === "PATCH" && r.path.endsWith("/info/")).map((r) => JSON.parse(r.body));
    assert.deepEqual(edits, [
      { first_name: "Camille", last_name: "Bernard", date_of_birth: "2000-02-29", email: "camille@example.org" },
      { first_name: "Camille", last_name: "Bernard", date_of_birth: "2000-02-29" },
    ]);
    const stored = (await workspaceOf(env.service)).patients[0];
    assert.equal(stored.email, null);
    assert.equal(stored.date_of_birth, "2000-02-29");

    // A validation refusal shows the service's message under its field and keeps the dialog.
    await page.getByTestId("patient-edit").click();
    await dialog.locator("input[name=phone_number]").fill("not a phone");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("Enter a valid phone number.").waitFor();
    assert.equal(await dialog.isVisible(), true);
    assert.deepEqual(await watch.violations(), []);
  },
});

tests.push({
  name: "long names: a 200-character patient name and a long e-mail are cut with an ellipsis, shown whole on hover, and never widen the page",
  async run(env) {
    const { page, watch } = await workspacePage(env, { seed: { patients: 2, sessions_per_patient: 1 } });
    const token = await signInOnService(env.service);
    // 49 + 1 + 150 characters, the longest each name field takes.
    const firstName = "Anne-Charlotte-Marguerite-Eleonore-Bernadette-Zoe";
    const lastName = "Wolfeschlegelsteinhausenbergerdorff".repeat(5).slice(0, 150);
    const email = `${"correspondance.tres.longue.".repeat(4)}patient@example.org`;
    const api = async (path, body) => {
      const r = await fetch(`${env.service.base}${path}`, { method: "POST", headers: { "Content-Type": "application/json", "X-Session-Token": token }, body: JSON.stringify(body) });
      assert.ok(r.ok, path);
      return r.json();
    };
    const patient = await api("/api/patients/", { first_name: firstName, last_name: lastName, email });
    await api("/api/v3/sessions/", { patient_uuid: patient.uuid });

    const width = () => page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }));
    const fits = async (where) => {
      const { scroll, view } = await width();
      assert.ok(scroll <= view, `${where}: the page is ${scroll} px wide in a ${view} px window`);
    };
    // The name is whole in the page's text (what assistive technology reads) and in a title.
    const titled = (text) => page.locator(`[title*="${text}"]`).filter({ hasText: text }).first();

    await page.goto("/dashboard");
    await page.getByRole("heading", { name: "Hello Camille" }).waitFor();
    await page.getByTestId("session-row").first().waitFor();
    await fits("dashboard");
    await titled(lastName).waitFor();

    await page.goto("/patients");
    await page.getByRole("link", { name: lastName }).waitFor();
    await fits("patient list");
    await titled(lastName).waitFor();
    // Every column stays in the window, the last one included.
    const right = await page.locator("table thead th").last().evaluate((cell) => cell.getBoundingClientRect().right);
    assert.ok(right <= 1280, `the patient list's last column ends at ${right} px`);

    await page.goto(`/patients/${patient.uuid}`);
    await page.getByTestId("patient-email").waitFor();
    await fits("patient file");
    await titled(lastName).waitFor();
    const address = page.getByTestId("patient-email").getByRole("link", { name: email });
    assert.equal(await address.getAttribute("title"), email);
    // One line, never broken inside the address.
    assert.equal(await address.evaluate((link) => link.getClientRects().length), 1);
    assert.deepEqual(await watch.violations(), []);
  },
});
