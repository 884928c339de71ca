// What the field's editor writes must read back as the same document: the service stores the
// Markdown, and the next visit reads it again.
import { Editor, type JSONContent } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { editorExtensions } from "$lib/editor/extensions";
import { escapeBlockStarts } from "$lib/editor/markdown";

const editors: Editor[] = [];
afterEach(() => {
  for (const editor of editors.splice(0)) editor.destroy();
});

function open(content: string | JSONContent): Editor {
  const editor = new Editor({
    element: document.createElement("div"),
    extensions: editorExtensions(),
    content,
    ...(typeof content === "string" ? { contentType: "markdown" as const } : {}),
  });
  editors.push(editor);
  return editor;
}

/** Save and reload: the document as Markdown, read again. */
function reload(editor: Editor): Editor {
  return open(editor.getMarkdown());
}

type Marks = string[];
const t = (text: string, marks: Marks = []) => ({ type: "text", text, ...(marks.length ? { marks: marks.map((type) => ({ type })) } : {}) });
const p = (...content: JSONContent[]) => ({ type: "paragraph", content });
const li = (...content: JSONContent[]) => ({ type: "listItem", content });
const ul = (...items: JSONContent[]) => ({ type: "bulletList", content: items });
const ol = (...items: JSONContent[]) => ({ type: "orderedList", attrs: { start: 1, type: null }, content: items });
const doc = (...content: JSONContent[]): JSONContent => ({ type: "doc", content });

describe("Markdown round trips: lists", () => {
  it.each([
    ["bullet list two levels deep", doc(ul(li(p(t("a")), ul(li(p(t("b")), ul(li(p(t("c"))))))))), "- a\n  - b\n    - c"],
    ["numbered list with a bullet list inside", doc(ol(li(p(t("a"))), li(p(t("b")), ul(li(p(t("c"))))))), null],
    ["numbered lists nested", doc(ol(li(p(t("a")), ol(li(p(t("b"))))))), null],
    ["item with two paragraphs", doc(ul(li(p(t("a")), p(t("a2"))))), "- a\n\n  a2"],
    ["eleven items, a list under the last", doc(ol(...Array.from({ length: 11 }, (_, i) => li(p(t(`item ${i}`)), ...(i === 10 ? [ul(li(p(t("deep"))))] : []))))), null],
    ["code block in an item", doc(ul(li(p(t("a")), { type: "codeBlock", attrs: { language: null }, content: [t("x = 1\n  y")] }))), null],
    ["list in a block quote", doc({ type: "blockquote", content: [ul(li(p(t("q"))))] }), "> - q"],
  ])("%s", (_name, content, markdown) => {
    const editor = open(content);
    if (markdown !== null) expect(editor.getMarkdown()).toBe(markdown);
    expect(reload(editor).getJSON()).toEqual(editor.getJSON());
  });

  it("indents nested bullet lists by 2 spaces", () => {
    expect(open("- one\n  - two\n").getMarkdown()).toContain("\n  - two");
  });
});

