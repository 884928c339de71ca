// Accessibility journey: axe-core (WCAG 2.1 A and AA, and its best-practice rules) over every route
// of the interface and each dialog, sheet and menu they open, in the four looks (English and
// French, light and dark). One page is reused for each look; any violation fails the journey with
// every finding of the run listed.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { baseCommands, installFakeShell, repoDir, serviceApi, webDir } from "./harness.mjs";
import { captureCommands, nativeOlderPath } from "./native-fakes.mjs";

const { newTotpSecret } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);

// axe-core as its Playwright binding pins it, put into every document before the page's scripts
// (once a document, not once a scan).
const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js", { paths: [path.dirname(require.resolve("@axe-core/playwright"))] }), "utf8");
const RULE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];
const PASSWORD = "sarvo-dev-password";

export const LOOKS = [
  { locale: "en", theme: "light" },
  { locale: "en", theme: "dark" },
  { locale: "fr", theme: "light" },
  { locale: "fr", theme: "dark" },
];

/** The text of one look's name, as the journey's names and the failure list carry it. */
const lookName = (look) => `${look.locale}/${look.theme}`;

// The interface's texts in both languages, from its message catalogue (messages/<feature>/<locale>.json).
const catalogue = { en: {}, fr: {} };
for (const feature of fs.readdirSync(path.join(webDir, "messages"))) {
  for (const locale of Object.keys(catalogue)) Object.assign(catalogue[locale], JSON.parse(fs.readFileSync(path.join(webDir, "messages", feature, `${locale}.json`), "utf8")));
}

/**
 * The whole of message `key` in either language, as a pattern for an accessible name; a
 * parameter ({term}, {label}) stands for any text.
 */
function named(key) {
  const texts = Object.values(catalogue).map((messages) => {
    if (typeof messages[key] !== "string") throw new Error(`no message ${key} in the catalogue`);
    return messages[key].split(/\{[a-z_]+\}/i).map((piece) => piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(".*");
  });
  return new RegExp(`^(${texts.join("|")})$`);
}

/** A look's choices, stored before the page's first script, as the appearance page stores them. */
async function applyLook(context, look) {
  await context.addInitScript({ content: axeSource });
  await context.addInitScript(
    ([locale, theme]) => {
      localStorage.setItem("sarvo_locale", locale);
      localStorage.setItem("sarvo_theme", theme);
    },
    [look.locale, look.theme],
  );
}

/** Runs axe over the page as it stands; resolves to the findings, one line each. */
async function scan(page, where) {
  const results = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] }), RULE_TAGS);
  const lines = [];
  // Ids are unique in the document (axe's own rule for them is retired from its tag sets).
  const repeated = await page.evaluate(() => {
    const seen = new Map();
    for (const el of document.querySelectorAll("[id]")) seen.set(el.id, (seen.get(el.id) ?? 0) + 1);
    return [...seen].filter(([, count]) => count > 1).map(([id, count]) => `${id} (${count} times)`);
  });
  for (const id of repeated) lines.push(`${where}: repeated id ${id}`);
  for (const violation of results.violations) {
    for (const node of violation.nodes) {
      const target = node.target.join(" ");
      lines.push(`${where}: ${violation.id} (${violation.impact}) at ${target}\n      ${node.failureSummary.replace(/\n/g, " | ")}\n      ${node.html.slice(0, 200)}`);
    }
  }
  return lines;
}

// How long a page may take to draw. A freshly loaded document (with axe put into it) takes 7 to
// 17 s with the four looks side by side on a machine at a load of 20, and more than 15 s at 50.
const DRAWN_WITHIN = 40_000;

/** Waits until the page at `pathname` has drawn: its address, its title, its first heading, no spinner. */
async function settled(page, pathname) {
  await page.waitForURL((url) => url.pathname === pathname, { timeout: DRAWN_WITHIN });
  await page.locator("h1, h2").first().waitFor({ timeout: DRAWN_WITHIN });
  await page.waitForFunction(() => document.title.trim() !== "", null, { timeout: DRAWN_WITHIN });
  await page.waitForFunction(() => ![...document.querySelectorAll(".spinner")].some((s) => s.getClientRects().length > 0), null, { timeout: DRAWN_WITHIN });
  await transitionsDone(page);
}

/** Transitions of what just appeared (fades, sheets sliding in) end before colours are read. */
async function transitionsDone(page) {
  await page
    .waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 5_000 })
    .catch(() => {});
}

