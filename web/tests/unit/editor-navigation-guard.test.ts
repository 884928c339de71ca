// The guard against leaving unsaved work: a native dialog in the shell (one at a time, the
// confirmed target passes once), the browser's confirmation box elsewhere (one answer per moment).
import type { BeforeNavigate } from "@sveltejs/kit";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakes } from "./fake-shell";

const navigate = vi.fn(async (_path: string) => {});
vi.mock("$lib/navigation", () => ({ navigate: (path: string) => navigate(path) }));

const { allowNavigationOnce, confirmLeavingUnsavedWork, guardNavigation, registerLeaveQuestionProvider, registerUnsavedWork, resetNavigationGuard } =
  await import("$lib/editor/navigation-guard");

const QUESTION = { title: "Unsaved changes", message: "Some changes are not saved yet. Do you really want to leave this page?", confirmLabel: "Leave page", cancelLabel: "Keep editing" };

function navigation(path: string, options: { routed?: boolean; willUnload?: boolean } = {}) {
  const cancel = vi.fn();
  const value = {
    from: null,
    to: { url: new URL(path, window.location.origin), route: { id: options.routed === false ? null : "/patients/[uuid]" }, params: {} },
    type: "link",
    willUnload: options.willUnload ?? false,
    delta: undefined,
    complete: Promise.resolve(),
    cancel,
  } as unknown as BeforeNavigate;
  return { value, cancel };
}

beforeEach(() => {
  resetNavigationGuard();
  navigate.mockClear();
});
afterEach(() => vi.unstubAllGlobals());

describe("navigation guard in a browser", () => {
  it.each([
    [true, false],
    [false, true],
  ])("confirm answering %s cancels: %s; every guard of the moment shares the one answer", async (answer, cancelled) => {
    installFakes({ desktop: false });
    const confirm = vi.fn(() => answer);
    vi.stubGlobal("confirm", confirm);
    const first = navigation("/patients");
    const second = navigation("/patients");
    guardNavigation(first.value, QUESTION);
    guardNavigation(second.value, QUESTION);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm).toHaveBeenCalledWith(QUESTION.message);
    expect(first.cancel.mock.calls.length > 0).toBe(cancelled);
    expect(second.cancel.mock.calls.length > 0).toBe(cancelled);
    await flush();
    guardNavigation(navigation("/patients").value, QUESTION);
    expect(confirm).toHaveBeenCalledTimes(2);
  });

  it("leaves a navigation that unloads the page to the leave prompt", () => {
    installFakes({ desktop: false });
    const confirm = vi.fn(() => true);
    vi.stubGlobal("confirm", confirm);
    const nav = navigation("/x", { willUnload: true });
    guardNavigation(nav.value, QUESTION);
    expect(confirm).not.toHaveBeenCalled();
    expect(nav.cancel).not.toHaveBeenCalled();
  });
});

