// Dictated text in a real (headless) notes editor: spacing, line ends, undo groups, the live
// anchor and its provisional text.
import { afterEach, describe, expect, it } from "vitest";
import { Editor } from "@tiptap/core";
import { undoDepth } from "@tiptap/pm/history";
import { editorExtensions } from "$lib/editor/extensions";
import { createPresentation, DICTATION_PLUGIN, insertText } from "$lib/dictation/presentation";

const editors: Editor[] = [];

function editor(markdown: string): Editor {
  const group = document.createElement("div");
  group.setAttribute("data-dictation-editor", "");
  const element = document.createElement("div");
  group.append(element);
  document.body.append(group);
  const instance = new Editor({ element, extensions: editorExtensions(), content: markdown, contentType: "markdown" });
  editors.push(instance);
  return instance;
}

afterEach(() => {
  for (const e of editors.splice(0)) e.destroy();
  document.body.innerHTML = "";
});

/** The position just after the `offset`-th character of the first paragraph. */
const at = (offset: number) => 1 + offset;

describe("insertion spacing", () => {
  it.each([
    ["between two letters", "ab", at(1), "x", "a x b"],
    ["after a space", "a b", at(2), "x", "a x b"],
    ["after a space at the end", "a ", at(2), "x", "a x"],
    ["before a space", "a b", at(1), "x", "a x b"],
    ["text that brings its own spaces", "ab", at(1), " x ", "a x b"],
    ["at the start", "word", at(0), "new", "new word"],
    ["at the end", "word", at(4), "new", "word new"],
    ["into an empty document", "", at(0), "hello", "hello"],
    ["a position beyond the document", "word", 999, "end", "word end"],
  ])("%s", (_, content, position, text, expected) => {
    const e = editor(content);
    insertText(e, position, text);
    expect(e.getText()).toBe(expected);
  });

  it("turns a line end into a hard break and returns the position after the text", () => {
    const e = editor("start");
    const end = insertText(e, at(5), "one\r\ntwo");
    expect(e.getMarkdown().trim()).toMatch(/^start one( {2}|\\)\ntwo$/);
    const json = e.getJSON();
    expect(json.content?.[0].content?.map((n) => n.type)).toEqual(["text", "hardBreak", "text"]);
    expect(end).toBe(e.state.doc.content.size - 1);
  });

  it("inserts nothing for empty text or a read-only editor", () => {
    const e = editor("same");
    expect(insertText(e, at(4), "")).toBeNull();
    e.setEditable(false);
    expect(insertText(e, at(4), "more")).toBeNull();
    expect(e.getText()).toBe("same");
  });

  it("makes every insertion its own undo group", () => {
    const e = editor("base");
    insertText(e, at(4), "one");
    insertText(e, e.state.doc.content.size - 1, "two");
    expect(e.getText()).toBe("base one two");
    e.commands.undo();
    expect(e.getText()).toBe("base one");
    e.commands.undo();
    expect(e.getText()).toBe("base");
  });
});

describe("deferred presentation", () => {
  it("ignores interim and final texts and inserts the result at the end when the editor has no focus", () => {
    const e = editor("Notes.");
    const p = createPresentation(e, "deferred_formatted");
    p.interim("ignored");
    p.final("1", "ignored");
    p.result("Formatted text.");
    expect(e.getText()).toBe("Notes. Formatted text.");
    p.destroy();
    p.result("after destroy");
    expect(e.getText()).toBe("Notes. Formatted text.");
  });

  it("inserts at the caret while the editor group holds the focus", () => {
    const e = editor("ab");
    e.commands.setTextSelection(at(1));
    const inside = document.createElement("button");
    e.view.dom.parentElement!.parentElement!.append(inside);
    inside.focus();
    createPresentation(e, "deferred_raw").result("x");
    expect(e.getText()).toBe("a x b");
  });
});

describe("live presentation", () => {
  it("shows interim text after the anchor without touching the document or its history", () => {
    const e = editor("Typed");
    insertText(e, at(5), "before");
    const depth = undoDepth(e.state);
    const p = createPresentation(e, "live_raw");
    p.interim("hel");
    p.interim("hello wor");
    const widget = e.view.dom.querySelector(".dictation-interim") as HTMLElement;
    expect(widget.textContent).toBe(" hello wor");
    expect(widget.getAttribute("aria-hidden")).toBe("true");
    expect(widget.getAttribute("contenteditable")).toBe("false");
    expect(e.getText()).toBe("Typed before");
    expect(undoDepth(e.state)).toBe(depth);
    p.final("1", "hello world");
    expect(e.view.dom.querySelector(".dictation-interim")).toBeNull();
    expect(e.getText()).toBe("Typed before hello world");
    e.commands.undo();
    expect(e.getText()).toBe("Typed before");
  });

  it("keeps its anchor through edits before it and after its own insertions", () => {
    const e = editor("ab");
    e.commands.setTextSelection(at(1));
    const inside = document.createElement("button");
    e.view.dom.parentElement!.parentElement!.append(inside);
    inside.focus();
    const p = createPresentation(e, "live_raw");
    e.commands.insertContentAt(at(0), "zz");
    p.final("1", "one");
    p.final("1", "one again");
    p.final("2", "two");
    expect(e.getText()).toBe("zza one two b");
    p.result("");
    p.destroy();
    expect(DICTATION_PLUGIN.getState(e.state)).toBeUndefined();
  });
});