/**
 * Opens what `opener` names and scans the page with it open. Each of its `steps` is a control to
 * click, found by role and accessible name, or a function of the page (a field to select in, a
 * capture to start). Escape then closes what opened (as many times as `layers` says: a list
 * opened in a dialog closes first) and it must be gone; `after` puts the page back (a capture
 * stopped).
 */
async function scanOpened(page, where, opener, findings) {
  for (const step of opener.steps) {
    if (typeof step === "function") await step(page);
    else await page.getByRole(step[0], { name: step[1] }).first().click();
  }
  const opened = page.getByRole(opener.role).last();
  await opened.waitFor({ timeout: 10_000 });
  await transitionsDone(page);
  await shoot(page, `${where} + ${opener.name}`);
  findings.push(...(await scan(page, `${where} + ${opener.name}`)));
  for (let i = 0; i < (opener.layers ?? 1); i++) {
    const top = page.getByRole(i === 0 ? opener.role : "dialog").last();
    await page.keyboard.press("Escape");
    await top.waitFor({ state: "hidden", timeout: 5_000 }).catch(() => {
      throw new Error(`${where}: Escape does not close the ${opener.name}`);
    });
  }
  if (opener.after) await opener.after(page);
}

/** Sample records for the signed-in pages; resolves to the ids of the pages that show them. */
async function seed(service, token, email) {
  const { patients } = await service.control("POST", "/__control/workspace/seed", { email, patients: 3, sessions_per_patient: 2 });
  const sessions = await serviceApi(service, token, "GET", "/api/v3/sessions/");
  const session = sessions.body.results[0].uuid;
  // Notes changed since its report: the report can be prepared again (after a question).
  await serviceApi(service, token, "PATCH", `/api/v3/sessions/${session}/notes/`, { content: "Notes changed after the report. Sleep is better." });
  // An older session with its summary and topics: four editor fields on one page.
  const older = await service.control("POST", "/__control/v2/sessions", {
    email,
    patient_uuid: patients[0],
    notes: "The week went better.",
    summary: { concise_summary: "A calmer week.", detailed_summary: "Sleep is better; work is still tiring." },
    next_topics: { content: "Evening routine." },
  });
  return { patient: patients[0], session, upToDate: sessions.body.results[1].uuid, older: older.uuid };
}

/** Selects the text of the editor field named `field` and opens its link dialog from its toolbar. */
const linkDialogOf = (field) => async (page) => {
  const text = page.getByRole("textbox", { name: field });
  await text.click();
  await page.keyboard.press("ControlOrMeta+a");
  await page.locator(".markdown-editor", { has: text }).getByRole("button", { name: named("toolbar_link") }).click();
};

/** Clicks the button named `name` inside what `testid` marks (one of several buttons of that name). */
const clickIn = (testid, name) => async (page) => {
  await page.getByTestId(testid).getByRole("button", { name, exact: true }).click();
};

/** Starts a capture from the session page's capture panel and waits until it runs. */
async function startCapture(page) {
  await page.locator("[data-testid=capture-start]:not([disabled])").click();
  await page.getByTestId("capture-live").waitFor({ timeout: 10_000 });
}

/** Stops the capture from whatever shows its Stop (the panel or the status bar), and waits for Start. */
async function stopCapture(page, where) {
  await page.getByTestId(where).getByRole("button", { name: named("capture_stop") }).click();
  await page.getByTestId(where).getByRole("button", { name: named("capture_stop") }).waitFor({ state: "detached", timeout: 15_000 });
}

// What the pages open, by the role and name of the controls that open them (either language).
const USER_MENU = { name: "account menu", role: "menu", steps: [["button", /^(Account menu|Menu du compte)/]] };
const NOTICES = { name: "notifications", role: "dialog", steps: [["button", /^Notifications$/]] };
const NEW_SESSION = { name: "new session dialog", role: "dialog", steps: [["button", /^(New session|Nouvelle session|Nouvelle séance)$/]] };

