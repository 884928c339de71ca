// Link targets of the editors: a scheme that could run code or reach local files is never a link,
// however the address comes in.
import { cleanup, render } from "@testing-library/svelte";
import { Editor } from "@tiptap/core";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { editorExtensions } from "$lib/editor/extensions";
import { isRefusedLinkAddress, linkDialogAddress } from "$lib/editor/links";

const editors: Editor[] = [];
afterEach(() => {
  for (const editor of editors.splice(0)) editor.destroy();
});

function open(markdown: string, editable = true): Editor {
  const editor = new Editor({
    element: document.createElement("div"),
    extensions: editorExtensions(),
    content: markdown,
    contentType: "markdown",
    editable,
  });
  editors.push(editor);
  return editor;
}

function hrefs(editor: Editor): string[] {
  const found: string[] = [];
  editor.state.doc.descendants((node) => {
    for (const mark of node.marks) if (mark.type.name === "link") found.push(String(mark.attrs.href));
  });
  return found;
}

const REFUSED = [
  "javascript:alert(1)",
  "JavaScript:alert(1)",
  "  JAVASCRIPT:alert(1)",
  "java\tscript:alert(1)",
  "java\nscript:alert(1)",
  "\u0000javascript:alert(1)",
  "javascript&#58;alert(1)",
  "javascript&#x3A;alert(1)",
  "javascript&colon;alert(1)",
  "data:text/html,<script>alert(1)</script>",
  "DATA:image/png;base64,AAAA",
  "vbscript:msgbox(1)",
  "file:///etc/passwd",
  "FILE://server/share",
];
const ALLOWED = ["https://example.org/a?b=c", "http://example.org", "mailto:someone@example.org", "tel:+33123456789", "/relative/path", "#section"];

describe("refused link addresses", () => {
  it.each(REFUSED)("refuses %j", (address) => {
    expect(isRefusedLinkAddress(address)).toBe(true);
  });
  it.each(ALLOWED)("accepts %j", (address) => {
    expect(isRefusedLinkAddress(address)).toBe(false);
  });

  it.each([
    ["example.org", "https://example.org"],
    ["  www.example.org/page  ", "https://www.example.org/page"],
    ["http://example.org", "http://example.org"],
    ["mailto:a@example.org", "mailto:a@example.org"],
    ["javascript:alert(1)", "javascript:alert(1)"],
  ])("the link dialog turns %j into %j", (typed, address) => {
    expect(linkDialogAddress(typed)).toBe(address);
  });
});

describe("links entering the editor", () => {
  it.each([
    ...REFUSED.filter((a) => !/[\s\u0000<>]/.test(a)).map((a) => [`[click](${a})`]),
    ["<javascript:alert(1)>"],
    ['[click](javascript:alert(1) "title")'],
    ["[**bold** click](data:text/html,x)"],
    ["[click][ref]\n\n[ref]: javascript:alert(1)"],
    ["[click]\n\n[click]: VBScript:msgbox(1)"],
    ['<a href="javascript:alert(1)">click</a>'],
    ["![image](javascript:alert(1))"],
  ])("from Markdown %j: the text stays, the link goes", (markdown: string) => {
    const editor = open(`before ${markdown} after`);
    expect(hrefs(editor)).toEqual([]);
    expect(editor.view.dom.querySelector("a")).toBeNull();
    expect(editor.getMarkdown()).not.toMatch(/\]\(/);
  });

  it("keeps safe links from Markdown, with the link attributes", () => {
    const editor = open("[site](https://example.org) and [mail](mailto:a@example.org)");
    expect(hrefs(editor)).toEqual(["https://example.org", "mailto:a@example.org"]);
    const anchor = editor.view.dom.querySelector("a")!;
    expect(anchor.getAttribute("rel")).toBe("noopener noreferrer nofollow");
    expect(anchor.getAttribute("target")).toBe("_blank");
  });

  it.each(REFUSED)("set from the link dialog: %j makes no link", (address) => {
    const editor = open("some text");
    editor.commands.setTextSelection({ from: 1, to: 5 });
    editor.chain().setLink({ href: linkDialogAddress(address) }).run();
    expect(editor.isActive("link")).toBe(false);
    expect(hrefs(editor)).toEqual([]);
  });

  it("the link dialog links a typed address without a scheme as https", () => {
    const editor = open("some text");
    editor.commands.setTextSelection({ from: 1, to: 5 });
    editor.chain().setLink({ href: linkDialogAddress("example.org") }).run();
    expect(editor.isActive("link")).toBe(true);
    expect(editor.getMarkdown()).toBe("[some](https://example.org) text");
  });

  it.each(REFUSED.filter((a) => !/[\s\u0000&]/.test(a)))("pasted over a selection: %j makes no link", (address) => {
    const editor = open("some text");
    editor.commands.setTextSelection({ from: 1, to: 5 });
    editor.view.pasteText(address);
    expect(hrefs(editor)).toEqual([]);
  });

  it("pasted HTML with an unsafe link keeps its text only", () => {
    const editor = open("start");
    editor.commands.setTextSelection(6);
    editor.view.pasteHTML('<p><a href="javascript:alert(1)">bad</a> <a href=" data:text/html,x">worse</a> <a href="https://example.org">good</a></p>');
    expect(hrefs(editor)).toEqual(["https://example.org"]);
    expect(editor.getText()).toContain("bad");
  });

  it("a link set by any other command with a refused target is taken off in the same step", () => {
    const editor = open("text");
    editor.commands.insertContent({ type: "text", text: "x", marks: [{ type: "link", attrs: { href: "javascript:alert(1)" } }] });
    expect(hrefs(editor)).toEqual([]);
    expect(editor.getText()).toContain("x");
  });

  it("an address typed in the text becomes a link when the next space comes", () => {
    const editor = open("");
    editor.chain().insertContent("see www.example.org").run();
    // Auto-detection runs on the typed space, as a keystroke does.
    editor.view.dispatch(editor.state.tr.insertText(" "));
    expect(hrefs(editor)).toEqual(["https://www.example.org"]);
  });
});

