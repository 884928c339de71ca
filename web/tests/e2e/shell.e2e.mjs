// End-to-end tests of the interface shell: boot, watchdog, theme and locale, the install-location
// guard, and the service client's routing of 401 and 426 replies.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { baseCommands, INTERFACE_H1, installFakeShell, pauseClock, until, watchPage } from "./harness.mjs";

async function signInOnService(service, transport = "app") {
  const response = await fetch(`${service.base}/_allauth/${transport}/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "practitioner@sarvo.test", password: "sarvo-dev-password" }),
  });
  const body = await response.json();
  assert.equal(response.status, 200);
  return body.meta.session_token;
}

/** A desktop page with the fake shell; `signedIn` stores a real session token in the fake store. */
async function desktopPage({ context, service }, { signedIn = false, commands = {} } = {}) {
  const shell = baseCommands(commands);
  if (signedIn) shell.setStoredToken(await signInOnService(service));
  const calls = await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, watch, calls, shell };
}

async function expectNoViolations(watch) {
  assert.deepEqual(await watch.violations(), []);
}

async function heading(page) {
  return (await page.locator(INTERFACE_H1).first().textContent())?.trim();
}

export const tests = [
  {
    name: "desktop boot reaches the sign-in page under the page policy and marks the boot ready",
    async run(env) {
      const { page, watch, calls } = await desktopPage(env);
      // The window opens the page by its file name, as the shell does.
      const response = await page.goto("/index.html");
      await page.waitForURL("**/auth/login");
      assert.equal(await heading(page), "Welcome back");
      assert.equal(await page.title(), "Sign in — Sarvo");
      assert.equal(await page.evaluate(() => performance.getEntriesByName("sarvo-boot-ready").length), 1);
      assert.equal(await page.evaluate(() => typeof window.__sarvoMarkBootReady), "function");
      assert.equal(await page.locator("#sarvo-boot-fallback").count(), 0);
      const policy = response.headers()["content-security-policy"];
      const scripts = policy.split("; ").find((d) => d.startsWith("script-src "));
      assert.ok(scripts.startsWith("script-src 'self' 'sha256-"));
      assert.ok(calls.some((c) => c.command === "plugin:session-store|session_credentials_load"));
      assert.ok(calls.some((c) => c.command === "get_install_location_status"));
      assert.equal(await page.evaluate(() => localStorage.getItem("sarvo_theme")), "system");
      await expectNoViolations(watch);
    },
  },
  {
    name: "browser boot takes the browser branches: no watchdog, no native calls",
    async run({ context }) {
      const page = await context.newPage();
      const watch = await watchPage(page);
      await page.goto("/dashboard");
      await page.waitForURL("**/auth/login");
      assert.equal(await page.evaluate(() => typeof window.__sarvoMarkBootReady), "undefined");
      assert.equal(await page.evaluate(() => performance.getEntriesByName("sarvo-boot-ready").length), 1);
      await expectNoViolations(watch);
    },
  },
  {
    name: "the boot watchdog shows its fallback at 12 s and a late ready mark removes it",
    async run(env) {
      const { page } = await desktopPage(env);
      // The clock is held from here on: a pause at a fixed time would land in the past once the
      // calls took over a second on a loaded machine.
      await page.clock.install({ time: 0 });
      await pauseClock(page, 1_000);
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route("**/_app/immutable/entry/app.*.js", async (route) => {
        await held;
        await route.continue();
      });
      await page.goto("/dashboard", { waitUntil: "domcontentloaded" });
      await page.clock.runFor(11_900);
      assert.equal(await page.locator("#sarvo-boot-fallback").count(), 0);
      await page.clock.runFor(200);
      const fallback = page.locator("#sarvo-boot-fallback");
      await fallback.waitFor();
      assert.equal(await fallback.locator("h1").textContent(), "Sarvo could not start");
      assert.equal(await fallback.locator("code").textContent(), "https://sarvo.example/desktop/download/");
      assert.equal(await fallback.locator("a").getAttribute("href"), "https://sarvo.example/desktop/download/");
      const look = await fallback.evaluate((el) => [getComputedStyle(el).zIndex, getComputedStyle(el).backgroundColor]);
      assert.deepEqual(look, ["2147483647", "rgb(255, 255, 255)"]);
      release();
      await page.waitForURL("**/auth/login");
      await fallback.waitFor({ state: "detached" });
    },
  },
  {
    name: "the fallback speaks French in the dark theme when the stored choices say so",
    async run(env) {
      const { page } = await desktopPage(env);
      await env.context.addInitScript(() => {
        localStorage.setItem("sarvo_locale", "fr");
        localStorage.setItem("sarvo_theme", "dark");
      });
      await page.clock.install({ time: 0 });
      await pauseClock(page, 1_000);
      await page.route("**/_app/immutable/entry/app.*.js", (route) => route.abort());
      await page.goto("/dashboard", { waitUntil: "domcontentloaded" });
      await page.clock.runFor(12_100);
      const fallback = page.locator("#sarvo-boot-fallback");
      await fallback.waitFor();
      assert.equal(await fallback.locator("h1").textContent(), "Sarvo n’a pas pu démarrer");
      assert.equal(await fallback.locator("a").textContent(), "Ouvrir la page de téléchargement");
      assert.equal(await fallback.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(10, 10, 10)");
    },
  },
  {
    name: "theme and locale switches survive a reload (desktop: no preference cookies)",
    async run(env) {
      const { page, watch } = await desktopPage(env, { signedIn: true });
      await page.goto("/settings/appearance");
      await page.locator("[data-theme-choice=dark]").click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), "dark");
      // The account's language is saved on its way; a reload that cancels the save loads the
      // account's older language (it wins over this device's choice), so the reload waits for it.
      const saved = page.waitForResponse((r) => r.request().method() === "PATCH" && new URL(r.url()).pathname === "/api/accounts/me/");
      await page.locator("[data-locale-choice=fr]").click();
      await page.locator("h2", { hasText: "Apparence et langue" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
      assert.equal((await saved).status(), 200);
      await page.reload();
      await page.locator("h2", { hasText: "Apparence et langue" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
      assert.equal(await page.locator("[data-theme-choice=dark]").getAttribute("aria-pressed"), "true");
      const state = await env.service.control("GET", "/__control/web/state");
      assert.equal(state.users[0].language, "fr");
      const cookies = (await env.context.cookies()).map((c) => c.name);
      assert.ok(!cookies.includes("sarvo_theme") && !cookies.includes("django_language"), cookies.join(","));
      await page.locator("[data-theme-choice=light]").click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
      await expectNoViolations(watch);
    },
  },
  {
    name: "in a browser the preferences are mirrored in cookies, and the CSRF header goes with the save",
    async run({ context, site }) {
      const page = await context.newPage();
      const login = await page.request.post(`${site.origin}/_allauth/browser/v1/auth/login`, {
        data: { email: "practitioner@sarvo.test", password: "sarvo-dev-password" },
        headers: { "X-CSRFToken": "x", Cookie: "csrftoken=x" },
      });
      assert.equal(login.status(), 200);
      await context.addCookies([{ name: "csrftoken", value: "csrf-e2e", url: site.origin }]);
      await page.goto("/settings/appearance");
      await page.locator("[data-locale-choice=fr]").click();
      await page.locator("[data-theme-choice=dark]").click();
      await page.waitForFunction(() => document.cookie.includes("sarvo_theme=dark"));
      const cookies = Object.fromEntries((await context.cookies()).map((c) => [c.name, c.value]));
      assert.equal(cookies.sarvo_theme, "dark");
      assert.equal(cookies.django_language, "fr");
      await page.reload();
      await page.locator("h2", { hasText: "Apparence et langue" }).waitFor();
    },
  },
  {
    name: "an unsupported install location is covered by the guard, whose button quits with code 0",
    async run(env) {
      const { page, calls } = await desktopPage(env, {
        commands: {
          get_install_location_status: () => ({
            isSupported: false,
            isDebugBuild: false,
            platform: "windows",
            currentExe: "C:\\Users\\a\\Downloads\\Sarvo.exe",
            appPath: "C:\\Users\\a\\Downloads",
            reasonCodes: ["windows_downloads"],
          }),
        },
      });
      await page.goto("/auth/login");
      const guard = page.getByTestId("install-location-guard");
      await guard.waitFor();
      assert.equal(await guard.locator("h1").textContent(), "Sarvo is not running from a supported location");
      assert.match(await guard.textContent(), /Run the official Sarvo installer\./);
      const covers = await guard.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.width >= window.innerWidth && r.height >= window.innerHeight && getComputedStyle(el).position === "fixed";
      });
      assert.equal(covers, true);
      await guard.getByRole("button", { name: "Quit Sarvo" }).click();
      await guard.getByRole("button", { name: "Quitting…" }).waitFor();
      // The label changes before the call reaches the fake shell's record of it.
      const exits = () => calls.filter((c) => c.command === "plugin:process|exit").map((c) => c.args);
      await until(page, () => exits().length > 0, "the exit call");
      assert.deepEqual(exits(), [{ code: 0 }]);
    },
  },
  {
    name: "when quitting from the guard fails, the button comes back with the manual way out (French)",
    locale: "fr-FR",
    async run(env) {
      const { page } = await desktopPage(env, {
        commands: {
          get_install_location_status: () => ({
            isSupported: false,
            isDebugBuild: false,
            platform: "macos",
            currentExe: "/Volumes/Sarvo/Sarvo.app/Contents/MacOS/Sarvo",
            appPath: "/Volumes/Sarvo/Sarvo.app",
            reasonCodes: ["macos_dmg_volume"],
          }),
          "plugin:process|exit": () => {
            throw { error: "exit refused" };
          },
        },
      });
      await page.goto("/auth/login");
      const guard = page.getByTestId("install-location-guard");
      await guard.waitFor();
      assert.equal(await guard.locator("h1").textContent(), "Sarvo n’est pas lancé depuis un emplacement pris en charge");
      assert.match(await guard.textContent(), /Glissez Sarvo dans le dossier Applications\./);
      await guard.getByRole("button", { name: "Quitter Sarvo" }).click();
      await guard.getByRole("alert").waitFor();
      assert.equal(
        (await guard.getByRole("alert").textContent()).trim(),
        "Impossible de fermer Sarvo automatiquement. Fermez l’application depuis le menu système.",
      );
      assert.equal(await guard.getByRole("button", { name: "Quitter Sarvo" }).isEnabled(), true);
    },
  },
  ...["en-US", "fr-FR"].map((locale) => ({
    name: `on Linux the guard speaks of the Sarvo package and keeps the keyboard (${locale})`,
    locale,
    async run(env) {
      const { page, watch } = await desktopPage(env, {
        commands: {
          get_install_location_status: () => ({
            isSupported: false,
            isDebugBuild: false,
            platform: "linux",
            currentExe: "/home/ana/Downloads/sarvo-desktop",
            appPath: "/home/ana/Downloads",
            reasonCodes: ["windows_downloads"],
          }),
        },
      });
      await page.goto("/auth/login");
      const guard = page.getByTestId("install-location-guard");
      await guard.waitFor();
      const french = locale === "fr-FR";
      assert.match(
        await guard.textContent(),
        french ? /Lancez Sarvo depuis le menu des applications/ : /Start Sarvo from the applications menu/,
      );
      assert.doesNotMatch(await guard.textContent(), /DMG|Applications folder|dossier Applications/);
      const quit = guard.getByRole("button", { name: french ? "Quitter Sarvo" : "Quit Sarvo" });
      await page.waitForFunction(() => document.activeElement?.tagName === "BUTTON");
      assert.equal(await quit.evaluate((el) => el === document.activeElement), true);
      for (const key of ["Tab", "Tab", "Shift+Tab", "Tab"]) {
        await page.keyboard.press(key);
        assert.equal(await guard.evaluate((el) => el.contains(document.activeElement)), true, `focus left the guard after ${key}`);
      }
      // The sign-in form behind the guard cannot be reached at all.
      const behind = await page.evaluate(() => {
        const input = document.querySelector(".page-root input");
        input?.focus();
        return { inert: document.querySelector(".page-root")?.inert, focused: document.activeElement === input };
      });
      assert.deepEqual(behind, { inert: true, focused: false });
      await page.screenshot({ path: path.join(env.artifacts ?? "/tmp", `install-guard-linux-${locale}.png`) });
      await expectNoViolations(watch);
    },
  })),
  {
    name: "a failing install-location check never blocks the interface",
    async run(env) {
      const { page } = await desktopPage(env, {
        commands: {
          get_install_location_status: () => {
            throw { error: "Failed to resolve current executable: denied" };
          },
        },
      });
      await page.goto("/auth/login");
      assert.equal(await heading(page), "Welcome back");
      assert.equal(await page.getByTestId("install-location-guard").count(), 0);
    },
  },
  {
    name: "signed in, the application shows and reports activity once with the session token",
    async run(env) {
      const { page, watch } = await desktopPage(env, { signedIn: true });
      await page.goto("/dashboard");
      assert.equal(await heading(page), "Hello Camille");
      for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
      await page.mouse.click(600, 400);
      // The report is waited for (a loaded machine can take longer than any fixed wait to carry
      // it), then the later keys and the click are given 300 ms to send another.
      for (let i = 0; i < 250 && (await env.service.control("GET", "/__control/web/state")).activity.length === 0; i++) await page.waitForTimeout(20);
      await page.waitForTimeout(300);
      const state = await env.service.control("GET", "/__control/web/state");
      assert.equal(state.activity.length, 1);
      const { "accept-language": _language, ...me } = state.last_headers["GET /api/accounts/me/"];
      assert.deepEqual(me, {
        "x-session-token": "present",
        "x-desktop-version": "0.5.2",
        "x-csrftoken": null,
        cookie: "absent",
      });
      assert.equal(state.last_headers["GET /_allauth/app/v1/auth/session"]["accept-language"], "en");
      await expectNoViolations(watch);
    },
  },
  {
    name: "a 401 in the shell revokes the workers, deletes the stored token and reloads the sign-in page",
    async run(env) {
      const { page, calls, shell } = await desktopPage(env, { signedIn: true });
      await page.goto("/dashboard");
      assert.equal(await heading(page), "Hello Camille");
      await env.service.control("POST", "/__control/faults", {
        method: "POST",
        pathPrefix: "/api/accounts/session-activity/",
        status: 401,
        body: { code: "not_authenticated" },
      });
      await page.keyboard.press("Tab");
      await page.waitForURL("**/auth/login?reason=session-expired");
      assert.equal(await heading(page), "Welcome back");
      assert.equal(shell.storedToken(), null);
      const names = calls.map((c) => c.command);
      assert.ok(names.includes("recording_native_sync_clear") && names.includes("audio_v3_delivery_clear"));
      const store = calls.find((c) => c.command === "plugin:session-store|session_credentials_store");
      assert.deepEqual(store.args, { apiOrigin: env.serviceOrigin, token: null });
    },
  },
  {
    name: "a 426 reply sends the interface to the upgrade page",
    async run(env) {
      const { page } = await desktopPage(env, { signedIn: true });
      await env.service.control("POST", "/__control/faults", {
        method: "GET",
        pathPrefix: "/api/accounts/me/",
        status: 426,
        body: {
          current_version: "0.5.2",
          min_supported_version: "0.6.0",
          download_page_url: "https://sarvo.example/desktop/download/",
          message: "Upgrade required.",
          request_id: "req-426",
        },
      });
      await page.goto("/dashboard");
      await page.waitForURL("**/desktop-upgrade");
      assert.equal(await heading(page), "Update required");
    },
  },
  ...[
    { cookie: null, expect: "Update required", cookieAfter: "en" },
    { cookie: "fr", expect: "Mise à jour requise", cookieAfter: "fr" },
    // An invalid runtime cookie reads as English, and the runtime writes English in its place.
    { cookie: "de", expect: "Update required", cookieAfter: "en" },
  ].map((c) => ({
    name: `/desktop-upgrade follows the runtime's cookie (${c.cookie}), not the stored choice, and writes the cookie`,
    async run(env) {
      const { page } = await desktopPage(env);
      await env.context.addInitScript((cookie) => {
        localStorage.setItem("sarvo_locale", cookie === "fr" ? "en" : "fr");
      }, c.cookie);
      // Set once before the page loads (an init script runs again in every frame the page makes,
      // and would write the cookie back over what the page wrote).
      if (c.cookie) await env.context.addCookies([{ name: "PARAGLIDE_LOCALE", value: c.cookie, url: env.site.origin }]);
      await page.goto("/desktop-upgrade");
      await page.getByTestId("desktop-upgrade").waitFor();
      assert.equal(await heading(page), c.expect);
      const cookies = await env.context.cookies();
      assert.equal(cookies.find((k) => k.name === "PARAGLIDE_LOCALE")?.value, c.cookieAfter);
      // Without the locale store no language cookie of the service is written either.
      assert.equal(cookies.find((k) => k.name === "django_language"), undefined);
    },
  })),
  {
    name: "the interface's typefaces load from the embedded assets under the page policy",
    async run(env) {
      const { page, watch } = await desktopPage(env);
      const fonts = [];
      page.on("response", (response) => {
        if (/\.woff2$/.test(new URL(response.url()).pathname)) fonts.push([new URL(response.url()).pathname, response.status()]);
      });
      await page.goto("/auth/login");
      await page.waitForURL("**/auth/login");
      const loaded = await page.evaluate(async () => {
        // The heading's own text asks for the face, as its rendering does.
        const text = document.querySelector("h1")?.textContent ?? "Sarvo";
        await document.fonts.load(`${getComputedStyle(document.body).fontSize} ${getComputedStyle(document.body).fontFamily}`, text);
        await document.fonts.load('500 16px "Roboto"', "Sign in with Google");
        await document.fonts.ready;
        return {
          body: getComputedStyle(document.body).fontFamily,
          jakarta: document.fonts.check('16px "Plus Jakarta Sans Variable"'),
          roboto: document.fonts.check('500 16px "Roboto"'),
          faces: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")),
        };
      });
      assert.match(loaded.body, /^"Plus Jakarta Sans Variable"/);
      assert.ok(loaded.faces.includes("Plus Jakarta Sans Variable"), JSON.stringify(loaded));
      assert.ok(loaded.faces.includes("Roboto"), JSON.stringify(loaded));
      assert.ok(fonts.length >= 2 && fonts.every(([url, status]) => url.startsWith("/_app/immutable/assets/") && status === 200), JSON.stringify(fonts));
      await expectNoViolations(watch);
    },
  },
  {
    name: "the version floor redirects a program below the service's minimum",
    async run(env) {
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.5.3" });
      const { page } = await desktopPage(env, { signedIn: true });
      await page.goto("/patients");
      await page.waitForURL("**/desktop-upgrade");
      await env.service.control("POST", "/__control/web/policy", { min_supported_version: "0.5.2" });
      const second = await desktopPage(env, { signedIn: true });
      await second.page.goto("/patients");
      assert.equal(await heading(second.page), "Patients");
    },
  },
  {
    name: "crash reports carry the desktop tags and leave the machine scrubbed",
    async run(env) {
      const { page } = await desktopPage(env, { signedIn: true });
      await env.service.control("POST", "/__control/faults", {
        method: "GET",
        pathPrefix: "/api/notices/",
        status: 404,
        body: { code: "notice_gone", message: "Gone." },
      });
      // The console breadcrumb exists only once the reporting library has loaded: hold the failing
      // request until then, so the report is the same however fast the library arrives.
      await page.route("**/api/notices/**", async (route) => {
        await page.waitForFunction(() => Boolean(globalThis.__SENTRY__), null, { timeout: 60_000 });
        await route.continue();
      });
      await page.goto("/dashboard?code=4%2F0Ab-secret&page=2");
      assert.equal(await heading(page), "Hello Camille");
      let report;
      for (let i = 0; i < 100 && !report; i++) {
        const state = await env.service.control("GET", "/__control/web/state");
        report = state.crash_reports.map((r) => r.payload).find((p) => p.message === "API 404 /api/notices/" || p.message?.formatted === "API 404 /api/notices/");
        if (!report) await page.waitForTimeout(100);
      }
      assert.ok(report, "the API error was reported");
      assert.equal(report.level, "warning");
      assert.equal(report.environment, "e2e");
      assert.equal(report.tags.runtime, "desktop");
      assert.equal(report.tags.desktop_version, "0.5.2");
      assert.equal(report.tags.code, "notice_gone");
      assert.equal(report.extra.path, "/api/notices/");
      assert.equal(report.extra.code, "[scrubbed]");
      // No query value of the page's address is sent at all.
      assert.equal(report.request.url, `${env.site.origin}/dashboard`);
      const logged = (report.breadcrumbs ?? []).find((b) => b.category === "console" && String(b.message).startsWith("[api] error response"));
      assert.ok(logged, JSON.stringify(report.breadcrumbs));
      assert.equal(logged.data.arguments[1].code, "[scrubbed]");
      assert.equal(logged.data.arguments[1].path, "/api/notices/");
      const text = JSON.stringify(report);
      assert.ok(!text.includes("4/0Ab-secret") && !text.includes("4%2F0Ab-secret"), text);
      assert.ok(!text.includes(env.shell?.storedToken?.() ?? "no-token-in-report"));
    },
  },
  {
    name: "an unknown address renders the root error page with status 404",
    async run(env) {
      const { page } = await desktopPage(env);
      await page.goto("/no/such/page");
      await page.getByTestId("error-page").waitFor();
      assert.equal(await page.getByTestId("error-page").getAttribute("data-status"), "404");
      assert.equal(await heading(page), "Page not found");
      assert.equal(await page.title(), "Page not found — Sarvo");
    },
  },
  {
    name: "both pages are byte-identical and their policy lists every script hash and the three inline ones",
    async run({ context, site }) {
      const request = context.request;
      const index = await request.get(`${site.origin}/index.html`);
      const fallback = await request.get(`${site.origin}/200.html`);
      assert.deepEqual(await index.body(), await fallback.body());
      const scripts = index.headers()["content-security-policy"].split("; ").find((d) => d.startsWith("script-src "));
      const hashes = scripts.split(" ").filter((s) => s.startsWith("'sha256-"));
      const dir = path.join(path.dirname(new URL(import.meta.url).pathname), "../../.build-e2e");
      const jsFiles = [];
      const walk = (d) => {
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
          const p = path.join(d, e.name);
          if (e.isDirectory()) walk(p);
          else if (p.endsWith(".js")) jsFiles.push(p);
        }
      };
      walk(dir);
      assert.equal(hashes.length, jsFiles.length + 3);
      const login = await request.get(`${site.origin}/auth/login/`);
      assert.equal(login.headers()["content-type"], "text/html");
      assert.deepEqual(await login.body(), await index.body());
    },
  },
];