/** The signed-in pages of the desktop window, with what each opens. */
function appRoutes(ids) {
  return [
    { path: "/dashboard", opens: [USER_MENU, NOTICES, NEW_SESSION] },
    {
      path: "/patients",
      opens: [
        { name: "new patient dialog", role: "dialog", steps: [["button", /^(Add|Ajouter)$/]] },
        { name: "new patient dialog with its details", role: "dialog", steps: [["button", /^(Add|Ajouter)$/], ["button", named("patient_form_more")]] },
      ],
    },
    {
      path: `/patients/${ids.patient}`,
      opens: [
        { name: "record actions", role: "menu", steps: [["button", /^(Record actions|Actions de la fiche)$/]] },
        { name: "export dialog", role: "dialog", steps: [["button", /^(Record actions|Actions de la fiche)$/], ["menuitem", /^(Export|Exporter)$/]] },
        { name: "delete question", role: "alertdialog", steps: [["button", named("patient_actions")], ["menuitem", named("patient_delete_entry")]] },
        { name: "edit dialog", role: "dialog", steps: [["button", named("patient_edit")]] },
        { name: "edit dialog's sex list", role: "listbox", layers: 2, steps: [["button", named("patient_edit")], ["combobox", named("patient_form_sex")]] },
        { name: "context dialog", role: "dialog", steps: [["button", named("patient_view_context")]] },
        { name: "notes link dialog", role: "dialog", steps: [linkDialogOf(named("patient_notes_title"))] },
      ],
    },
    { path: "/sessions" },
    {
      path: `/sessions-v3/${ids.session}`,
      opens: [
        { name: "session actions", role: "menu", steps: [["button", /^(Session actions|Actions de la session)$/]] },
        { name: "delete question", role: "alertdialog", steps: [["button", /^(Session actions|Actions de la session)$/], ["menuitem", /^(Delete session|Supprimer la séance|Supprimer la session)$/]] },
        { name: "patient sheet", role: "dialog", steps: [["button", /( details|^Détail )/]] },
        { name: "notes help", role: "dialog", steps: [["button", /^(About session notes|Informations sur les notes de session)$/]] },
        { name: "dictation options", role: "dialog", steps: [["button", named("dictation_options")]] },
        { name: "regenerate question", role: "alertdialog", steps: [["button", named("report_regenerate")]] },
        // Four editor fields, each with its link dialog: one opened from the notes, one from a report field.
        { name: "notes link dialog", role: "dialog", steps: [linkDialogOf(named("session_notes_title"))] },
        { name: "report link dialog", role: "dialog", steps: [linkDialogOf(named("report_concise_summary"))] },
        { name: "microphone list", role: "listbox", steps: [(page) => page.getByTestId("microphone-section").locator("summary").click(), ["combobox", named("mic_label")]] },
        {
          name: "capture cancel question",
          role: "alertdialog",
          steps: [startCapture, clickIn("capture-panel", named("capture_cancel"))],
          after: (page) => stopCapture(page, "capture-panel"),
        },
      ],
    },
    // A report up to date: its help says so.
    { path: `/sessions-v3/${ids.upToDate}`, label: " (report up to date)", opens: [{ name: "report help", role: "dialog", steps: [["button", named("report_help_label")]] }] },
    // A capture under way, seen from another page: the status bar and its cancel question.
    {
      path: "/dashboard",
      label: " (capturing)",
      async before(page) {
        await follow(page, `/sessions-v3/${ids.session}`);
        await settled(page, `/sessions-v3/${ids.session}`);
        await startCapture(page);
        await page.getByRole("link", { name: named("nav_dashboard") }).first().click();
        await page.getByTestId("capture-status-bar").waitFor();
      },
      opens: [
        {
          name: "status bar's cancel question",
          role: "alertdialog",
          steps: [clickIn("capture-status-bar", named("capture_cancel"))],
          after: (page) => stopCapture(page, "capture-status-bar"),
        },
      ],
    },
    // An older session's capture under way, seen from another page: its status bar's question.
    {
      path: "/dashboard",
      label: " (older capture)",
      async before(page) {
        await follow(page, `/sessions/${ids.older}`);
        await settled(page, `/sessions/${ids.older}`);
        await page.getByTestId("older-recording-start").click();
        await page.getByTestId("older-live-panel").waitFor({ timeout: 10_000 });
        await page.getByRole("link", { name: named("nav_dashboard") }).first().click();
        await page.getByTestId("older-recording-status-bar").waitFor();
      },
      opens: [
        {
          name: "older status bar's cancel question",
          role: "alertdialog",
          steps: [(page) => page.getByTestId("older-bar-cancel").click()],
          after: async (page) => {
            await page.getByTestId("older-recording-status-bar").getByRole("button", { name: named("olderrec_stop") }).click();
            await page.getByTestId("older-recording-status-bar").waitFor({ state: "detached", timeout: 15_000 });
          },
        },
      ],
    },
    {
      path: `/sessions/${ids.older}`,
      opens: [
        { name: "older session actions", role: "menu", steps: [["button", /^(Session actions|Actions de la session)$/]] },
        { name: "older delete question", role: "alertdialog", steps: [["button", named("osess_actions")], ["menuitem", named("osess_delete")]] },
        { name: "notes link dialog", role: "dialog", steps: [linkDialogOf(named("osess_notes"))] },
        { name: "summary link dialog", role: "dialog", steps: [linkDialogOf(named("osess_concise"))] },
        { name: "older microphone list", role: "listbox", steps: [(page) => page.getByTestId("older-microphone-title").click(), ["combobox", /./]] },
        {
          name: "older capture cancel question",
          role: "alertdialog",
          steps: [
            async (page) => {
              await page.getByTestId("older-recording-start").click();
              await page.getByTestId("older-live-panel").waitFor({ timeout: 10_000 });
            },
            (page) => page.getByTestId("older-recording-cancel").click(),
          ],
          after: async (page) => {
            await page.getByTestId("older-recording-stop").click();
            await page.getByTestId("older-recording-start").waitFor({ timeout: 15_000 });
          },
        },
      ],
    },
    { path: "/settings" },
    { path: "/settings/appearance" },
    { path: "/settings/dictation" },
    { path: "/settings/legal-documents" },
    { path: "/settings/practice-context" },
    { path: "/settings/practice-profile" },
    { path: "/settings/security" },
    { path: "/notices" },
    { path: "/download" },
    { path: "/microphone-check" },
    { path: "/legal-review" },
    { path: "/auth/mfa-setup" },
    { path: "/no/such/page" },
  ];
}

