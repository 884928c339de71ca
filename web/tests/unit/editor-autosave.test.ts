// The saving rules of an auto-saving field, driven through a real headless editor: every edit
// reports the document as Markdown, exactly as the field's component wires it.
import { Editor } from "@tiptap/core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const toastError = vi.fn();
vi.mock("svelte-sonner", () => ({ toast: { error: (...args: unknown[]) => toastError(...args) } }));

const { AutoSaveField, AUTOSAVE_DEBOUNCE_MS } = await import("$lib/editor/auto-save-field");
const { AutoSaveStatus, AUTOSAVE_TOAST_ID } = await import("$lib/editor/auto-save-status.svelte");
const { ExportSaveScope } = await import("$lib/editor/export-save-scope");
const { editorExtensions, isEdit } = await import("$lib/editor/extensions");

interface Call {
  text: string;
  settle: (outcome: "ok" | "refused" | "offline") => void;
}

function harness(initial = "Start", options: { readonly?: boolean } = {}) {
  const calls: Call[] = [];
  const saved: string[] = [];
  let readonly = options.readonly ?? false;
  const status = new AutoSaveStatus({ savedFlashMs: 2_000 });
  const field = new AutoSaveField({
    initialContent: initial,
    saveFunction: (text) =>
      new Promise((resolve, reject) => {
        calls.push({
          text,
          settle: (outcome) => {
            if (outcome === "ok") resolve({});
            else if (outcome === "refused") resolve({ error: { code: "validation_error" } });
            else reject(new TypeError("Failed to fetch"));
          },
        });
      }),
    onSaved: (text) => saved.push(text),
    readonly: () => readonly,
    status,
  });
  const editor = new Editor({
    element: document.createElement("div"),
    extensions: editorExtensions(),
    content: initial,
    contentType: "markdown",
    onUpdate: ({ editor: e, transaction }) => {
      if (isEdit(transaction)) field.edit(e.getMarkdown());
    },
  });
  editors.push(editor);
  // Typing at the end of the text.
  const type = (text: string) =>
    editor.chain().setTextSelection(editor.state.doc.content.size - 1).insertContent(text).run();
  const replace = (markdown: string) => editor.commands.setContent(markdown, { contentType: "markdown" });
  return {
    calls,
    saved,
    status,
    field,
    editor,
    type,
    replace,
    setReadonly: (value: boolean) => (readonly = value),
  };
}

const editors: Editor[] = [];
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  toastError.mockClear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  for (const editor of editors.splice(0)) editor.destroy();
  vi.useRealTimers();
});

describe("auto-saving field: debounce", () => {
  it("sends nothing while typing goes on, then one save 500 ms after the last keystroke", async () => {
    const h = harness("");
    for (let i = 0; i < 40; i++) {
      h.type("a");
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(h.calls).toHaveLength(0);
    expect(h.status.status).toBe("pending");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS - 100 - 1);
    expect(h.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls.map((c) => c.text)).toEqual(["a".repeat(40)]);
    expect(h.status.status).toBe("saving");
    h.calls[0].settle("ok");
    await settle();
    expect(h.status.status).toBe("saved");
    expect(h.saved).toEqual(["a".repeat(40)]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(h.status.status).toBe("idle");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.calls).toHaveLength(1);
  });

  it("typing back to the stored text before the pause ends sends nothing and shows idle", async () => {
    const h = harness("Start");
    h.type(" more");
    await vi.advanceTimersByTimeAsync(200);
    expect(h.status.status).toBe("pending");
    h.replace("Start");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.calls).toHaveLength(0);
    expect(h.status.status).toBe("idle");
    expect(h.field.hasUnsavedChanges).toBe(false);
  });

  it.each(["## Plan", "- one\n- two", "a\n* b", "> quote"])(
    "a click into %j saves nothing, though the editor completes the document",
    async (markdown) => {
      const h = harness(markdown);
      h.editor.commands.focus("end");
      h.editor.commands.setTextSelection(1);
      await vi.advanceTimersByTimeAsync(5_000);
      expect(h.calls).toHaveLength(0);
      expect(h.status.status).toBe("idle");
      h.type("!");
      await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
      expect(h.calls).toHaveLength(1);
    },
  );

  it("saves text inserted by a command (dictation) like typed text", async () => {
    const h = harness("Notes");
    h.editor.commands.insertContentAt(h.editor.state.doc.content.size - 1, " dictated words");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    expect(h.calls.map((c) => c.text)).toEqual(["Notes dictated words"]);
  });
});

