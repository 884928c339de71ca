// Sign-in journeys in the desktop shell (fake bridge built from the shell's own script) against the
// development service: password and second factor, restart with a stored token, Google through the
// native sign-in commands (with a cancel), and a session that expires under two requests at once.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { baseCommands, INTERFACE_H1, installFakeShell, repoDir, watchPage } from "./harness.mjs";

const { totp } = await import(pathToFileURL(path.join(repoDir, "devservice/totp.mjs")).href);

const LOAD = "plugin:session-store|session_credentials_load";
const STORE = "plugin:session-store|session_credentials_store";
const SYNC_CLEAR = "recording_native_sync_clear";
const DELIVERY_CLEAR = "audio_v3_delivery_clear";
const CREDENTIAL_COMMANDS = new Set([LOAD, STORE, SYNC_CLEAR, DELIVERY_CLEAR]);
const START = "plugin:google-oauth|google_oauth_start";
const WAIT = "plugin:google-oauth|google_oauth_wait";
const CANCEL = "plugin:google-oauth|google_oauth_cancel";

async function signInOnService(service, email = "practitioner@sarvo.test", password = "sarvo-dev-password") {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const body = await response.json();
  assert.equal(response.status, 200);
  return body.meta.session_token;
}

async function desktopPage({ context, service }, { signedIn = false, commands = {} } = {}) {
  const shell = baseCommands(commands);
  if (signedIn) shell.setStoredToken(await signInOnService(service));
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, watch, calls, shell };
}

const credentialCalls = (calls, from = 0) => calls.slice(from).filter((c) => CREDENTIAL_COMMANDS.has(c.command));
const heading = async (page) => (await page.locator(INTERFACE_H1).first().textContent())?.trim();

/** One token change as the shell must see it: both revocations (either order), then the store. */
function assertTokenChange(entries, token, apiOrigin) {
  assert.deepEqual(entries.slice(0, 2).map((c) => c.command).sort(), [DELIVERY_CLEAR, SYNC_CLEAR]);
  assert.equal(entries[2].command, STORE);
  assert.deepEqual(entries[2].args, { apiOrigin, token });
}

/** Sign-in commands of the fake plugin; `wait` decides the outcome of each attempt. */
function googlePlugin(wait) {
  const log = [];
  let cancelled = null;
  return {
    log,
    commands: {
      [START]: (args) => {
        log.push({ command: "start", args });
        let resolve;
        cancelled = { promise: new Promise((r) => (resolve = r)), resolve: () => resolve() };
        return null;
      },
      [WAIT]: async (args) => {
        log.push({ command: "wait", args });
        return wait(args, cancelled.promise);
      },
      [CANCEL]: (args) => {
        log.push({ command: "cancel", args });
        cancelled?.resolve();
        return null;
      },
    },
  };
}

