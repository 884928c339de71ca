// End-to-end tests of updates: the version floor's redirect to the upgrade page, the required
// install with its download progress, and a recommended update declined with "Later".
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, named, watchPage } from "./harness.mjs";

const OFFER = { rid: 3, currentVersion: "0.5.2", version: "0.6.0", date: "2026-12-01T00:00:00Z", body: "", rawJson: {} };

async function signInOnService(service) {
  const response = await fetch(`${service.base}/_allauth/app/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).meta.session_token;
}

/** A signed-in desktop page whose update service is `updater` (command name → handler). */
async function desktopPage({ context, service }, commands = {}) {
  const shell = baseCommands(commands);
  shell.setStoredToken(await signInOnService(service));
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, calls, watch };
}

/** A promise with its resolver, to hold a native reply until the test lets it go. */
function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

export const tests = [
  {
    name: "a policy above the program's version sends every page to the upgrade page",
    async run(env) {
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.5.3" });
      const { page, watch } = await desktopPage(env, { "plugin:updater|check": () => null });
      await page.goto("/dashboard");
      await page.waitForURL("**/desktop-upgrade");
      await page.getByRole("heading", { name: "Update required" }).waitFor();
      assert.equal(await page.getByTestId("upgrade-versions").textContent(), "Current version: 0.5.2. Minimum version: 0.5.3.");
      assert.equal(await page.title(), "Update required — Sarvo");
      // Every page load asks again while the program is below the floor.
      await page.goto("/patients");
      await page.waitForURL("**/desktop-upgrade");
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "the upgrade page installs the required update with its download percentage, then restarts",
    async run(env) {
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.6.0" });
      const download = gate();
      const installed = gate();
      let channel = null;
      const { page, calls } = await desktopPage(env, {
        "plugin:updater|check": () => OFFER,
        "plugin:updater|download": async (args) => {
          channel = Number(String(args.onEvent).split(":")[1]);
          await download.promise;
          return 9;
        },
        "plugin:updater|install": async () => {
          await installed.promise;
          return null;
        },
        "plugin:process|restart": () => null,
      });
      await page.goto("/dashboard");
      await page.waitForURL("**/desktop-upgrade");
      const button = page.getByTestId("upgrade-install");
      await button.click();
      for (let i = 0; i < 500 && channel === null; i++) await page.waitForTimeout(20);
      assert.ok(channel !== null, "the download was started with a channel");
      const push = (message) => page.evaluate(([id, m]) => window.__SARVO_SHELL__._dispatchChannel(id, m), [channel, message]);
      await push({ event: "Started", data: { contentLength: 2_000 } });
      await page.getByText("Downloading… 0%").waitFor();
      assert.equal(await button.isDisabled(), true);
      await push({ event: "Progress", data: { chunkLength: 500 } });
      await page.getByText("Downloading… 25%").waitFor();
      await push({ event: "Progress", data: { chunkLength: 1_000 } });
      await page.getByText("Downloading… 75%").waitFor();
      await push({ event: "Progress", data: { chunkLength: 500 } });
      await page.getByText("Downloading… 100%").waitFor();
      await push({ event: "Finished" });
      await page.getByText("Installing…").waitFor();
      download.open();
      for (let i = 0; i < 500 && named(calls, "plugin:updater|install").length === 0; i++) await page.waitForTimeout(20);
      installed.open();
      for (let i = 0; i < 500 && named(calls, "plugin:process|restart").length === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(named(calls, "plugin:updater|check").at(-1).args, { timeout: 15_000 });
      assert.deepEqual(named(calls, "plugin:updater|install").map((c) => c.args), [{ updateRid: 3, bytesRid: 9 }]);
      assert.equal(named(calls, "plugin:process|restart").length, 1);
      // A required update asks nothing.
      assert.equal(named(calls, "plugin:dialog|message").length, 0);
    },
  },
  {
    name: "without a download size the upgrade page shows 'Installing…'; a failed restart asks to quit and reopen",
    locale: "fr-FR",
    async run(env) {
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.6.0" });
      const download = gate();
      let channel = null;
      const { page, calls } = await desktopPage(env, {
        "plugin:updater|check": () => OFFER,
        "plugin:updater|download": async (args) => {
          channel = Number(String(args.onEvent).split(":")[1]);
          await download.promise;
          return 9;
        },
        "plugin:updater|install": () => null,
        "plugin:process|restart": () => {
          throw { error: "restart failed" };
        },
      });
      await page.goto("/dashboard");
      await page.waitForURL("**/desktop-upgrade");
      await page.getByRole("heading", { name: "Mise à jour requise" }).waitFor();
      await page.getByTestId("upgrade-install").click();
      for (let i = 0; i < 500 && channel === null; i++) await page.waitForTimeout(20);
      const push = (message) => page.evaluate(([id, m]) => window.__SARVO_SHELL__._dispatchChannel(id, m), [channel, message]);
      await push({ event: "Started", data: {} });
      await push({ event: "Progress", data: { chunkLength: 4_096 } });
      await page.getByText("Installation…").waitFor();
      download.open();
      await page.getByRole("heading", { name: "Mise à jour installée" }).waitFor();
      await page.getByText("La mise à jour a bien été installée. Fermez puis rouvrez Sarvo pour terminer.").waitFor();
      await page.getByRole("button", { name: "Quitter Sarvo" }).click();
      for (let i = 0; i < 500 && named(calls, "plugin:process|exit").length === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(named(calls, "plugin:process|exit").map((c) => c.args), [{ code: 0 }]);
    },
  },
  {
    name: "a required check that finds nothing says so, a failing one shows the manual way",
    async run(env) {
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.6.0" });
      let reply = () => null;
      const { page } = await desktopPage(env, {
        "plugin:updater|check": () => reply(),
        "plugin:opener|open_url": () => {
          throw { error: "Not allowed to open url" };
        },
      });
      await page.clock.install();
      await page.goto("/dashboard");
      await page.waitForURL("**/desktop-upgrade");
      await page.getByTestId("upgrade-install").click();
      await page.getByText("No compatible update is available yet. Please try again later, or contact support@sarvo.example if this persists.").waitFor();
      reply = () => {
        throw { error: "Failed to fetch the release description" };
      };
      await page.getByTestId("upgrade-install").click();
      await page.getByText("Installing…").waitFor();
      // The three attempts wait 0, 2 and 10 seconds.
      await page.clock.runFor(12_500);
      await page
        .getByText("The automatic update did not work. Uninstall Sarvo, download the latest version with the button below, then install it. If the problem persists, contact support@sarvo.example.")
        .waitFor();
      await page.getByRole("button", { name: "Download Sarvo" }).click();
      await page.getByText("Could not open the download page. Open https://sarvo.example/desktop/download/ in your browser.").waitFor();
    },
  },
  {
    name: "'Later' on a recommended update writes its snooze, and the next check stays silent",
    async run(env) {
      const { page, calls } = await desktopPage(env, {
        "plugin:updater|check": () => OFFER,
        "plugin:dialog|message": () => "Later",
      });
      await page.goto("/dashboard");
      await page.waitForURL("**/dashboard");
      for (let i = 0; i < 500 && named(calls, "plugin:dialog|message").length === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(named(calls, "plugin:dialog|message")[0].args, {
        message: "A new version of Sarvo (0.6.0) is available.",
        title: "Update available",
        kind: "info",
        buttons: { OkCancelCustom: ["Install", "Later"] },
      });
      let snoozed = null;
      for (let i = 0; i < 500 && snoozed === null; i++) {
        snoozed = await page.evaluate(() => localStorage.getItem("sarvo.desktop.update.snoozedUntil.0.6.0"));
        if (snoozed === null) await page.waitForTimeout(20);
      }
      const now = await page.evaluate(() => Date.now());
      assert.ok(Number(snoozed) > now + 86_400_000 - 60_000 && Number(snoozed) <= now + 86_400_000, snoozed);
      // A new page load checks again at once (forced), and the offer of the same version is silent.
      const checks = named(calls, "plugin:updater|check").length;
      await page.reload();
      await page.waitForURL("**/dashboard");
      for (let i = 0; i < 500 && named(calls, "plugin:updater|check").length === checks; i++) await page.waitForTimeout(20);
      await page.waitForTimeout(200);
      assert.equal(named(calls, "plugin:updater|check").length, checks + 1);
      assert.equal(named(calls, "plugin:dialog|message").length, 1);
      assert.equal(named(calls, "plugin:updater|download").length, 0);
    },
  },
];