/** Visits each route on one page; a route that cannot be reached or drawn is a finding too. */
async function visit(page, look, routes, findings, label = "") {
  for (const route of routes) {
    const where = `${lookName(look)} ${route.path}${route.label ?? ""}${label}`;
    const t0 = Date.now();
    try {
      if (route.before) await route.before(page);
      else if (route.reload || !(await page.evaluate(() => window.axe !== undefined && document.body.childElementCount > 0).catch(() => false))) await page.goto(route.path);
      else await follow(page, route.path);
      await settled(page, route.path);
      await shoot(page, where);
      findings.push(...(await scan(page, where)));
      for (const opener of route.opens ?? []) {
        try {
          await scanOpened(page, where, opener, findings);
        } catch (error) {
          findings.push(`${where} + ${opener.name}: could not be scanned: ${String(error?.message ?? error).split("\n")[0]}`);
          // What stayed open closes, so that the next one starts from the page.
          for (let i = 0; i < 3; i++) await page.keyboard.press("Escape");
        }
      }
    } catch (error) {
      findings.push(`${where}: could not be scanned: ${String(error?.message ?? error).split("\n")[0]}`);
    }
    if (process.env.SARVO_E2E_TIMES) console.log(`      ${where}: ${Date.now() - t0} ms`);
  }
}

