import { Editor } from "@tiptap/core";
import StarterKit from "@tiptap/starter-kit";
import { afterEach, describe, expect, it } from "vitest";
import { markdownExtension } from "$lib/editor/markdown";

let editor: Editor | undefined;
afterEach(() => editor?.destroy());

function load(markdown: string): Editor {
  editor = new Editor({
    element: document.createElement("div"),
    extensions: [StarterKit, markdownExtension()],
    content: markdown,
    contentType: "markdown",
  });
  return editor;
}

describe("Markdown bridge", () => {
  it("reads HTML in Markdown as text, never as markup", () => {
    const doc = load('Before <img src=x onerror="alert(1)"> after\n\n<div onclick="x()">block</div>\n\n**bold**');
    const root = editor!.view.dom;
    expect(root.querySelector("img, div[onclick]")).toBeNull();
    expect(root.querySelectorAll("[onerror], [onclick]")).toHaveLength(0);
    expect(doc.getText()).toContain('<img src=x onerror="alert(1)">');
    expect(doc.getText()).toContain('<div onclick="x()">block</div>');
    // Markdown itself still reads as Markdown.
    expect(root.querySelector("strong")?.textContent).toBe("bold");
    // And the text goes out again as it stands, and reads back as text, not as a tag.
    const written = doc.getMarkdown();
    expect(written).toContain('Before <img src=x onerror="alert(1)"> after');
    const again = load(written);
    expect(again.view.dom.querySelector("img, div[onclick]")).toBeNull();
    expect(again.getText()).toContain('<img src=x onerror="alert(1)">');
  });

  it("writes lists with a 2-space indentation", () => {
    const doc = load("- one\n  - two\n");
    expect(doc.getMarkdown()).toContain("\n  - two");
  });
});