describe("navigation guard in the shell", () => {
  function shellWithDialog(pressed: () => Promise<string> | string) {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:dialog|message", () => pressed());
    return env;
  }

  it("asks once with the native dialog, then visits the target again, which passes once", async () => {
    let answer!: (label: string) => void;
    const env = shellWithDialog(() => new Promise<string>((resolve) => (answer = resolve)));
    const first = navigation("/sessions");
    const second = navigation("/sessions");
    guardNavigation(first.value, QUESTION);
    guardNavigation(second.value, QUESTION);
    expect(first.cancel).toHaveBeenCalled();
    expect(second.cancel).toHaveBeenCalled();
    await flush();
    expect(env.calls.filter((c) => c.command === "plugin:dialog|message")).toHaveLength(1);
    expect(env.calls[0].args).toEqual({
      message: QUESTION.message,
      title: QUESTION.title,
      kind: "warning",
      buttons: { OkCancelCustom: ["Leave page", "Keep editing"] },
    });
    answer("Leave page");
    await flush();
    expect(navigate).toHaveBeenCalledWith(new URL("/sessions", window.location.origin).href);

    // The repeated navigation passes every guard of its moment, and only that one.
    const again = [navigation("/sessions"), navigation("/sessions")];
    for (const nav of again) guardNavigation(nav.value, QUESTION);
    expect(again.every((nav) => nav.cancel.mock.calls.length === 0)).toBe(true);
    await flush();
    const later = navigation("/sessions");
    guardNavigation(later.value, QUESTION);
    expect(later.cancel).toHaveBeenCalled();
  });

  it("keeps the page when the user keeps editing, and replaces the page for a target outside the routes", async () => {
    shellWithDialog(() => "Keep editing");
    guardNavigation(navigation("/a").value, QUESTION);
    await flush();
    expect(navigate).not.toHaveBeenCalled();

    shellWithDialog(() => "Leave page");
    const replace = vi.fn();
    vi.stubGlobal("location", { ...window.location, replace, origin: window.location.origin, href: window.location.href });
    guardNavigation(navigation("/outside", { routed: false }).value, QUESTION);
    await flush();
    expect(replace).toHaveBeenCalledWith(expect.stringMatching(/\/outside$/));
    expect(navigate).not.toHaveBeenCalled();
  });

  it("asks the question of the first provider that has one, and logs a failing dialog", async () => {
    const env = shellWithDialog(() => {
      throw new Error("no dialog");
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const remove = registerLeaveQuestionProvider(() => null);
    const removeDictation = registerLeaveQuestionProvider(() => ({ ...QUESTION, title: "Dictation in progress" }));
    guardNavigation(navigation("/a").value, QUESTION);
    await flush();
    await flush();
    expect((env.calls[0].args as { title: string }).title).toBe("Dictation in progress");
    expect(error).toHaveBeenCalledWith("Unsaved navigation confirmation failed:", expect.anything());
    remove();
    removeDictation();
    // The failed dialog is closed again: the next navigation asks anew.
    guardNavigation(navigation("/b").value, QUESTION);
    await flush();
    expect(env.calls.filter((c) => c.command === "plugin:dialog|message")).toHaveLength(2);
  });
});

describe("leaving unsaved work without a navigation", () => {
  /** A field whose flush stores it (or not) and a form that only the user saves. */
  function work(options: { flushes?: boolean; savedByFlush: boolean }) {
    let unsaved = true;
    const flush = vi.fn(async () => {
      if (options.savedByFlush) unsaved = false;
      return !unsaved;
    });
    const remove = registerUnsavedWork({
      unsaved: () => unsaved,
      flush: options.flushes === false ? undefined : flush,
      question: () => QUESTION,
    });
    return { flush, remove };
  }

  it("stores every field first and asks nothing when all of them are stored", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:dialog|message", () => "Keep editing");
    const one = work({ savedByFlush: true });
    const two = work({ savedByFlush: true });
    expect(await confirmLeavingUnsavedWork()).toBe(true);
    expect(one.flush).toHaveBeenCalledTimes(1);
    expect(two.flush).toHaveBeenCalledTimes(1);
    expect(env.calls.filter((c) => c.command === "plugin:dialog|message")).toHaveLength(0);
    one.remove();
    two.remove();
  });

  it.each([
    ["a field that cannot be stored", { savedByFlush: false }],
    ["a form only the user saves", { flushes: false, savedByFlush: false }],
  ])("%s asks the leave question; its answer decides", async (_, options) => {
    const env = installFakes({ desktop: true });
    const answers = ["Keep editing", "Leave page"];
    env.commands.set("plugin:dialog|message", () => answers.shift());
    const pending = work(options);
    expect(await confirmLeavingUnsavedWork()).toBe(false);
    expect(await confirmLeavingUnsavedWork()).toBe(true);
    const asked = env.calls.filter((c) => c.command === "plugin:dialog|message");
    expect(asked).toHaveLength(2);
    expect(asked[0].args).toEqual({ message: QUESTION.message, title: QUESTION.title, kind: "warning", buttons: { OkCancelCustom: ["Leave page", "Keep editing"] } });
    pending.remove();
  });

  it("in a browser asks with the confirmation box, and the confirmed way out then passes the guards once", async () => {
    installFakes({ desktop: false });
    const confirm = vi.fn(() => true);
    vi.stubGlobal("confirm", confirm);
    const pending = work({ savedByFlush: false });
    expect(await confirmLeavingUnsavedWork()).toBe(true);
    expect(confirm).toHaveBeenCalledTimes(1);
    const withdraw = allowNavigationOnce("/auth/login");
    const first = navigation("/auth/login");
    guardNavigation(first.value, QUESTION);
    guardNavigation(navigation("/auth/login").value, QUESTION);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(first.cancel).not.toHaveBeenCalled();
    await flush();
    withdraw();
    // Only once: a later navigation there asks again.
    guardNavigation(navigation("/auth/login").value, QUESTION);
    expect(confirm).toHaveBeenCalledTimes(2);
    pending.remove();
  });
});