/** With SARVO_E2E_SHOTS set to a folder, a picture of each state scanned goes there. */
async function shoot(page, where) {
  const dir = process.env.SARVO_E2E_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const name = where.replace(/[0-9a-f]{8}-[0-9a-f-]{27}/g, "id").replace(/[^a-z0-9+]+/gi, "_");
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

/** Goes to `path` the way a link of the page does (the interface's own navigation, no reload). */
async function follow(page, to) {
  await page.evaluate((href) => {
    const link = document.createElement("a");
    link.href = href;
    document.body.append(link);
    link.click();
    link.remove();
  }, to);
}

async function lookContext(browser, site, look) {
  const context = await browser.newContext({ baseURL: site.origin, locale: look.locale === "fr" ? "fr-FR" : "en-US", viewport: { width: 1280, height: 800 } });
  await applyLook(context, look);
  return context;
}

/** Every route in one look: the signed-in window, its signed-out pages, then the browser's pages. */
async function journey(env, look) {
  const { service, site } = env;
  const browser = env.context.browser();
  const findings = [];
  const language = look.locale;
  // Each look has accounts of its own, so that the looks run side by side.
  const mail = (who) => `${who}-${look.locale}-${look.theme}@sarvo.test`;
  const EMAIL = mail("practitioner");
  await service.control("POST", "/__control/web/users", { email: EMAIL, password: PASSWORD, first_name: "Camille", last_name: "Martin", language });
  const contexts = [];
  try {
    // The desktop window, signed in.
    let context = await lookContext(browser, site, look);
    contexts.push(context);
    const minted = await service.control("POST", "/__control/web/sessions", { email: EMAIL });
    const ids = await seed(service, minted.token, EMAIL);
    // A working native side: captures on both paths start, run and stop.
    const shell = baseCommands({ ...nativeOlderPath().commands, ...captureCommands() });
    shell.setStoredToken(minted.token);
    await installFakeShell(context, shell.commands);
    let page = await context.newPage();
    await visit(page, look, appRoutes(ids), findings);

    // An account that still has its profile to set up.
    await service.control("POST", "/__control/web/users", { email: mail("new"), password: PASSWORD, language, profile_setup_required: true });
    shell.setStoredToken((await service.control("POST", "/__control/web/sessions", { email: mail("new") })).token);
    await visit(page, look, [{ path: "/profile-setup", reload: true }], findings);

    // An account with a second factor: its security settings, the recovery codes and the question
    // before new ones replace them.
    await service.control("POST", "/__control/web/users", { email: mail("secure"), password: PASSWORD, language, totp_secret: newTotpSecret() });
    shell.setStoredToken((await service.control("POST", "/__control/web/sessions", { email: mail("secure") })).token);
    const viewCodes = ["button", named("security_view_codes")];
    await visit(
      page,
      look,
      [
        {
          path: "/settings/security",
          reload: true,
          opens: [
            { name: "recovery codes dialog", role: "dialog", steps: [viewCodes, (p) => p.getByTestId("recovery-codes").waitFor()] },
            { name: "regenerate question", role: "dialog", steps: [viewCodes, ["button", named("codes_regenerate")], (p) => p.getByTestId("regenerate-question").waitFor()] },
          ],
        },
      ],
      findings,
      " (second factor)",
    );
    await context.close();

    // Signed out, in the desktop window; the second factor is asked after a password.
    context = await lookContext(browser, site, look);
    contexts.push(context);
    await installFakeShell(context, baseCommands().commands);
    page = await context.newPage();
    const secret = newTotpSecret();
    await service.control("POST", "/__control/web/users", { email: mail("mfa"), password: PASSWORD, language, totp_secret: secret });
    await visit(
      page,
      look,
      [
        { path: "/auth/login" },
        { path: "/auth/register" },
        { path: "/auth/forgot-password" },
        { path: "/auth/verify-email" },
        { path: "/auth/provider/callback" },
        { path: "/auth/provider/signup" },
        { path: "/desktop-upgrade" },
        { path: "/auth/browser" },
        {
          path: "/auth/mfa",
          async before(p) {
            await p.goto("/auth/login");
            await p.locator("input[type=email]").fill(mail("mfa"));
            await p.locator("input[type=password]").fill(PASSWORD);
            await p.locator("form button[type=submit]").click();
          },
        },
      ],
      findings,
      " (signed out)",
    );
    await context.close();

    // In a browser: the operator pages and the browser sign-in page.
    context = await lookContext(browser, site, look);
    contexts.push(context);
    await service.control("POST", "/__control/web/users", { email: mail("operator"), password: PASSWORD, language, account_kind: "operator", totp_secret: secret });
    const operator = await service.control("POST", "/__control/web/sessions", { email: mail("operator") });
    await context.addCookies([{ name: "sessionid", value: operator.token, url: site.origin }]);
    page = await context.newPage();
    await visit(page, look, [{ path: "/internal/security" }], findings, " (browser)");
    // The usage area is the service's own pages: its route draws nothing, it hands over to them
    // (here the interface's own missing page answers their address).
    await page.goto("/internal/usage");
    await page.waitForURL((url) => url.pathname === "/accounts/browser/usage/", { timeout: DRAWN_WITHIN }).catch(() => {
      findings.push(`${lookName(look)} /internal/usage (browser): does not hand over to the service's usage pages (at ${page.url()})`);
    });
  } finally {
    for (const context of contexts) await context.close().catch(() => {});
  }
  return findings;
}

export const tests = [
  {
    name: "accessibility: every route and what it opens has no axe violation (WCAG 2.1 A/AA, best practice) in English and French, light and dark",
    async run(env) {
      // The four looks run side by side in one browser, each on its own pages.
      const findings = (await Promise.all(LOOKS.filter((look) => lookName(look).includes(process.env.SARVO_E2E_LOOK ?? "")).map((look) => journey(env, look)))).flat();
      if (findings.length > 0) assert.fail(`${findings.length} accessibility findings:\n${findings.join("\n")}`);
    },
  },
];
