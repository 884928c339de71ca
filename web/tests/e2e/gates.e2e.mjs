// Journeys of the account gates against the development service (desktop shell with the fake
// bridge): a new account is sent to the profile set-up and completes it through the legal step; a
// document version bump sends the practitioner to the review and its acceptance lifts the banner;
// a one-profession practice profile is saved and loaded again.
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, watchPage } from "./harness.mjs";

async function signedInPage({ context, service }, email) {
  const minted = await service.control("POST", "/__control/web/sessions", { email });
  assert.ok(minted?.token, `no session minted for ${email}`);
  const shell = baseCommands();
  shell.setStoredToken(minted.token);
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, watch };
}

async function accountOf(service, email) {
  const state = await service.control("GET", "/__control/account");
  return state.users.find((u) => u.email === email);
}

const forward = (page) => page.getByTestId("setup-forward");
const progress = (page) => page.getByTestId("step-progress").locator("p").textContent();

export const tests = [
  {
    name: "gates: a new account is sent to the profile set-up, completes it through the legal step and reaches the dashboard",
    async run(env) {
      const email = `new-practice-${Date.now()}@sarvo.test`;
      await env.service.control("POST", "/__control/web/users", { email, password: "a-long-password", profile_setup_required: true });
      const { page, watch } = await signedInPage(env, email);
      await page.goto("/dashboard");
      await page.waitForURL("**/profile-setup");
      await page.getByRole("heading", { name: "Welcome to Sarvo!" }).waitFor();
      assert.equal(await progress(page), "Step 1 of 4 · Identity");
      assert.equal(await forward(page).isDisabled(), true);
      await page.getByLabel("First name").fill("Ana");
      await page.getByLabel("Last name").fill("   ");
      assert.equal(await forward(page).isDisabled(), true);
      await page.getByLabel("Last name").fill("Silva");
      await forward(page).click();

      // Places of practice: Canada needs a territory.
      assert.equal(await progress(page), "Step 2 of 4 · Establishment");
      await page.locator("#country-1").click();
      await page.getByPlaceholder("Search for a country…").fill("canad");
      await page.locator("li[data-code=CA]").click();
      assert.equal(await forward(page).isDisabled(), true);
      await page.locator("#territories-1").click();
      await page.getByPlaceholder("Search for a territory…").fill("quebec");
      await page.locator("li[data-code=QC]").click();
      await page.getByRole("heading", { name: "Where do you practise with Sarvo?" }).click();
      await page.getByLabel("English").check();
      await forward(page).click();

      // Two professions: the main practice step and one screen per facet appear.
      await page.locator("[data-profession=psychologue]").click();
      assert.equal(await progress(page), "Step 3 of 6 · Profession");
      await page.locator("[data-profession=neuropsychologue]").click();
      assert.equal(await progress(page), "Step 3 of 8 · Profession");
      await forward(page).click();
      await page.getByLabel("Psychologist", { exact: true }).check();
      await forward(page).click();
      assert.equal(await progress(page), "Step 5 of 8 · Approach");
      // The screen's professions stand above its title (a fieldset draws its legend first).
      const professionsBox = await page.locator("[data-step=facet] .professions").boundingBox();
      const titleBox = await page.locator("[data-step=facet] h2").boundingBox();
      assert.ok(professionsBox.y + professionsBox.height <= titleBox.y, `professions at ${professionsBox.y}, title at ${titleBox.y}`);
      await page.getByRole("button", { name: "CBT" }).click();
      await forward(page).click();
      assert.equal(await progress(page), "Step 6 of 8 · Specialties");
      assert.equal(await forward(page).textContent(), "Skip");
      await forward(page).click();
      assert.equal(await progress(page), "Step 7 of 8 · Domains");
      await page.locator("[data-item=autre_neuro]").click();
      assert.equal(await forward(page).isDisabled(), true);
      await page.getByPlaceholder("Your answer").fill("  Sommeil  ");
      await forward(page).click();

      // The documents of the answers: the common ones and Canada's with Québec's.
      const review = page.getByTestId("legal-documents-review");
      await review.waitFor();
      assert.equal(await progress(page), "Step 8 of 8 · Legal documents");
      assert.deepEqual(await review.locator("h3").allTextContents(), ["Common documents", "Documents for Canada — Québec"]);
      assert.equal(await page.getByTestId("legal-change-summary").count(), 0);
      assert.match(await review.textContent(), /Terms of service · v1\s*First acceptance/);
      assert.equal(await forward(page).textContent(), "Finish");
      assert.equal(await forward(page).isDisabled(), true);
      await page.getByTestId("legal-accept-box").check();
      await forward(page).click();
      await page.waitForURL("**/dashboard");

      const account = await accountOf(env.service, email);
      assert.equal(account.profile_setup_done, true);
      assert.equal(account.first_name, "Ana");
      assert.deepEqual(account.practice_context, { practice_language: "en", practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["QC"] }] });
      assert.deepEqual(account.practice_profile, {
        profession_types: ["psychologue", "neuropsychologue"],
        primary_profession_type: "psychologue",
        facet_selections: [
          { type: "courant", slug: "tcc", custom_text: "" },
          { type: "axe", slug: "autre_neuro", custom_text: "Sommeil" },
        ],
      });
      assert.deepEqual(Object.keys(account.legal_acceptances).sort(), ["ca_privacy", "data_processing", "qc_personal_information", "terms"]);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "gates: a document version bump sends the practitioner to the review; accepting it leads to the legal documents and the banner is gone",
    async run(env) {
      const email = "practitioner@sarvo.test";
      const { page, watch } = await signedInPage(env, email);
      await env.service.control("POST", "/__control/account/legal/bump", { code: "terms" });
      await page.goto("/dashboard");
      await page.waitForURL("**/legal-review");
      const review = page.getByTestId("legal-documents-review");
      await review.waitFor();
      assert.equal(await page.getByTestId("legal-banner").count(), 0);
      assert.match(await page.getByTestId("legal-review-notice").textContent(), /^Acceptance required/);
      assert.equal(await page.getByRole("link", { name: "Review later" }).count(), 0);
      assert.deepEqual(await page.getByTestId("legal-change-summary").locator("p").allTextContents(), [
        "Updated: Terms of service.",
        "The other documents to accept retain their previous version.",
        "Your confirmation covers all documents presented for acceptance.",
      ]);
      assert.match(await review.textContent(), /Terms of service · v2\s*New version: 1 → 2/);

      // Another language for the common documents: a new review, the box unticked again.
      const accept = page.getByTestId("legal-accept");
      await page.getByTestId("legal-accept-box").check();
      assert.equal(await accept.isEnabled(), true);
      await review.locator("[data-block=common]").getByRole("combobox", { name: "Document language" }).click();
      await page.getByRole("option", { name: "French" }).click();
      await review.getByText("Conditions générales d'utilisation · v2").waitFor();
      assert.equal(await page.getByTestId("legal-accept-box").isChecked(), false);
      assert.equal(await accept.isDisabled(), true);
      await page.getByTestId("legal-accept-box").check();
      await accept.click();
      await page.waitForURL("**/settings/legal-documents");
      await page.getByTestId("legal-settings-summary").getByText("Your legal documents are up to date").waitFor();
      assert.equal(await page.getByTestId("legal-banner").count(), 0);
      const account = (await env.service.control("GET", "/__control/account")).users.find((u) => u.email === email);
      assert.deepEqual(account.legal_acceptances.terms, { version: 2, locale: "fr" });

      // A version with a deadline: a warning banner, and the review can wait.
      await env.service.control("POST", "/__control/account/legal/bump", { code: "data_processing", requires_action: false, deadline_at: "2031-03-01T12:00:00Z" });
      await page.goto("/settings");
      const banner = page.getByTestId("legal-banner");
      await banner.waitFor();
      assert.match(await banner.textContent(), /A legal update needs your review\s*Review and accept the applicable documents by March 1, 2031\./);
      await banner.getByRole("link", { name: "Review documents" }).click();
      await page.waitForURL("**/legal-review");
      await page.getByRole("link", { name: "Review later" }).waitFor();
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "gates: a one-profession practice profile is saved with an empty primary and loads again",
    async run(env) {
      const email = "practitioner@sarvo.test";
      const { page, watch } = await signedInPage(env, email);
      await page.goto("/settings/practice-profile");
      const next = page.getByTestId("profile-forward");
      await next.waitFor();
      assert.equal(await page.getByTestId("step-progress").locator("p").textContent(), "Step 1 of 4 · Profession");
      assert.equal(await page.locator("[data-profession=psychologue]").getAttribute("aria-pressed"), "true");
      await next.click();
      await page.locator("[data-item=psychanalyse]").click();
      await next.click();
      assert.equal(await next.textContent(), "Skip");
      await next.click();
      assert.equal(await page.getByTestId("review-primary").textContent(), "Psychologist");
      assert.equal(await next.textContent(), "Save");
      await next.click();
      await page.waitForURL(/\/settings$/);
      await page.getByText("Practice profile updated.").waitFor();
      const account = (await env.service.control("GET", "/__control/account")).users.find((u) => u.email === email);
      assert.deepEqual(account.practice_profile, {
        profession_types: ["psychologue"],
        primary_profession_type: "",
        facet_selections: [
          { type: "courant", slug: "tcc", custom_text: "" },
          { type: "courant", slug: "psychanalyse", custom_text: "" },
        ],
      });

      // Loaded again as it was saved.
      await page.goto("/settings/practice-profile");
      await next.waitFor();
      assert.equal(await page.getByTestId("profile-load-failed").count(), 0);
      for (let i = 0; i < 3; i++) await next.click();
      assert.match(await page.locator("[data-step=review]").textContent(), /Approach\s*:\s*CBT · Psychoanalysis \(Freud \/ Lacan \/ Jung\)/);
      assert.deepEqual(await watch.violations(), []);
    },
  },
];
