// Keyboard-alone journeys: the sign-in page, the session page with a capture started, stopped and
// cancelled, and the patient list. Every control is reached with Tab in document order with a
// focus ring of at least 3:1 (read from pixels, focused against blurred), Escape closes what is
// open, the focus comes back to the control that opened it (or that replaced it), and menus move
// with the arrow keys.
import assert from "node:assert/strict";
import { baseCommands, installFakeShell, serviceApi, watchPage } from "./harness.mjs";
import { describeFocused, focusRing, walkTabStops } from "./focus.mjs";
import { captureCommands } from "./native-fakes.mjs";

const EMAIL = "practitioner@sarvo.test";

async function check(name, body, problems) {
  try {
    await body();
  } catch (error) {
    problems.push(`${name}: ${String(error?.message ?? error).split("\n")[0]}`);
  }
}

const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent?.trim() || "");

/** Escape closes what `role` names, and the focus is back on the control found by `back`. */
async function escapeReturns(page, role, back) {
  const open = page.getByRole(role).last();
  await open.waitFor({ timeout: 5_000 });
  await page.keyboard.press("Escape");
  await open.waitFor({ state: "hidden", timeout: 5_000 });
  assert.ok(await back.evaluate((el) => el === document.activeElement), `the focus is on ${await describeFocused(page)}, not on the control that opened it`);
}

/**
 * Opens a menu from its focused trigger with Enter; arrows move through its items; Escape closes
 * it. The focused item's ring is measured on the way (a check of its own, see `problems`).
 */
async function menuByKeyboard(page, trigger, problems) {
  await trigger.focus();
  await page.keyboard.press("Enter");
  const menu = page.getByRole("menu").last();
  await menu.waitFor({ timeout: 5_000 });
  const items = await menu.getByRole("menuitem").count();
  assert.ok(items >= 2, `the menu has ${items} items`);
  await check(
    "the focused menu item shows a ring of 3:1",
    async () => {
      const ring = await focusRing(page, 3);
      assert.ok(ring.pixels >= 0.9 * ring.perimeter, `${await describeFocused(page)}: ${ring.pixels} pixels at 3:1 or more of ${ring.perimeter}; best ${ring.best}:1`);
    },
    problems,
  );
  const seen = [];
  for (let i = 0; i < items + 1; i++) {
    seen.push(await page.evaluate(() => (document.activeElement?.getAttribute("role") === "menuitem" ? document.activeElement.textContent.trim() : null)));
    await page.keyboard.press("ArrowDown");
  }
  assert.ok(seen.every((s) => s !== null), `ArrowDown left the menu's items: ${JSON.stringify(seen)}`);
  assert.equal(new Set(seen.slice(0, items)).size, items, `ArrowDown did not visit every item: ${JSON.stringify(seen)}`);
  assert.equal(seen[items], seen[0], "ArrowDown does not wrap round to the first item");
  // The focus is on the second item now: up to the first, and up again round to the last.
  const focusedItem = () => page.evaluate(() => document.activeElement?.textContent.trim());
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedItem(), seen[0], "ArrowUp does not go back to the item before");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedItem(), seen[items - 1], "ArrowUp does not wrap round to the last item");
  await escapeReturns(page, "menu", trigger);
}

function fail(problems) {
  if (problems.length > 0) assert.fail(`${problems.length} keyboard faults:\n      ${problems.join("\n      ")}`);
}

async function signedInPage({ context, service }, commands = {}) {
  const minted = await service.control("POST", "/__control/web/sessions", { email: EMAIL });
  const shell = baseCommands(commands);
  shell.setStoredToken(minted.token);
  await installFakeShell(context, shell.commands);
  const page = await context.newPage();
  const watch = await watchPage(page);
  return { page, watch, token: minted.token };
}

/** Tabs to the control named `name` (a button), at most `max` presses; asserts it was reached. */
async function tabTo(page, name, max = 120) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    if ((await focusedName(page)).replace(/\s+/g, " ").includes(name)) return;
  }
  assert.fail(`Tab never reached "${name}"`);
}

