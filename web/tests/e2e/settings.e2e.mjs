// Journeys of the settings pages in the desktop shell (fake bridge: the shell's own script)
// against the development service: appearance and language, dictation preferences, the practice
// context with its legal acceptance, and the security settings.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { baseCommands, installFakeShell, repoDir, watchPage } from "./harness.mjs";

const { totp, newTotpSecret } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);

async function signedInPage({ context, service }, email = "practitioner@sarvo.test") {
  const shell = baseCommands();
  const minted = await service.control("POST", "/__control/web/sessions", { email });
  assert.ok(minted?.token, `no session minted for ${email}`);
  shell.setStoredToken(minted.token);
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, watch, shell };
}

/** The page's requests to a path of the service (method and JSON body), as they are sent. */
function recordRequests(page, pathname, method) {
  const seen = [];
  page.on("request", (request) => {
    if (request.method() === method && new URL(request.url()).pathname === pathname) seen.push(request.postDataJSON());
  });
  return seen;
}

async function userState(service, email) {
  const state = await service.control("GET", "/__control/web/state");
  return state.users.find((u) => u.email === email);
}

async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export const tests = [
  {
    name: "settings: theme Dark and the French interface apply at once, are saved and survive a reload",
    async run(env) {
      const { page, watch } = await signedInPage(env);
      const patches = recordRequests(page, "/api/accounts/me/", "PATCH");
      await page.goto("/settings/appearance");
      await page.getByRole("heading", { name: "Appearance and language" }).waitFor();
      assert.equal(await page.title(), "Appearance and language · Settings · Sarvo");
      assert.equal(await page.locator("a[data-section][aria-current=page]").textContent().then((t) => t.trim()), "Appearance and language");

      await page.locator("[data-theme-choice=dark]").click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      assert.equal(await page.evaluate(() => localStorage.getItem("sarvo_theme")), "dark");
      assert.equal(await page.locator("[data-theme-choice=dark]").getAttribute("aria-pressed"), "true");

      await page.locator("[data-locale-choice=fr]").click();
      // The texts switch at once, before the service has answered.
      await page.getByRole("heading", { name: "Apparence et langue" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
      await until(async () => (await userState(env.service, "practitioner@sarvo.test")).language === "fr", "the language saved");
      assert.deepEqual(patches, [{ language: "fr" }]);
      // The profession under the practitioner's name is the service's, in the account's language.
      await page.getByTestId("user-menu").getByText("Psychologue", { exact: true }).waitFor();

      await page.reload();
      await page.getByRole("heading", { name: "Apparence et langue" }).waitFor();
      assert.equal(await page.title(), "Apparence et langue · Paramètres · Sarvo");
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      assert.equal(await page.locator("[data-locale-choice=fr]").getAttribute("aria-pressed"), "true");
      assert.equal(await page.locator("[data-theme-choice=dark]").getAttribute("aria-pressed"), "true");
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "settings: formatting instructions of 3,001 characters are never sent; one deleted, they are saved 500 ms after the last key",
    async run(env) {
      const { page, watch } = await signedInPage(env);
      await page.clock.install();
      const patches = recordRequests(page, "/api/accounts/me/", "PATCH");
      await page.goto("/settings/dictation");
      await page.locator("[data-testid=dictation-settings][data-state=ready]").waitFor();
      // An installed clock still runs with real time: hold it, so only runFor moves it.
      const now = await page.evaluate(() => Date.now());
      await page.clock.pauseAt(now + 100);
      assert.equal(await page.locator("[data-mode=deferred_formatted]").getAttribute("aria-checked"), "true");
      assert.equal(await page.getByTestId("instructions-kind").textContent().then((t) => t.trim()), "Default instructions");
      await page.getByTestId("instructions-fold").click();
      const field = page.getByLabel("Formatting instructions");
      assert.equal(await field.inputValue(), "Correct punctuation and split the text into paragraphs.");

      await field.fill(`  ${"é".repeat(3001)}  `);
      await page.getByTestId("instructions-too-long").waitFor();
      assert.equal(await page.getByTestId("instructions-too-long").textContent().then((t) => t.trim()), "3001 / 3000 characters");
      await page.clock.runFor(5_000);
      await field.blur();
      await page.clock.runFor(1_000);
      assert.deepEqual(patches, []);

      await field.focus();
      await page.keyboard.press("End");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      assert.equal(await page.getByTestId("instructions-counter").textContent().then((t) => t.trim()), "3000 / 3000 characters");
      await page.clock.runFor(499);
      assert.deepEqual(patches, []);
      await page.clock.runFor(1);
      await until(() => patches.length === 1, "the instructions sent");
      assert.deepEqual(patches, [{ dictation_formatting_instructions: "é".repeat(3000) }]);
      await until(async () => (await userState(env.service, "practitioner@sarvo.test")).dictation_formatting_instructions.length === 3000, "the instructions stored");
      await page.locator("[data-testid=instructions-kind]", { hasText: "Custom instructions" }).waitFor();

      // The default text again (spaces around it ignored) stores an empty custom text.
      await field.fill("  Correct punctuation and split the text into paragraphs. ");
      await field.blur();
      await until(() => patches.length === 2, "the default sent");
      assert.deepEqual(patches[1], { dictation_formatting_instructions: "" });
      await page.locator("[data-testid=instructions-kind]", { hasText: "Default instructions" }).waitFor();

      // Another mode hides the panel; the mode is saved.
      await page.locator("[data-mode=live_raw]").click();
      await until(() => patches.length === 3, "the mode sent");
      assert.deepEqual(patches[2], { dictation_mode: "live_raw" });
      await page.getByTestId("formatting-instructions").waitFor({ state: "detached" });
      assert.equal((await userState(env.service, "practitioner@sarvo.test")).dictation_mode, "live_raw");
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "settings: a practice context with a required territory goes through the acceptance step; a stale token gets a new preview",
    async run(env) {
      // A new version of the Canadian addendum: adding Canada asks to accept it.
      await env.service.control("POST", "/__control/account/legal/bump", { code: "ca_privacy" });
      const { page, watch } = await signedInPage(env);
      const previews = recordRequests(page, "/api/legal/requirements/preview/", "POST");
      const puts = recordRequests(page, "/api/accounts/practice-context/", "PUT");
      await page.goto("/settings/practice-context");
      await page.locator("[data-testid=practice-context-editor][data-state=ready]").waitFor();
      assert.equal(await page.title(), "Your practice · Settings · Sarvo");
      const save = page.getByTestId("context-save");
      assert.equal(await save.isDisabled(), true, "nothing changed yet");

      await page.getByRole("button", { name: "Add a country" }).click();
      assert.equal(await page.getByRole("button", { name: "Add a country" }).isDisabled(), true);
      await page.getByRole("button", { name: /^Country of practice 2/ }).click();
      // France is taken by the first row: the second one does not offer it.
      assert.equal(await page.getByRole("option", { name: "France" }).count(), 0);
      await page.getByPlaceholder("Search for a country…").fill("cana");
      await page.getByRole("option", { name: "Canada" }).click();
      assert.equal(await save.isDisabled(), true, "Canada needs a territory");
      await page.getByRole("button", { name: /^States or territories of practice/ }).click();
      await page.getByPlaceholder("Search for a territory…").fill("quebec");
      await page.getByRole("option", { name: "Québec" }).click();
      await page.keyboard.press("Escape");
      assert.equal(await page.getByRole("button", { name: /^States or territories of practice/ }).textContent().then((t) => t.trim()), "1 territories selected ▾");
      assert.equal(await save.isEnabled(), true);

      await save.click();
      await page.locator("[data-testid=practice-context-editor][data-step=legal]").waitFor();
      assert.deepEqual(previews[0], {
        practice_jurisdictions: [
          { country_code: "FR", subdivision_codes: [] },
          { country_code: "CA", subdivision_codes: ["QC"] },
        ],
        profession_codes: ["psychologue"],
        requested_legal_locales: [],
      });
      const review = page.getByTestId("legal-documents-review");
      await review.getByText("Canadian privacy addendum · v2").waitFor();
      const confirm = page.getByTestId("context-confirm");
      assert.equal(await confirm.isDisabled(), true, "not accepted yet");
      await page.getByTestId("legal-accept-box").check();

      // The token goes stale before the save: the service refuses it, a new preview comes.
      await env.service.control("POST", "/__control/account/legal/tokens/expire");
      await confirm.click();
      await until(() => previews.length === 2, "a new preview");
      await page.locator("[data-testid=practice-context-editor][data-step=legal]").waitFor();
      await until(async () => !(await page.getByTestId("legal-accept-box").isChecked()), "the box unticked by the new preview");
      assert.equal(puts.length, 1);
      assert.equal(await confirm.isDisabled(), true);

      await page.getByTestId("legal-accept-box").check();
      await confirm.click();
      await page.waitForURL("**/settings");
      assert.equal(puts.length, 2);
      assert.equal(puts[1].accepted_legal_terms, true);
      assert.notEqual(puts[1].legal_acceptance_token, puts[0].legal_acceptance_token);
      await page.getByText("Practice context updated.").waitFor();
      await page.locator("[data-testid=overview-context][data-state=ready]").waitFor();
      assert.equal(await page.getByTestId("overview-places").textContent(), "France, Canada — Québec");

      // A change that calls for no new document is saved at once.
      await page.goto("/settings/practice-context#practice-language");
      await page.locator("[data-testid=practice-context-editor][data-state=ready]").waitFor();
      assert.equal(await page.getByLabel("English").isChecked(), true);
      await page.getByLabel("French").check();
      await page.getByTestId("context-save").click();
      await page.waitForURL("**/settings");
      assert.equal(puts.length, 3);
      assert.equal(await page.getByTestId("overview-language").textContent(), "French");
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "settings: a password change, then regenerated recovery codes confirmed with an authenticator code after an old sign-in",
    async run(env) {
      const email = "secure@sarvo.test";
      const secret = newTotpSecret();
      await env.service.control("POST", "/__control/web/users", { email, password: "the-old-password", totp_secret: secret });
      const { page, watch } = await signedInPage(env, email);
      await page.goto("/settings/security");
      await page.locator("[data-testid=security-mfa][data-status=active]").waitFor();
      assert.equal(await page.title(), "Security · Settings · Sarvo");

      await page.getByTestId("password-open").click();
      await page.getByLabel("Current password").fill("the-old-password");
      await page.getByLabel("New password", { exact: true }).fill("the-new-password");
      await page.getByLabel("Confirm new password").fill("the-new-passwort");
      await page.getByRole("button", { name: "Change password" }).click();
      assert.equal(await page.getByTestId("password-error").textContent(), "New passwords do not match.");
      await page.getByLabel("Confirm new password").fill("the-new-password");
      await page.getByRole("button", { name: "Change password" }).click();
      await page.getByTestId("password-success").waitFor();
      assert.equal(await page.getByTestId("password-success").textContent(), "Password changed successfully.");
      assert.equal(await page.getByTestId("password-form").count(), 0);
      const login = await fetch(`${env.service.base}/_allauth/app/v1/auth/login`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ email, password: "the-new-password" }),
      });
      assert.equal(login.status, 401, "the new password leads to the second factor");
      assert.equal((await login.json()).data.flows.find((f) => f.is_pending)?.id, "mfa_authenticate");

      const before = (await userState(env.service, email)).recovery_codes;
      await page.getByTestId("mfa-view-codes").click();
      const dialog = page.getByTestId("recovery-codes-dialog");
      await dialog.getByTestId("recovery-codes").waitFor();
      assert.deepEqual(await dialog.locator("[data-testid=recovery-codes] code").allTextContents(), before);
      assert.equal(await dialog.getByText(`${before.length} unused codes remaining:`).count(), 1);

      // An old sign-in: the regeneration asks for a code first, then runs.
      await env.service.control("POST", "/__control/web/sessions/age", { email });
      await dialog.getByRole("button", { name: "Regenerate codes" }).click();
      await dialog.getByTestId("regenerate-question").waitFor();
      await dialog.getByRole("button", { name: "Confirm and regenerate codes" }).click();
      await dialog.getByTestId("mfa-code-confirmation").waitFor();
      const submit = dialog.getByRole("button", { name: "Confirm and regenerate codes" });
      await dialog.getByLabel("Verification code").fill("12345");
      assert.equal(await submit.isDisabled(), true);
      await dialog.getByLabel("Verification code").fill(totp(secret, Date.now()));
      await submit.click();
      await dialog.getByTestId("recovery-codes").waitFor();
      const after = (await userState(env.service, email)).recovery_codes;
      assert.notDeepEqual(after, before);
      assert.deepEqual(await dialog.locator("[data-testid=recovery-codes] code").allTextContents(), after);
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "hidden" });
      assert.deepEqual(await watch.violations(), []);
    },
  },
];
