// End-to-end journeys of the registration, e-mail verification, password reset and authenticator
// set-up pages in the desktop shell (fake bridge: the shell's own script) against the development
// service: its e-mails come from GET /__control/web/mail, authenticator codes from devservice/totp.mjs.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { baseCommands, INTERFACE_H1, installFakeShell, repoDir, watchPage } from "./harness.mjs";

const { totp } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);

async function desktopPage({ context, service }, { signedInAs = null } = {}) {
  const shell = baseCommands();
  if (signedInAs) {
    const minted = await service.control("POST", "/__control/web/sessions", { email: signedInAs });
    assert.ok(minted?.token, `no session minted for ${signedInAs}`);
    shell.setStoredToken(minted.token);
  }
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, watch, calls, shell };
}

/** The latest code the service e-mailed to `to` for `kind`. */
async function mailedCode(service, to, kind) {
  for (let i = 0; i < 50; i++) {
    const mail = (await service.control("GET", "/__control/web/mail")) ?? [];
    const found = mail.filter((m) => m.to === to.toLowerCase() && m.kind === kind).at(-1);
    if (found) return found.code;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no ${kind} e-mail to ${to}`);
}

/** Counts the page's requests to an authentication API path. */
function countRequests(page, suffix) {
  const seen = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname.endsWith(suffix)) seen.push(request);
  });
  return seen;
}

async function expectNoViolations(watch) {
  assert.deepEqual(await watch.violations(), []);
}

/** Decodes the QR symbol of an image with zbarimg (Debian's zbar-tools). */
function decodeQr(png) {
  // The folder is this call's own (runs go side by side): an unreadable image stays in it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-qr-"));
  let keep = false;
  try {
    const file = path.join(dir, "qr.png");
    fs.writeFileSync(file, png);
    const run = spawnSync("zbarimg", ["-q", "--raw", file], { encoding: "utf8" });
    if (run.error) throw new Error(`zbarimg could not run (apt-get install zbar-tools): ${run.error.message}`);
    keep = run.status !== 0;
    assert.equal(run.status, 0, `zbarimg found no symbol (image kept in ${file}): ${run.stderr}`);
    return run.stdout.replace(/\n$/, "");
  } finally {
    if (!keep) fs.rmSync(dir, { recursive: true, force: true });
  }
}

/** A code of the authenticator that is not about to roll over (the service allows one step of drift). */
function currentCode(secret) {
  return totp(secret, Date.now());
}

export const tests = [
  {
    name: "registration: different passwords send nothing; then sign-up, the mailed code verifies the address and the practitioner lands signed in, on the profile set-up",
    async run(env) {
      const { page, watch, shell } = await desktopPage(env);
      const signups = countRequests(page, "/auth/signup");
      const email = `new-${Date.now()}@sarvo.test`;
      await page.goto("/auth/login");
      await page.getByRole("link", { name: "Sign up" }).click();
      await page.waitForURL("**/auth/register");
      assert.equal(await page.locator(INTERFACE_H1).textContent(), "Create your account");
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password", { exact: true }).fill("a-long-password-1");
      await page.getByLabel("Confirm password").fill("a-long-password-2");
      await page.getByTestId("register-submit").click();
      assert.equal(await page.getByTestId("register-error").textContent(), "Passwords do not match.");
      assert.equal(signups.length, 0);

      await page.getByLabel("Confirm password").fill("a-long-password-1");
      await page.getByTestId("register-submit").click();
      await page.waitForURL("**/auth/verify-email");
      assert.equal(signups.length, 1);
      assert.equal(await page.locator(INTERFACE_H1).textContent(), "Check your inbox");
      // The pending sign-in holds a session token, but nobody is signed in yet.
      const pendingToken = shell.storedToken();
      assert.ok(pendingToken);

      const code = await mailedCode(env.service, email, "email_verification");
      const field = page.getByLabel("Code");
      const submit = page.getByTestId("verify-submit");
      await field.fill(code.slice(0, 5));
      assert.equal(await submit.isDisabled(), true);
      await field.fill(`${code.slice(0, 3)} ${code.slice(3)}`);
      assert.equal(await submit.isEnabled(), true);
      await submit.click();
      // A new account is held back until its profile is set up.
      await page.waitForURL("**/profile-setup");
      const state = await env.service.control("GET", "/__control/web/state");
      const user = state.users.find((u) => u.email === email);
      assert.equal(user?.email_verified, true);
      // The stored token is a live one of the new account.
      const session = await fetch(`${env.service.base}/_allauth/app/v1/auth/session`, { headers: { "X-Session-Token": shell.storedToken() } });
      assert.equal(session.status, 200);
      assert.equal((await session.json()).data.user.email, email);
      await expectNoViolations(watch);
    },
  },
  {
    name: "e-mail verification: a wrong code empties the field, another e-mail can be asked for (French)",
    locale: "fr-FR",
    async run(env) {
      const { page } = await desktopPage(env);
      const email = `fr-${Date.now()}@sarvo.test`;
      await page.goto("/auth/register?language=fr");
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Mot de passe", { exact: true }).fill("un-long-mot-de-passe");
      await page.getByLabel("Confirmez le mot de passe").fill("un-long-mot-de-passe");
      await page.getByTestId("register-submit").click();
      await page.waitForURL("**/auth/verify-email");
      const first = await mailedCode(env.service, email, "email_verification");
      const wrong = first === "000000" ? "111111" : "000000";
      await page.getByLabel("Code").fill(wrong);
      await page.getByTestId("verify-submit").click();
      await page.getByTestId("verify-error").waitFor();
      assert.equal(
        await page.getByTestId("verify-error").textContent(),
        "Code invalide ou expiré. Suivez les instructions de votre email ou demandez un autre email ci-dessous.",
      );
      assert.equal(await page.getByLabel("Code").inputValue(), "");
      await page.getByTestId("verify-resend").click();
      await page.getByTestId("verify-notice").waitFor();
      const mail = (await env.service.control("GET", "/__control/web/mail")).filter((m) => m.to === email);
      assert.equal(mail.length, 2);
      await page.getByLabel("Code").fill(mail[1].code);
      await page.getByTestId("verify-submit").click();
      await page.waitForURL("**/profile-setup");
    },
  },
  {
    name: "password reset end to end: request, mailed code, new password, sign-in with it",
    async run(env) {
      const email = "reset-me@sarvo.test";
      await env.service.control("POST", "/__control/web/users", { email, password: "the-old-password", email_verified: true });
      const { page, watch } = await desktopPage(env);
      const checks = countRequests(page, "/auth/password/reset");
      await page.goto("/auth/login");
      await page.getByRole("link", { name: "Forgot your password?" }).click();
      await page.waitForURL("**/auth/forgot-password");
      assert.equal(await page.locator(INTERFACE_H1).textContent(), "Reset your password");
      await page.getByLabel("Email").fill(email);
      await page.getByTestId("reset-send").click();
      await page.locator("[data-step=code]").waitFor();
      const notice = page.getByTestId("reset-code-sent");
      assert.equal(await notice.textContent(), `We sent a 6-digit code to ${email}.`);
      assert.equal(await notice.locator("strong").textContent(), email);

      const code = await mailedCode(env.service, email, "password_reset");
      const verify = page.getByTestId("reset-verify");
      await page.getByLabel("Code").fill(code.slice(0, 5));
      assert.equal(await verify.isDisabled(), true);
      await page.getByLabel("Code").fill(code);
      await verify.click();
      await page.locator("[data-step=password]").waitFor();
      assert.equal(checks.filter((r) => r.method() === "GET")[0].headers()["x-password-reset-key"], code);

      await page.getByLabel("New password", { exact: true }).fill("the-new-password");
      await page.getByLabel("Confirm new password").fill("the-new-passwort");
      await page.getByTestId("reset-submit").click();
      assert.equal(await page.getByTestId("reset-error").textContent(), "Passwords do not match.");
      await page.getByLabel("Confirm new password").fill("the-new-password");
      await page.getByTestId("reset-submit").click();
      await page.getByTestId("reset-success").waitFor();
      assert.equal(await page.getByTestId("reset-success").textContent(), "Your password has been reset!");

      await page.getByTestId("reset-sign-in").click();
      await page.waitForURL("**/auth/login");
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill("the-old-password");
      await page.getByTestId("login-submit").click();
      await page.getByTestId("login-error").waitFor();
      await page.getByLabel("Password").fill("the-new-password");
      await page.getByTestId("login-submit").click();
      await page.waitForURL("**/dashboard");
      await expectNoViolations(watch);
    },
  },
  {
    name: "password reset: an unknown address still moves to the code step, and markup in the address stays text",
    async run(env) {
      const { page, watch } = await desktopPage(env);
      const address = "<b>bold</b><i>x</i>@sarvo.test";
      await page.goto("/auth/forgot-password");
      await page.getByLabel("Email").fill(address);
      await page.getByTestId("reset-send").click();
      await page.locator("[data-step=code]").waitFor();
      const notice = page.getByTestId("reset-code-sent");
      assert.equal(await notice.locator("b, i").count(), 0);
      assert.equal(await notice.locator("strong").count(), 1);
      assert.equal(await notice.locator("strong").textContent(), address);
      assert.equal(await notice.textContent(), `We sent a 6-digit code to ${address}.`);
      await page.getByLabel("Code").fill("000000");
      await page.getByTestId("reset-verify").click();
      await page.getByTestId("reset-error").waitFor();
      assert.equal(await page.getByLabel("Code").inputValue(), "");
      await expectNoViolations(watch);
    },
  },
  {
    name: "authenticator set-up: the QR image scans, a 409 reloads the key, the first code activates, the recovery codes download and Continue goes on",
    async run(env) {
      const email = "mfa-setup@sarvo.test";
      await env.service.control("POST", "/__control/web/users", { email, password: "a-long-password", email_verified: true });
      const { page, watch } = await desktopPage(env, { signedInAs: email });
      await page.goto("/auth/mfa-setup");
      await page.locator("[data-view=scan]").waitFor();
      const secret = (await page.getByTestId("mfa-setup-secret").textContent()).trim();
      assert.match(secret, /^[A-Z2-7]{16,}$/);
      const qr = page.getByTestId("mfa-setup-qr");
      await qr.waitFor();
      assert.match(await qr.getAttribute("src"), /^data:image\//);
      const scanned = decodeQr(await qr.screenshot());
      assert.ok(scanned.startsWith("otpauth://totp/"), scanned);
      assert.equal(new URL(scanned).searchParams.get("secret"), secret);

      // A set-up the service no longer knows: the page loads it again and says MFA is not active yet.
      await env.service.control("POST", "/__control/faults", {
        method: "POST",
        pathPrefix: "/_allauth/app/v1/account/authenticators/totp",
        status: 409,
        body: { status: 409, errors: [{ code: "conflict", message: "No authenticator set-up is pending." }] },
      });
      const activate = page.getByTestId("mfa-setup-activate");
      await page.getByLabel("Code", { exact: true }).fill("12345");
      assert.equal(await activate.isDisabled(), true);
      await page.getByLabel("Code", { exact: true }).fill(currentCode(secret));
      await activate.click();
      await page.getByTestId("mfa-setup-not-active").waitFor();
      assert.equal(
        await page.getByTestId("mfa-setup-not-active").textContent(),
        "MFA is not active yet. Scan this QR code again or update the key in your authenticator app, then enter a new code.",
      );
      const secretAgain = (await page.getByTestId("mfa-setup-secret").textContent()).trim();
      assert.equal(new URL(decodeQr(await page.getByTestId("mfa-setup-qr").screenshot())).searchParams.get("secret"), secretAgain);

      await page.getByLabel("Code", { exact: true }).fill(currentCode(secretAgain));
      await activate.click();
      await page.locator("[data-view=codes]").waitFor();
      assert.equal(await page.locator(INTERFACE_H1).textContent(), "MFA has been activated!");
      const shown = (await page.getByTestId("mfa-setup-codes").locator("code").allTextContents()).map((c) => c.trim());
      const state = await env.service.control("GET", "/__control/web/state");
      const user = state.users.find((u) => u.email === email);
      assert.equal(user.totp_enabled, true);
      assert.deepEqual(shown, user.recovery_codes);
      assert.ok(shown.length > 0);

      const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("mfa-setup-download").click()]);
      assert.equal(download.suggestedFilename(), "sarvo-recovery-codes.txt");
      const text = fs.readFileSync(await download.path(), "utf8");
      const today = await page.evaluate(() => new Date().toLocaleDateString("en"));
      assert.deepEqual(text.split("\n"), ["Sarvo — Recovery Codes", `Generated: ${today}`, "", "Each code can only be used once.", "", ...shown, ""]);

      await page.getByTestId("mfa-setup-continue").click();
      await page.waitForURL("**/dashboard");
      await expectNoViolations(watch);
    },
  },
  {
    name: "authenticator set-up after an old sign-in: the password is confirmed first and the activation goes on; a cancel forgets the key",
    async run(env) {
      const email = "mfa-old-sign-in@sarvo.test";
      await env.service.control("POST", "/__control/web/users", { email, password: "a-long-password", email_verified: true });
      const { page } = await desktopPage(env, { signedInAs: email });
      await page.goto("/auth/mfa-setup");
      await page.locator("[data-view=scan]").waitFor();
      await env.service.control("POST", "/__control/web/sessions/age", { email });
      const secret = (await page.getByTestId("mfa-setup-secret").textContent()).trim();

      await page.getByLabel("Code", { exact: true }).fill(currentCode(secret));
      await page.getByTestId("mfa-setup-activate").click();
      const panel = page.getByTestId("reauthentication-panel");
      await panel.waitFor();
      await panel.getByRole("button", { name: "Cancel" }).click();
      await page.locator("[data-view=paused]").waitFor();
      assert.equal(await page.getByTestId("mfa-setup-secret").count(), 0);
      assert.equal(await page.getByTestId("mfa-setup-qr").count(), 0);

      await page.getByTestId("mfa-setup-retry").click();
      await page.locator("[data-view=scan]").waitFor();
      const again = (await page.getByTestId("mfa-setup-secret").textContent()).trim();
      await page.getByLabel("Code", { exact: true }).fill(currentCode(again));
      await page.getByTestId("mfa-setup-activate").click();
      await panel.waitFor();
      await panel.getByLabel("Current password").fill("a-long-password");
      await panel.getByRole("button", { name: "Confirm" }).click();
      await page.locator("[data-view=codes]").waitFor();
      assert.ok((await page.getByTestId("mfa-setup-codes").locator("code").count()) > 0);
    },
  },
];