describe("Markdown round trips: every format the editor offers", () => {
  it.each([
    ["bold", doc(p(t("x"), t("bold", ["bold"])))],
    ["italic", doc(p(t("x"), t("it", ["italic"])))],
    ["underline (Ctrl+U)", doc(p(t("x"), t("under", ["underline"])))],
    ["strike", doc(p(t("x"), t("gone", ["strike"])))],
    ["inline code", doc(p(t("x "), t("a`b", ["code"])))],
    ["section heading", doc({ type: "heading", attrs: { level: 2 }, content: [t("Plan")] })],
    ["heading with underline", doc({ type: "heading", attrs: { level: 2 }, content: [t("Plan", ["underline"])] })],
    ["code block", doc({ type: "codeBlock", attrs: { language: null }, content: [t("**not bold** <u>x</u>")] })],
    ["block quote", doc({ type: "blockquote", content: [p(t("quoted"))] })],
    ["horizontal rule", doc(p(t("a")), { type: "horizontalRule" }, p(t("b")))],
    ["hard break", doc(p(t("a"), { type: "hardBreak" }, t("b", ["bold"])))],
    ["link", doc(p({ type: "text", text: "site", marks: [{ type: "link", attrs: { href: "https://example.org" } }] }))],
    ["underlined link", doc(p({ type: "text", text: "site", marks: [{ type: "underline" }, { type: "link", attrs: { href: "https://example.org" } }] }))],
    ["bold and underline nested", doc(p(t("x", ["bold", "underline"]), t(" y", ["underline"]), t(" z")))],
    // Where marks overlap without nesting, the writer falls back to "<strong>"/"<em>".
    ["underline overlapping bold", doc(p(t("ab", ["underline"]), t("cd", ["underline", "bold"]), t("ef", ["bold"])))],
    ["italic overlapping bold", doc(p(t("ab", ["italic"]), t("cd", ["italic", "bold"]), t("ef", ["bold"])))],
    ["strike overlapping italic", doc(p(t("ab", ["strike"]), t("cd", ["strike", "italic"]), t("ef", ["italic"])))],
    ["underline overlapping italic", doc(p(t("ab", ["underline"]), t("cd", ["underline", "italic"]), t("ef", ["italic"])))],
    ["text that looks like Markdown", doc(p(t("**not bold** _x_ <u>not under</u> [a](b) `c` ~~d~~ & <b>")))],
    ["text that starts like a block", doc(p(t("# not a heading")), p(t("1. not a list")), p(t("- nor this")), p(t("+ this")), p(t("12) or this")), p(t("---")), p(t("==")), p(t("> no quote")))],
    ["a block start after a hard break", doc(p(t("first"), { type: "hardBreak" }, t("# second"), { type: "hardBreak" }, t("- third")))],
  ])("%s survives a save and a reload", (_name, content) => {
    const editor = open(content);
    const again = reload(editor);
    expect(again.getJSON()).toEqual(editor.getJSON());
    // And a second round changes nothing more.
    expect(again.getMarkdown()).toBe(editor.getMarkdown());
  });

  it("Ctrl+U underlines the selection, and the underline comes back after a reload", () => {
    const editor = open("plain words");
    editor.commands.setTextSelection({ from: 1, to: 6 });
    editor.view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "u", ctrlKey: true, bubbles: true, cancelable: true }));
    expect(editor.getMarkdown()).toBe("<u>plain</u> words");
    expect(reload(editor).view.dom.querySelector("u")?.textContent).toBe("plain");
  });

  // Every keyboard shortcut of the kit makes a format that comes back after a reload.
  it.each([
    ["Ctrl+B", { key: "b", ctrlKey: true }, "strong"],
    ["Ctrl+I", { key: "i", ctrlKey: true }, "em"],
    ["Ctrl+U", { key: "u", ctrlKey: true }, "u"],
    ["Ctrl+Shift+S", { key: "s", ctrlKey: true, shiftKey: true }, "s"],
    ["Ctrl+E", { key: "e", ctrlKey: true }, "code"],
    ...[1, 2, 3, 4, 5, 6].map((level) => [`Ctrl+Alt+${level}`, { key: String(level), code: `Digit${level}`, ctrlKey: true, altKey: true }, `h${level}`] as const),
    ["Ctrl+Shift+7", { key: "7", code: "Digit7", ctrlKey: true, shiftKey: true }, "ol"],
    ["Ctrl+Shift+8", { key: "8", code: "Digit8", ctrlKey: true, shiftKey: true }, "ul"],
    ["Ctrl+Alt+C", { key: "c", code: "KeyC", ctrlKey: true, altKey: true }, "pre"],
  ] as const)("%s formats the selection, and the format survives a save and a reload", (_name, keys, tag) => {
    const editor = open("plain words");
    editor.commands.setTextSelection({ from: 1, to: 6 });
    editor.view.dom.dispatchEvent(new KeyboardEvent("keydown", { ...keys, bubbles: true, cancelable: true }));
    expect(editor.view.dom.querySelector(tag), `${tag} after the shortcut`).not.toBeNull();
    const again = reload(editor);
    expect(again.getJSON()).toEqual(editor.getJSON());
    expect(again.view.dom.querySelector(tag)).not.toBeNull();
  });

  it("reads only the bare formatting tags back; every other tag, or one with attributes, stays text", () => {
    const editor = open('<u>a</u> <strong>b</strong> <em>c</em> <u onclick="x()">d</u> <strong class="x">e</strong> <b>f</b> <script>g</script>');
    const root = editor.view.dom;
    expect([...root.querySelectorAll("u, strong, em")].map((e) => `${e.tagName}:${e.textContent}`)).toEqual(["U:a", "STRONG:b", "EM:c"]);
    expect(root.querySelectorAll("[onclick], [class='x'], b, script")).toHaveLength(0);
    expect(editor.getText()).toContain('<u onclick="x()">d</u>');
    expect(editor.getText()).toContain("<script>g</script>");
  });
});