export const tests = [
  {
    name: "password sign-in with a second factor: the token is stored at the first step, then the dashboard (exact native order)",
    async run(env) {
      const secret = "JBSWY3DPEHPK3PXPJBSWY3DP";
      const code = totp(secret);
      // The service of the contract checks `totp_secret`; the older one compares `mfa_code`.
      await env.service.control("POST", "/__control/web/users", {
        email: "second.factor@sarvo.test",
        password: "second-factor-pass",
        first_name: "Alex",
        last_name: "Roy",
        email_verified: true,
        totp_secret: secret,
        mfa_code: code,
      });
      const { page, watch, calls, shell } = await desktopPage(env);
      await page.goto("/auth/login");
      await page.getByRole("heading", { name: "Welcome back" }).waitFor();
      assert.equal(await page.getByTestId("auth-side-title").textContent(), "Your practice, simplified.");
      await page.waitForLoadState("networkidle");
      // The first request loads the stored token (none); the anonymous session check changes
      // nothing: no revocation, no store.
      const atStart = credentialCalls(calls);
      assert.equal(atStart.length, 1, JSON.stringify(atStart.map((c) => c.command)));
      assert.equal(atStart[0].command, LOAD);
      assert.deepEqual(atStart[0].args, { apiOrigin: env.serviceOrigin });

      await page.getByLabel("Email").fill("second.factor@sarvo.test");
      await page.getByLabel("Password", { exact: true }).fill("wrong-password");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByText("Invalid email or password.").waitFor();
      // A refused password carries no session: nothing native happens.
      assert.deepEqual(credentialCalls(calls), atStart);

      await page.getByLabel("Password", { exact: true }).fill("second-factor-pass");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.waitForURL("**/auth/mfa");
      await page.getByRole("heading", { name: "Two-factor authentication" }).waitFor();
      assert.equal(await page.getByTestId("auth-side-title").textContent(), "Your data security is our priority.");
      await page.waitForLoadState("networkidle");
      // The 401 of the first step carries the new token: revoke both, then store it.
      const afterLogin = credentialCalls(calls);
      const mfaToken = shell.storedToken();
      assert.ok(typeof mfaToken === "string" && mfaToken.length > 0);
      assert.deepEqual(afterLogin.slice(0, 1), atStart);
      assertTokenChange(afterLogin.slice(1, 4), mfaToken, env.serviceOrigin);
      // The mfa page's own session check (401, same token, not signed in) revokes and stores the
      // held token again, never a different one.
      for (let i = 4; i < afterLogin.length; i += 3) assertTokenChange(afterLogin.slice(i, i + 3), mfaToken, env.serviceOrigin);

      const submit = page.getByRole("button", { name: "Verify" });
      await page.getByPlaceholder("000000").fill("12345");
      assert.equal(await submit.isEnabled(), false);
      await page.getByPlaceholder("000000").fill(code);
      await submit.click();
      await page.waitForURL("**/dashboard");
      assert.equal(await heading(page), "Hello Alex");
      // The second factor confirmed the held token: no further revocation or store.
      assert.deepEqual(credentialCalls(calls), afterLogin);
      assert.equal(shell.storedToken(), mfaToken);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "restart with a stored token: the token is loaded once per page, nothing is stored or revoked",
    async run(env) {
      const { page, calls, shell } = await desktopPage(env, { signedIn: true });
      const token = shell.storedToken();
      await page.goto("/index.html");
      await page.waitForURL("**/dashboard");
      assert.equal(await heading(page), "Hello Camille");
      assert.deepEqual(credentialCalls(calls).map((c) => c.command), [LOAD]);

      // A reload and then a new page are fresh starts of the interface over the same store.
      const beforeReload = calls.length;
      await page.reload();
      await page.locator("h1", { hasText: "Hello Camille" }).waitFor();
      assert.deepEqual(credentialCalls(calls, beforeReload).map((c) => c.command), [LOAD]);
      await page.close();
      const beforeRestart = calls.length;
      const next = await env.context.newPage();
      await next.goto("/index.html");
      await next.waitForURL("**/dashboard");
      assert.equal(await heading(next), "Hello Camille");
      assert.deepEqual(credentialCalls(calls, beforeRestart).map((c) => c.command), [LOAD]);
      assert.equal(shell.storedToken(), token);
    },
  },
  {
    name: "Google in the shell: Cancel during the browser step sends exactly one google_oauth_cancel",
    async run(env) {
      const plugin = googlePlugin(async (_args, cancelled) => {
        await cancelled;
        throw { error: "cancelled" };
      });
      const { page, calls } = await desktopPage(env, { commands: plugin.commands });
      await page.goto("/auth/login");
      const button = page.getByRole("button", { name: "Continue with Google" });
      await button.click();
      await page.getByText("Complete sign-in in your browser.").waitFor();
      assert.equal(await page.getByLabel("Email").isDisabled(), true);
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Google sign-in was cancelled. You can try again.").waitFor();
      await button.waitFor();
      assert.equal(await page.getByLabel("Email").isEnabled(), true);

      assert.deepEqual(plugin.log.map((e) => e.command), ["start", "wait", "cancel"]);
      const { attemptId, clientId, apiOrigin, callbackPage } = plugin.log[0].args;
      assert.match(attemptId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(apiOrigin, env.serviceOrigin);
      assert.ok(typeof clientId === "string" && clientId.length > 0);
      assert.deepEqual(callbackPage, {
        locale: "en",
        title: "Return to Sarvo",
        message: "You can close this tab and return to the Sarvo app to continue signing in.",
      });
      assert.deepEqual(plugin.log[2].args, { attemptId });
      assert.equal(calls.filter((c) => c.command === CANCEL).length, 1);
      // Nothing reached the service's token endpoint: no token was ever stored.
      assert.equal(calls.some((c) => c.command === STORE && c.args.token !== null), false);
    },
  },
  {
    name: "Google in the shell: a completed sign-in posts the ID token, stores the session token and still cancels once",
    async run(env) {
      const probe = await fetch(`${env.service.base}/_allauth/app/v1/auth/provider/token`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
      });
      if (probe.status === 404) {
        console.log("      (skipped: the development service has no provider token route yet)");
        return;
      }
      const config = await (await fetch(`${env.service.base}/_allauth/app/v1/config`)).json();
      const clientId = config.data.socialaccount.providers.find((p) => p.id === "google").client_id;
      const idToken = env.issuer.issue({ aud: clientId, sub: "google-sub-e2e-1", email: "google.user@sarvo.test" });
      const plugin = googlePlugin(() => ({ clientId, idToken }));
      const { page, calls, shell } = await desktopPage(env, { commands: plugin.commands });
      await page.goto("/auth/login");
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.waitForURL(/\/(dashboard|auth\/provider\/signup)$/);
      if (page.url().endsWith("/auth/provider/signup")) {
        await page.getByRole("heading", { name: "Complete your signup" }).waitFor();
        assert.equal(await page.getByLabel("Email").inputValue(), "google.user@sarvo.test");
        await page.getByRole("button", { name: "Create my Sarvo account" }).click();
      }
      await page.waitForURL(/\/(dashboard|profile-setup|legal-review)/);
      assert.deepEqual(plugin.log.map((e) => e.command), ["start", "wait", "cancel"]);
      assert.equal(plugin.log[0].args.clientId, clientId);
      assert.equal(calls.filter((c) => c.command === CANCEL).length, 1);
      const token = shell.storedToken();
      assert.ok(typeof token === "string" && token.length > 0);
      const session = await fetch(`${env.service.base}/_allauth/app/v1/auth/session`, { headers: { "X-Session-Token": token } });
      assert.equal(session.status, 200);
    },
  },
  {
    name: "session expiry: two 401 replies at once clear the token once and load the sign-in page once",
    async run(env) {
      const { page, calls, shell } = await desktopPage(env, { signedIn: true });
      await page.goto("/dashboard");
      await page.locator("h1", { hasText: "Hello Camille" }).waitFor();
      const before = calls.length;
      // The application layout reads the notices and the legal status side by side.
      await env.service.control("POST", "/__control/faults", [
        { method: "GET", pathPrefix: "/api/notices/", status: 401, body: { code: "not_authenticated" } },
        { method: "GET", pathPrefix: "/api/legal/status/", status: 401, body: { code: "not_authenticated" } },
      ]);
      const signInLoads = [];
      page.on("request", (request) => {
        if (request.resourceType() === "document" && request.url().includes("/auth/login")) signInLoads.push(request.url());
      });
      // Both replies reach the page together: each is held until the other one is in.
      const refused = [];
      let releaseBoth;
      const both = new Promise((resolve) => (releaseBoth = resolve));
      await page.route(/\/api\/(notices|legal\/status)\/$/, async (route) => {
        if (route.request().method() !== "GET") return route.continue();
        const response = await route.fetch();
        refused.push([new URL(route.request().url()).pathname, response.status()]);
        if (refused.length === 2) releaseBoth();
        await both;
        await route.fulfill({ response });
      });
      // A fresh start of the page: the application layout reads both at once.
      await page.goto("/patients");
      await page.waitForURL("**/auth/login?reason=session-expired");
      await page.getByText("Your session has expired. Please sign in again.").waitFor();
      await page.waitForLoadState("networkidle");
      assert.deepEqual(refused.sort(), [
        ["/api/legal/status/", 401],
        ["/api/notices/", 401],
      ]);
      assert.equal(signInLoads.length, 1, JSON.stringify(signInLoads));
      const changes = credentialCalls(calls, before);
      // The page's load, one clear (both revocations, the deletion), then the sign-in page's load.
      const loads = changes.map((c, i) => (c.command === LOAD ? i : -1)).filter((i) => i >= 0);
      assert.equal(loads[0], 0);
      assert.equal(loads[1], 4, JSON.stringify(changes.map((c) => c.command)));
      assertTokenChange(changes.slice(1, 4), null, env.serviceOrigin);
      assert.equal(shell.storedToken(), null);
      assert.equal(await heading(page), "Welcome back");
    },
  },
];
