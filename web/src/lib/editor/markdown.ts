// The Markdown bridge of the editors: Markdown in and out of the document model. Markdown that
// the service or a user hands over never becomes markup: the Markdown reader has no HTML
// rules, so "<img onerror=…>" stays the text it is. Lists and code blocks indent by 2 spaces.
import { Markdown } from "@tiptap/markdown";
import { Marked } from "marked";

/** A Markdown reader of our own (the shared default is left alone) that reads no HTML. */
export function markdownReader(): Marked {
  const reader = new Marked({ gfm: true });
  reader.use({
    tokenizer: {
      // Without these two rules, HTML blocks and inline tags fall through to paragraphs and text.
      html: () => undefined,
      tag: () => undefined,
    },
  });
  return reader;
}

/** The editor extension that reads and writes the document as Markdown. */
export function markdownExtension() {
  return Markdown.configure({
    marked: markdownReader() as unknown as NonNullable<Parameters<typeof Markdown.configure>[0]>["marked"],
    indentation: { style: "space", size: 2 },
  });
}
