import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setSessionCaptureSource, type SessionCapturePhase } from "$lib/capture/activity";
import type { DictationCloseProvider, OlderPathCloseProvider, OlderPathPhase } from "$lib/close-guards/providers";
import { installFakes, json, type FakeEnvironment } from "./fake-shell";

vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));
vi.mock("svelte-sonner", () => ({ toast: { error: vi.fn() } }));

const guards = await import("$lib/close-guards/guards");
const providers = await import("$lib/close-guards/providers");
const { AutoSaveField, AUTOSAVE_DEBOUNCE_MS } = await import("$lib/editor/auto-save-field");
const { AutoSaveStatus } = await import("$lib/editor/auto-save-status.svelte");
const { registerUnsavedWork } = await import("$lib/editor/navigation-guard");

const CAPTURE_DIALOG = {
  message:
    "A capture is in progress. Quitting Sarvo will stop the local capture and attempt to notify the server. Do you want to quit the app?",
  title: "Capture in progress",
  kind: "warning",
  buttons: { OkCancelCustom: ["Quit", "Keep capturing"] },
};

interface Window_ {
  env: FakeEnvironment;
  answers: string[];
  /** Sends the window's close request to every listener, as the shell does. */
  close(): Promise<void>;
  dialogs(): unknown[];
  destroyed(): number;
}

function fakeWindow(): Window_ {
  const env = installFakes({ desktop: true });
  env.service = () => json(200, {});
  const answers: string[] = [];
  const listeners: number[] = [];
  env.commands.set("plugin:event|listen", (args) => {
    listeners.push(Number(String((args as { handler: string }).handler).split(":")[1]));
    return listeners.length;
  });
  env.commands.set("plugin:event|unlisten", () => null);
  env.commands.set("plugin:dialog|message", () => answers.shift() ?? "Keep capturing");
  env.commands.set("plugin:window|destroy", () => null);
  return {
    env,
    answers,
    async close() {
      for (const id of listeners) env.requestClose(id);
      await vi.advanceTimersByTimeAsync(0);
    },
    dialogs: () => env.calls.filter((c) => c.command === "plugin:dialog|message").map((c) => c.args),
    destroyed: () => env.calls.filter((c) => c.command === "plugin:window|destroy").length,
  };
}

let phase: SessionCapturePhase = "idle";
let undo: Array<() => void> = [];

beforeEach(() => {
  vi.useFakeTimers();
  phase = "idle";
  undo = [setSessionCaptureSource(() => ({ phase, sessionUuid: "5c5d7f3e-0000-4000-8000-000000000001" }))];
});

afterEach(() => {
  for (const u of undo) u();
  vi.useRealTimers();
});

/** The application layout's guards, released after the test. */
function mountApp() {
  const app = guards.mountApplicationCloseGuards();
  undo.push(() => app.dispose());
  return app;
}

async function mountDictation(provider: DictationCloseProvider) {
  const remove = await guards.mountDictationCloseGuard(provider);
  undo.push(remove);
  return remove;
}

function olderPath(initial: OlderPathPhase, overrides: Partial<OlderPathCloseProvider> = {}) {
  const state = { phase: initial, calls: [] as string[] };
  const provider: OlderPathCloseProvider = {
    phase: () => state.phase,
    stop: async () => {
      state.calls.push("stop");
      return { ok: true };
    },
    cancel: async () => {
      state.calls.push("cancel");
      return { ok: true };
    },
    recordingUuid: () => "0b6c1a2e-1111-4222-8333-444455556666",
    clientInstanceId: () => "client-1",
    ...overrides,
  };
  undo.push(providers.registerOlderPathCloseProvider(provider));
  return state;
}

describe("which guard holds a close request", () => {
  const rows: Array<{ session: SessionCapturePhase; older: OlderPathPhase | null; dictation: boolean; held: boolean }> = [
    { session: "idle", older: null, dictation: false, held: false },
    { session: "idle", older: "idle", dictation: false, held: false },
    { session: "starting", older: null, dictation: false, held: true },
    { session: "recording", older: null, dictation: false, held: true },
    { session: "stopping", older: null, dictation: false, held: true },
    { session: "cancelling", older: null, dictation: false, held: true },
    { session: "idle", older: "starting", dictation: false, held: true },
    { session: "idle", older: "canceling", dictation: false, held: true },
    { session: "idle", older: "stopping", dictation: false, held: true },
    { session: "idle", older: null, dictation: true, held: true },
  ];
  for (const row of rows) {
    it(`session ${row.session}, older path ${row.older ?? "absent"}, dictation ${row.dictation}: ${row.held ? "held" : "closes at once"}`, async () => {
      const win = fakeWindow();
      phase = row.session;
      if (row.older) olderPath(row.older);
      const app = mountApp();
      const removeDictation = await mountDictation({
        active: () => row.dictation,
        cancel: async () => undefined,
        flushNotes: async () => undefined,
        setNativeActive: async () => undefined,
      });
      await vi.advanceTimersByTimeAsync(0);
      await win.close();
      expect(win.destroyed()).toBe(row.held ? 0 : 1);
      expect(win.dialogs()).toHaveLength(row.held ? 1 : 0);
      expect(app.unloadHeld()).toBe(row.held);
      app.dispose();
      removeDictation();
    });
  }
});