describe("clicking a link", () => {
  it.each([
    [false, ["https://example.org/a"]],
    [true, []],
  ])("in a field whose editability is %s opens %j", (editable, opened) => {
    const open = vi.fn();
    vi.stubGlobal("open", open);
    const editor = new Editor({
      element: document.createElement("div"),
      extensions: editorExtensions(),
      content: "[site](https://example.org/a)",
      contentType: "markdown",
      editable,
    });
    editors.push(editor);
    const anchor = editor.view.dom.querySelector("a")!;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
    anchor.dispatchEvent(click);
    expect(open.mock.calls.map((call) => call[0])).toEqual(opened);
    // The browser itself never follows the anchor.
    expect(click.defaultPrevented).toBe(true);
    vi.unstubAllGlobals();
  });
});

describe("the link dialogs of several editors on one page", () => {
  afterEach(() => cleanup());
  // The editor and its engine are compiled on their first import: beside a busy build that took
  // more than the 30 s a test has, so they are loaded before it, with time of their own.
  let MarkdownEditor: typeof import("$lib/editor/MarkdownEditor.svelte").default;
  let LinkDialog: typeof import("$lib/editor/LinkDialog.svelte").default;
  beforeAll(async () => {
    MarkdownEditor = (await import("$lib/editor/MarkdownEditor.svelte")).default;
    LinkDialog = (await import("$lib/editor/LinkDialog.svelte")).default;
  }, 180_000);

  it("each name their dialog by a title id of their own", async () => {
    for (const label of ["First", "Second"]) render(MarkdownEditor, { value: "", label, onChange: () => {} });
    const ids = [...document.querySelectorAll("[id]")].map((element) => element.id);
    expect(new Set(ids).size).toBe(ids.length);
    // Their link dialogs name themselves by titles of their own.
    const settle = async () => {
      for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    };
    const titles: string[] = [];
    for (let i = 0; i < 2; i++) {
      const view = render(LinkDialog, { open: true, onInsert: () => {} });
      await settle();
      const dialog = document.querySelector('[role="dialog"]')!;
      const title = dialog.getAttribute("aria-labelledby") ?? "";
      expect(dialog.querySelector(`[id="${title}"]`)?.textContent, title).toBe("Insert a link");
      const all = [...document.querySelectorAll("[id]")].map((element) => element.id);
      expect(new Set(all).size).toBe(all.length);
      titles.push(title);
      await view.rerender({ open: false });
      await settle();
    }
    expect(new Set(titles).size).toBe(2);
  });
});