describe("escaping of block starts", () => {
  it.each([
    ["# title", "\\# title"],
    ["###### deep", "\\###### deep"],
    ["#hashtag", "#hashtag"],
    ["- item", "\\- item"],
    ["-minus", "-minus"],
    ["+ item", "\\+ item"],
    ["3. third", "3\\. third"],
    ["2024. a year", "2024\\. a year"],
    ["1.5 litres", "1.5 litres"],
    ["4) fourth", "4\\) fourth"],
    ["---", "\\---"],
    ["- - -", "\\- - -"],
    ["===", "\\==="],
    ["   # three spaces in", "   \\# three spaces in"],
    ["a\n# b", "a\n\\# b"],
    ["plain", "plain"],
  ])("%j becomes %j", (line, escaped) => {
    expect(escapeBlockStarts(line)).toBe(escaped);
  });
});

// The stored Markdown is what the practitioner typed: the service, the report and the exports read
// that text, so "<", ">" and "&" stay themselves. Only where the reader would read a typed text
// back as something else (a formatting tag, an autolink, an entity, a quote) is it escaped, with
// a backslash, and the editor shows it as typed again.
describe("typed text is stored as typed", () => {
  it.each([
    ["a < b > c", "a < b > c"],
    ['Before <img src=x onerror="alert(1)"> after', 'Before <img src=x onerror="alert(1)"> after'],
    ["dose <5 mg, pain >3/10", "dose <5 mg, pain >3/10"],
    ["R&D and Q&A", "R&D and Q&A"],
    ["<b>bold?</b> <script>x</script> <div>", "<b>bold?</b> <script>x</script> <div>"],
    ["arrow -> and <- here", "arrow -> and <- here"],
    ["mid > line", "mid > line"],
    // What would read back as something else is escaped.
    ["<u>not under</u>", "\\<u>not under</u>"],
    ["<STRONG>x</STRONG> <em>y</em>", "\\<STRONG>x</STRONG> \\<em>y</em>"],
    ["<tel:+33612345678>", "\\<tel:+33612345678>"],
    ["call <mailto:desk> now", "call \\<mailto:desk> now"],
    ["&lt; &gt; &amp; &quot; &#60; &#x3C;", "\\&lt; \\&gt; \\&amp; \\&quot; \\&#60; \\&#x3C;"],
    ["> not a quote", "\\> not a quote"],
    ["   >> deeper", "   \\>> deeper"],
  ])("%j is stored as %j and shown as typed after a reload", (typed, stored) => {
    const editor = open(doc(p(t(typed))));
    expect(editor.getMarkdown()).toBe(stored);
    const again = reload(editor);
    expect(again.getJSON()).toEqual(editor.getJSON());
    expect(again.getText()).toBe(typed);
  });

  it("keeps the characters as typed inside marks, headings and list items", () => {
    const editor = open(
      doc({ type: "heading", attrs: { level: 2 }, content: [t("a<b")] }, p(t("x > y", ["bold"])), ul(li(p(t("> z & <w>"))))),
    );
    expect(editor.getMarkdown()).toBe("## a<b\n\n**x > y**\n\n- \\> z & <w>");
    expect(reload(editor).getJSON()).toEqual(editor.getJSON());
  });
});
