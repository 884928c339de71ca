// Accessibility journey: axe-core (WCAG 2.1 A and AA, and its best-practice rules) over every route
// of the interface and each dialog, sheet and menu they open, in the four looks (English and
// French, light and dark). One page is reused for each look; any violation fails the journey with
// every finding of the run listed.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { baseCommands, installFakeShell, repoDir, serviceApi } from "./harness.mjs";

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
  for (const violation of results.violations) {
    for (const node of violation.nodes) {
      const target = node.target.join(" ");
      lines.push(`${where}: ${violation.id} (${violation.impact}) at ${target}\n      ${node.failureSummary.replace(/\n/g, " | ")}\n      ${node.html.slice(0, 200)}`);
    }
  }
  return lines;
}

/** Waits until the page at `pathname` has drawn: its address, its title, its first heading, no spinner. */
async function settled(page, pathname) {
  await page.waitForURL((url) => url.pathname === pathname, { timeout: 15_000 });
  await page.locator("h1, h2").first().waitFor({ timeout: 15_000 });
  await page.waitForFunction(() => document.title.trim() !== "", null, { timeout: 15_000 });
  await page.waitForFunction(() => ![...document.querySelectorAll(".spinner")].some((s) => s.getClientRects().length > 0), null, { timeout: 15_000 });
  await transitionsDone(page);
}

/** Transitions of what just appeared (fades, sheets sliding in) end before colours are read. */
async function transitionsDone(page) {
  await page
    .waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 5_000 })
    .catch(() => {});
}

/**
 * Opens what `opener` names (a control found by role and accessible name), scans the page with it
 * open, then closes it with Escape and checks that it went.
 */
async function scanOpened(page, where, opener, findings) {
  for (const step of opener.steps) await page.getByRole(step[0], { name: step[1] }).first().click();
  const opened = page.getByRole(opener.role).last();
  await opened.waitFor({ timeout: 10_000 });
  await transitionsDone(page);
  await shoot(page, `${where} + ${opener.name}`);
  findings.push(...(await scan(page, `${where} + ${opener.name}`)));
  await page.keyboard.press("Escape");
  await opened.waitFor({ state: "hidden", timeout: 5_000 }).catch(() => {
    throw new Error(`${where}: Escape does not close the ${opener.name}`);
  });
}

/** Sample records for the signed-in pages; resolves to the ids of the pages that show them. */
async function seed(service, token, email) {
  const { patients } = await service.control("POST", "/__control/workspace/seed", { email, patients: 3, sessions_per_patient: 2 });
  const sessions = await serviceApi(service, token, "GET", "/api/v3/sessions/");
  const older = await service.control("POST", "/__control/v2/sessions", { email, patient_uuid: patients[0], notes: "The week went better." });
  return { patient: patients[0], session: sessions.body.results[0].uuid, older: older.uuid };
}

// What the pages open, by the role and name of the controls that open them (either language).
const USER_MENU = { name: "account menu", role: "menu", steps: [["button", /^(Account menu|Menu du compte)/]] };
const NOTICES = { name: "notifications", role: "dialog", steps: [["button", /^Notifications$/]] };
const NEW_SESSION = { name: "new session dialog", role: "dialog", steps: [["button", /^(New session|Nouvelle session|Nouvelle séance)$/]] };

/** The signed-in pages of the desktop window, with what each opens. */
function appRoutes(ids) {
  return [
    { path: "/dashboard", opens: [USER_MENU, NOTICES, NEW_SESSION] },
    { path: "/patients", opens: [{ name: "new patient dialog", role: "dialog", steps: [["button", /^(Add|Ajouter)$/]] }] },
    {
      path: `/patients/${ids.patient}`,
      opens: [
        { name: "record actions", role: "menu", steps: [["button", /^(Record actions|Actions de la fiche)$/]] },
        { name: "export dialog", role: "dialog", steps: [["button", /^(Record actions|Actions de la fiche)$/], ["menuitem", /^(Export|Exporter)$/]] },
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
      ],
    },
    { path: `/sessions/${ids.older}`, opens: [{ name: "older session actions", role: "menu", steps: [["button", /^(Session actions|Actions de la session)$/]] }] },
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
    const where = `${lookName(look)} ${route.path}${label}`;
    const t0 = Date.now();
    try {
      if (route.before) await route.before(page);
      else if (route.reload || !(await page.evaluate(() => window.axe !== undefined && document.body.childElementCount > 0).catch(() => false))) await page.goto(route.path);
      else await follow(page, route.path);
      await settled(page, route.path);
      await shoot(page, where);
      findings.push(...(await scan(page, where)));
      for (const opener of route.opens ?? []) await scanOpened(page, where, opener, findings);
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
    const shell = baseCommands();
    shell.setStoredToken(minted.token);
    await installFakeShell(context, shell.commands);
    let page = await context.newPage();
    await visit(page, look, appRoutes(ids), findings);

    // An account that still has its profile to set up.
    await service.control("POST", "/__control/web/users", { email: mail("new"), password: PASSWORD, language, profile_setup_required: true });
    shell.setStoredToken((await service.control("POST", "/__control/web/sessions", { email: mail("new") })).token);
    await visit(page, look, [{ path: "/profile-setup", reload: true }], findings);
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
    // (The usage area is the service's own pages: its route only hands over to them.)
    await visit(page, look, [{ path: "/internal/security" }], findings, " (browser)");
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