describe("auto-saving field: save ordering", () => {
  it("keeps one save in flight; edits during it go with the next save, the last text wins", async () => {
    const h = harness("");
    h.type("one");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    expect(h.calls.map((c) => c.text)).toEqual(["one"]);
    h.type(" two");
    await vi.advanceTimersByTimeAsync(5_000);
    h.type(" three");
    await vi.advanceTimersByTimeAsync(5_000);
    // A save asked for during the running one answers false and sends nothing.
    expect(await h.field.save()).toBe(false);
    expect(h.calls).toHaveLength(1);
    h.calls[0].settle("ok");
    await settle();
    expect(h.saved).toEqual(["one"]);
    expect(h.status.status).toBe("pending");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    expect(h.calls.map((c) => c.text)).toEqual(["one", "one two three"]);
    h.calls[1].settle("ok");
    await settle();
    expect(h.field.saved).toBe("one two three");
    expect(h.field.hasUnsavedChanges).toBe(false);
  });

  it.each([
    ["refused by the service", "refused" as const, "AutoSave API error:"],
    ["service unreachable", "offline" as const, "AutoSave network error:"],
  ])("a save %s shows Not saved once; an edit, Retry or going online saves again", async (_name, outcome, log) => {
    const h = harness("Start");
    h.type("!");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    h.calls[0].settle(outcome);
    await settle();
    expect(h.status.status).toBe("error");
    expect(console.error).toHaveBeenCalledWith(log, expect.anything());
    expect(toastError).toHaveBeenCalledWith("Failed to save. Please try again.", { id: AUTOSAVE_TOAST_ID });
    expect(h.field.hasUnsavedChanges).toBe(true);
    // No automatic retry.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls).toHaveLength(1);

    // Retry saves at once.
    h.field.retry();
    expect(h.calls).toHaveLength(2);
    h.calls[1].settle(outcome);
    await settle();
    expect(toastError).toHaveBeenCalledTimes(2);
    expect(toastError.mock.calls.every((call) => call[1].id === AUTOSAVE_TOAST_ID)).toBe(true);

    // Coming back online schedules a save.
    h.field.online();
    expect(h.status.status).toBe("pending");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    expect(h.calls).toHaveLength(3);
    h.calls[2].settle(outcome);
    await settle();

    // So does a further edit, and this time the service takes it.
    h.type("?");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    expect(h.calls.map((c) => c.text)).toEqual(["Start!", "Start!", "Start!", "Start!?"]);
    h.calls[3].settle("ok");
    await settle();
    expect(h.status.status).toBe("saved");
  });

  it("Retry and going online do nothing when nothing differs or a save runs", async () => {
    const h = harness("Same");
    h.field.retry();
    h.field.online();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.calls).toHaveLength(0);
    h.type("x");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    h.field.retry();
    h.field.online();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.calls).toHaveLength(1);
  });
});

describe("auto-saving field: flush, read-only and removal", () => {
  it("flush answers true at once with nothing pending, saves what is pending, false on a failure", async () => {
    const h = harness("Start");
    expect(await h.field.flush()).toBe(true);
    expect(h.calls).toHaveLength(0);

    h.type(" typed");
    const flushed = h.field.flush();
    await settle();
    expect(h.calls.map((c) => c.text)).toEqual(["Start typed"]);
    h.calls[0].settle("ok");
    expect(await flushed).toBe(true);

    h.type(" again");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    const whileFailing = h.field.flush();
    h.calls[1].settle("offline");
    expect(await whileFailing).toBe(false);
  });

  it("flush waits for the save in flight, then sends what was typed meanwhile", async () => {
    const h = harness("");
    h.type("a");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    h.type("b");
    const flushed = h.field.flush();
    h.calls[0].settle("ok");
    await settle();
    expect(h.calls.map((c) => c.text)).toEqual(["a", "ab"]);
    h.calls[1].settle("ok");
    expect(await flushed).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.calls).toHaveLength(2);
  });

  it("the page's scope flushes every field together and answers true only if all are stored", async () => {
    const scope = new ExportSaveScope();
    const a = harness("A");
    const b = harness("B");
    scope.register(() => a.field.flush());
    const removeB = scope.register(() => b.field.flush());
    a.type("1");
    b.type("2");
    const both = scope.flush();
    await settle();
    expect([a.calls.length, b.calls.length]).toEqual([1, 1]);
    a.calls[0].settle("ok");
    b.calls[0].settle("refused");
    expect(await both).toBe(false);
    removeB();
    expect(await scope.flush()).toBe(true);
  });

  it("a read-only field never saves; its flush is true only when nothing differs", async () => {
    const h = harness("Start", { readonly: true });
    expect(await h.field.flush()).toBe(true);
    h.field.edit("Start changed");
    await vi.advanceTimersByTimeAsync(5_000);
    h.field.retry();
    h.field.online();
    expect(h.calls).toHaveLength(0);
    expect(h.status.status).toBe("idle");
    expect(await h.field.flush()).toBe(false);
    h.field.destroy();
    await settle();
    expect(h.calls).toHaveLength(0);
  });

  it("removed 100 ms after typing, the field sends its last text once, in the background", async () => {
    const h = harness("Start");
    h.type(" last words");
    await vi.advanceTimersByTimeAsync(100);
    expect(h.field.hasUnsavedChanges).toBe(true);
    h.field.destroy();
    await settle();
    expect(h.calls.map((c) => c.text)).toEqual(["Start last words"]);
    h.calls[0].settle("refused");
    await settle();
    expect(console.error).toHaveBeenCalledWith("AutoSave final flush API error:", expect.anything());
    expect(toastError).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls).toHaveLength(1);
  });

  it("removed while a save runs, the field waits for it and sends the newer text once", async () => {
    const h = harness("");
    h.type("a");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    h.type("b");
    h.field.destroy();
    await settle();
    expect(h.calls).toHaveLength(1);
    h.calls[0].settle("ok");
    await settle();
    expect(h.calls.map((c) => c.text)).toEqual(["a", "ab"]);
    h.calls[1].settle("offline");
    await settle();
    expect(console.error).toHaveBeenCalledWith("AutoSave final flush network error:", expect.anything());
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls).toHaveLength(2);
  });

  it("flush notes waits for the save in flight and saves the rest", async () => {
    const h = harness("");
    h.type("a");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DEBOUNCE_MS);
    h.type("b");
    const done = h.field.flushNotes();
    h.calls[0].settle("ok");
    await settle();
    h.calls[1].settle("ok");
    await done;
    expect(h.calls.map((c) => c.text)).toEqual(["a", "ab"]);
    expect(h.field.saved).toBe("ab");
  });
});