describe("session capture guard", () => {
  it("'Keep capturing' leaves the window open and the capture running", async () => {
    const win = fakeWindow();
    phase = "recording";
    const stop = vi.fn(async () => undefined);
    undo.push(providers.registerSessionCaptureCloseControl({ stop }));
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Keep capturing");
    await win.close();
    expect(win.dialogs()).toEqual([CAPTURE_DIALOG]);
    expect(stop).not.toHaveBeenCalled();
    expect(win.destroyed()).toBe(0);
  });

  it("'Quit' stops the capture and closes once the stop has ended", async () => {
    const win = fakeWindow();
    phase = "recording";
    let finish!: () => void;
    const stop = vi.fn(() => {
      phase = "stopping";
      return new Promise<void>((resolve) => (finish = resolve));
    });
    undo.push(providers.registerSessionCaptureCloseControl({ stop }));
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Quit");
    await win.close();
    expect(stop).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(win.destroyed()).toBe(0);
    phase = "idle";
    finish();
    await vi.advanceTimersByTimeAsync(200);
    expect(win.destroyed()).toBe(1);
  });

  it("a stop that does not end lets the window go at 15 s", async () => {
    const win = fakeWindow();
    phase = "recording";
    undo.push(providers.registerSessionCaptureCloseControl({ stop: () => new Promise(() => undefined) }));
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Quit");
    await win.close();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(win.destroyed()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(win.destroyed()).toBe(1);
  });

  it("a close during 'stopping' waits for that stop instead of cutting it short", async () => {
    const win = fakeWindow();
    phase = "stopping";
    const stop = vi.fn(async () => undefined);
    undo.push(providers.registerSessionCaptureCloseControl({ stop }));
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Quit");
    await win.close();
    await vi.advanceTimersByTimeAsync(3_000);
    // The capture's stop joins its own stop under way; the window waits for the phase to end.
    expect(win.destroyed()).toBe(0);
    phase = "idle";
    await vi.advanceTimersByTimeAsync(100);
    expect(win.destroyed()).toBe(1);
  });

  it("a failed destroy clears the mark, so a new close request asks again", async () => {
    const win = fakeWindow();
    phase = "recording";
    undo.push(providers.registerSessionCaptureCloseControl({ stop: async () => void (phase = "idle") }));
    let failures = 1;
    win.env.commands.set("plugin:window|destroy", () => {
      if (failures-- > 0) throw new Error("gone wrong");
      return null;
    });
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Quit");
    await win.close();
    await vi.advanceTimersByTimeAsync(200);
    expect(win.destroyed()).toBe(1);
    phase = "recording";
    win.answers.push("Quit");
    await win.close();
    await vi.advanceTimersByTimeAsync(200);
    expect(win.dialogs()).toHaveLength(2);
    expect(win.destroyed()).toBe(2);
  });
});

describe("older recording path guard", () => {
  it("'Quit' while starting cancels, waits at most 4 s, sends the cancel notice and closes", async () => {
    const win = fakeWindow();
    const older = olderPath("starting", {
      cancel: () => {
        older.calls.push("cancel");
        return new Promise(() => undefined);
      },
    });
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Quit");
    await win.close();
    expect(older.calls).toEqual(["cancel"]);
    await vi.advanceTimersByTimeAsync(3_999);
    expect(win.destroyed()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(win.destroyed()).toBe(1);
    const notice = win.env.requests.find((r) => r.url.includes("/cancel/"));
    expect(notice).toMatchObject({
      url: "http://127.0.0.1:9000/api/recordings/0b6c1a2e-1111-4222-8333-444455556666/cancel/",
      method: "POST",
      credentials: "omit",
      body: JSON.stringify({ client_instance_id: "client-1" }),
    });
    expect(notice!.headers).toMatchObject({ accept: "application/json", "content-type": "application/json", "x-desktop-version": expect.any(String) });
    expect(win.env.requests.indexOf(notice!)).toBeGreaterThanOrEqual(0);
  });

  it("'Quit' while recording stops; an ended recording sends no notice", async () => {
    const win = fakeWindow();
    const older = olderPath("recording");
    older.calls.length = 0;
    const provider = providers.olderPathCloseProvider()!;
    provider.stop = async () => {
      older.calls.push("stop");
      older.phase = "idle";
      return { ok: true };
    };
    mountApp();
    await vi.advanceTimersByTimeAsync(0);
    win.answers.push("Quit");
    await win.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(older.calls).toEqual(["stop"]);
    expect(win.destroyed()).toBe(1);
    expect(win.env.requests.filter((r) => r.url.includes("/cancel/"))).toEqual([]);
  });
});

describe("dictation guard", () => {
  it("'Leave and discard' cancels, flushes the notes (at most 10 s), clears the native flag and closes; a second request is held without a question", async () => {
    const win = fakeWindow();
    const steps: string[] = [];
    const remove = await mountDictation({
      active: () => true,
      cancel: async () => void steps.push("cancel"),
      flushNotes: () => {
        steps.push("flush");
        return new Promise(() => undefined);
      },
      setNativeActive: async (active: boolean) => void steps.push(`native ${active}`),
    });
    win.answers.push("Leave and discard");
    await win.close();
    await win.close();
    expect(win.dialogs()).toEqual([
      {
        message:
          "A dictation is in progress. If you leave this page, its result will not be added to your notes. Passages already added remain subject to the notes save status.",
        title: "Leave dictation?",
        kind: "warning",
        buttons: { OkCancelCustom: ["Leave and discard", "Stay"] },
      },
    ]);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(steps).toEqual(["cancel", "flush"]);
    expect(win.destroyed()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(steps).toEqual(["cancel", "flush", "native false"]);
    expect(win.destroyed()).toBe(1);
    remove();
  });

  it("'Stay' keeps the dictation; the next request asks again", async () => {
    const win = fakeWindow();
    const cancel = vi.fn(async () => undefined);
    await mountDictation({ active: () => true, cancel, flushNotes: async () => undefined, setNativeActive: async () => undefined });
    win.answers.push("Stay", "Stay");
    await win.close();
    await win.close();
    expect(win.dialogs()).toHaveLength(2);
    expect(cancel).not.toHaveBeenCalled();
    expect(win.destroyed()).toBe(0);
  });
});

describe("leaving the page", () => {
  it("asks before unloading during a capture, and a final page hide sends the older path's notice and cancels a dictation", async () => {
    const env = installFakes({ desktop: false });
    env.service = () => json(200, {});
    document.cookie = "csrftoken=csrf-1; path=/";
    olderPath("canceling");
    const cancel = vi.fn(async () => undefined);
    const removeDictation = await mountDictation({ active: () => true, cancel, flushNotes: async () => undefined, setNativeActive: async () => undefined });
    const app = mountApp();
    const unload = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(unload);
    expect(unload.defaultPrevented).toBe(true);

    const cached = Object.assign(new Event("pagehide"), { persisted: true });
    window.dispatchEvent(cached);
    expect(cancel).not.toHaveBeenCalled();
    const gone = Object.assign(new Event("pagehide"), { persisted: false });
    window.dispatchEvent(gone);
    expect(cancel).toHaveBeenCalledOnce();
    const notices = env.requests.filter((r) => r.url.endsWith("/api/recordings/0b6c1a2e-1111-4222-8333-444455556666/cancel/"));
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatchObject({ credentials: "include", headers: { "x-csrftoken": "csrf-1" } });
    app.dispose();
    removeDictation();
  });

  it("lets the page go with nothing running", () => {
    installFakes({ desktop: false });
    const app = mountApp();
    const unload = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(unload);
    expect(unload.defaultPrevented).toBe(false);
    app.dispose();
  });
});

describe("text fields guard", () => {
  const UNSAVED_DIALOG = {
    message: "Some changes are not saved yet. Do you really want to leave this page?",
    title: "Unsaved changes",
    kind: "warning",
    buttons: { OkCancelCustom: ["Leave page", "Keep editing"] },
  };

  /** A notes field as the page's component makes it, its saves answered by the test. */
  function notesField() {
    const saves: Array<{ text: string; settle: (ok: boolean) => void }> = [];
    const field = new AutoSaveField({
      initialContent: "Start",
      saveFunction: (text) => new Promise((resolve) => saves.push({ text, settle: (ok) => resolve(ok ? {} : { error: { code: "server_error" } }) })),
      readonly: () => false,
      status: new AutoSaveStatus({ savedFlashMs: 2_000 }),
    });
    undo.push(
      registerUnsavedWork({
        unsaved: () => field.unstored,
        flush: () => field.storeBeforeLeaving(),
        question: () => ({ title: "Unsaved changes", message: "", confirmLabel: "Leave page", cancelLabel: "Keep editing" }),
      }),
    );
    return { field, saves, texts: () => saves.map((s) => s.text) };
  }

  it("text typed inside the pause is stored before the window goes, without a question", async () => {
    const win = fakeWindow();
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. Typed and closed at once.");
    await win.close();
    expect(notes.texts()).toEqual(["Start. Typed and closed at once."]);
    expect(win.destroyed()).toBe(0);
    notes.saves[0].settle(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(win.destroyed()).toBe(1);
    expect(win.dialogs()).toEqual([]);
  });

  it("a save in flight is waited for, then what was typed during it is stored", async () => {
    const win = fakeWindow();
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. One");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    notes.field.edit("Start. One two");
    await win.close();
    expect(notes.texts()).toEqual(["Start. One"]);
    notes.saves[0].settle(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(notes.texts()).toEqual(["Start. One", "Start. One two"]);
    expect(win.destroyed()).toBe(0);
    notes.saves[1].settle(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(win.destroyed()).toBe(1);
    expect(win.dialogs()).toEqual([]);
  });

  it("a field showing 'Not saved' is saved again; it closes when that save succeeds", async () => {
    const win = fakeWindow();
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. Refused once");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    notes.saves[0].settle(false);
    await vi.advanceTimersByTimeAsync(0);
    await win.close();
    expect(notes.texts()).toEqual(["Start. Refused once", "Start. Refused once"]);
    notes.saves[1].settle(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(win.destroyed()).toBe(1);
    expect(win.dialogs()).toEqual([]);
  });

  it.each([
    ["a refused save", "Keep editing", 0, (settle: (ok: boolean) => void) => settle(false)],
    ["a refused save", "Leave page", 1, (settle: (ok: boolean) => void) => settle(false)],
    ["a save that does not end in 10 s", "Keep editing", 0, () => vi.advanceTimersByTimeAsync(10_000)],
    ["a save that does not end in 10 s", "Leave page", 1, () => vi.advanceTimersByTimeAsync(10_000)],
  ] as const)("%s asks 'Unsaved changes'; after '%s' the window is destroyed %i time(s)", async (_case, answer, destroyed, fail) => {
    const win = fakeWindow();
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. Not stored");
    win.answers.push(answer);
    await win.close();
    await fail(notes.saves[0].settle);
    await vi.advanceTimersByTimeAsync(0);
    expect(win.dialogs()).toEqual([UNSAVED_DIALOG]);
    expect(win.destroyed()).toBe(destroyed);
    // The text stays in the field: nothing of it was given up.
    expect(notes.field.current).toBe("Start. Not stored");
  });

  it("during a capture the capture's question comes first; after 'Quit' the text is stored before the window goes", async () => {
    const win = fakeWindow();
    phase = "recording";
    undo.push(providers.registerSessionCaptureCloseControl({ stop: async () => void (phase = "idle") }));
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. Typed during the capture");
    win.answers.push("Quit");
    await win.close();
    expect(win.dialogs()).toEqual([CAPTURE_DIALOG]);
    expect(notes.texts()).toEqual(["Start. Typed during the capture"]);
    await vi.advanceTimersByTimeAsync(500);
    expect(win.destroyed()).toBe(0);
    notes.saves[0].settle(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(win.destroyed()).toBe(1);
    expect(win.dialogs()).toEqual([CAPTURE_DIALOG]);
  });

  it("'Keep capturing' leaves the window open; the typed text is stored all the same", async () => {
    const win = fakeWindow();
    phase = "recording";
    undo.push(providers.registerSessionCaptureCloseControl({ stop: async () => void (phase = "idle") }));
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. Typed during the capture");
    win.answers.push("Keep capturing");
    await win.close();
    notes.saves[0].settle(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(win.destroyed()).toBe(0);
    expect(notes.field.saved).toBe("Start. Typed during the capture");
  });

  it("a removed field's last save is waited for", async () => {
    const win = fakeWindow();
    mountApp();
    const notes = notesField();
    await vi.advanceTimersByTimeAsync(0);
    notes.field.edit("Start. Then the page moved on");
    notes.field.destroy();
    await win.close();
    expect(win.destroyed()).toBe(0);
    notes.saves[0].settle(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(win.destroyed()).toBe(1);
  });
});