export const tests = [
  {
    name: "keyboard: the sign-in page is walked with Tab in order, each stop with a 3:1 ring, and signs in with Enter",
    async run({ context }) {
      await installFakeShell(context, baseCommands().commands);
      const page = await context.newPage();
      const watch = await watchPage(page);
      await page.goto("/auth/login");
      await page.locator("input[type=email]").waitFor();
      // The Google button comes after the form, once the provider settings are read: a walk that
      // starts before it is drawn goes past the place it takes.
      await page.getByTestId("google-sign-in").waitFor();
      const problems = [];
      const stops = await walkTabStops(page, problems);
      assert.ok(stops.length >= 4, `only ${stops.length} stops: ${stops.map((s) => s.what).join("; ")}`);
      // From the keyboard alone: type into the first field, Tab to the password, Enter.
      await page.locator("input[type=email]").focus();
      await page.keyboard.type(EMAIL);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "password", "Tab from the e-mail goes to the password");
      await page.keyboard.type("sarvo-dev-password");
      await page.keyboard.press("Enter");
      await page.waitForURL("**/dashboard");
      fail(problems);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "keyboard: the session page with a capture started, stopped and cancelled keeps the focus on the control that replaced the one pressed",
    async run(env) {
      const { page, watch, token } = await signedInPage(env, captureCommands());
      const patient = await serviceApi(env.service, token, "POST", "/api/patients/", { first_name: "Léa", last_name: "Roux" });
      const session = await serviceApi(env.service, token, "POST", "/api/v3/sessions/", { patient_uuid: patient.body.uuid });
      await page.goto(`/sessions-v3/${session.body.uuid}`);
      const panel = page.getByTestId("capture-panel");
      await panel.getByRole("button", { name: "Start" }).waitFor();
      await page.locator("[data-testid=capture-start]:not([disabled])").waitFor();
      const problems = [];
      await walkTabStops(page, problems);

      await check(
        "the session actions menu moves with the arrows, Escape closes it and the focus returns",
        () => menuByKeyboard(page, page.getByRole("button", { name: "Session actions" }), problems),
        problems,
      );
      await check(
        "Start, then Stop: the focus moves to the control that replaced the one pressed",
        async () => {
          await page.getByTestId("capture-start").focus();
          await page.keyboard.press("Enter");
          await panel.getByTestId("capture-live").waitFor();
          await page.locator("[data-testid=capture-stop]:focus").waitFor({ timeout: 5_000 });
          await page.keyboard.press("Enter");
          await page.locator("[data-testid=capture-start]:focus").waitFor({ timeout: 10_000 });
        },
        problems,
      );
      await page.locator("[data-testid=capture-start]:not([disabled])").waitFor();
      await check(
        "the cancel question: the focus is in it, Escape keeps capturing and the focus is back on Cancel",
        async () => {
          await page.getByTestId("capture-start").focus();
          await page.keyboard.press("Enter");
          await panel.getByTestId("capture-live").waitFor();
          const cancel = panel.getByRole("button", { name: "Cancel", exact: true });
          await cancel.focus();
          await page.keyboard.press("Enter");
          const question = page.getByRole("alertdialog").or(page.getByRole("dialog")).last();
          await question.waitFor();
          assert.ok(await question.evaluate((el) => el.contains(document.activeElement)), `the focus stays on ${await describeFocused(page)}, outside the question`);
          await escapeReturns(page, "alertdialog", cancel);
        },
        problems,
      );
      await check(
        "the cancel question confirmed: the capture ends and the focus is on Start",
        async () => {
          if (!(await panel.getByTestId("capture-live").isVisible())) {
            await page.getByTestId("capture-start").focus();
            await page.keyboard.press("Enter");
            await panel.getByTestId("capture-live").waitFor();
          }
          const question = page.getByRole("alertdialog").or(page.getByRole("dialog")).last();
          if (!(await question.isVisible())) await panel.getByRole("button", { name: "Cancel", exact: true }).click();
          await question.getByRole("button", { name: "Cancel anyway" }).focus();
          await page.keyboard.press("Enter");
          await page.locator("[data-testid=capture-start]:focus").waitFor({ timeout: 10_000 });
        },
        problems,
      );
      fail(problems);
      assert.deepEqual(await watch.violations(), []);
    },
  },
  {
    name: "keyboard: the patient list is walked with Tab, its dialog and the account menu close with Escape back to their control",
    async run(env) {
      await env.service.control("DELETE", "/__control/workspace");
      await env.service.control("POST", "/__control/workspace/seed", { email: EMAIL, patients: 4, sessions_per_patient: 0 });
      const { page, watch } = await signedInPage(env);
      await page.goto("/patients");
      await page.getByRole("textbox", { name: "Search for a Patient" }).waitFor();
      await page.getByRole("link", { name: /Bernard/ }).first().waitFor();
      const problems = [];
      await walkTabStops(page, problems);
      await check(
        "the new patient dialog takes the focus, Escape closes it and the focus is back on Add",
        async () => {
          const add = page.getByRole("button", { name: "Add", exact: true });
          await add.focus();
          await page.keyboard.press("Enter");
          const dialog = page.getByRole("dialog").last();
          await dialog.waitFor();
          assert.ok(await dialog.evaluate((el) => el.contains(document.activeElement)), `the focus is on ${await describeFocused(page)}, outside the dialog`);
          await escapeReturns(page, "dialog", add);
        },
        problems,
      );
      await check(
        "the account menu moves with the arrows, Escape closes it and the focus returns",
        () => menuByKeyboard(page, page.getByRole("button", { name: /^Account menu/ }), problems),
        problems,
      );
      fail(problems);
      assert.deepEqual(await watch.violations(), []);
    },
  },
];
