// The Markdown bridge of the editors: Markdown in and out of the document model. Markdown that
// the service or a user hands over never becomes markup: the Markdown reader has no HTML
// rules, so "<img onerror=…>" stays the text it is. Lists and code blocks indent by 2 spaces.
//
// Whatever the editor writes must read back as the same document, since that text is what the
// service stores:
// - where bold or italic overlap another mark the writer reopens them as "<strong>…</strong>" or
//   "<em>…</em>" (Markdown markers cannot express the overlap); the reader reads exactly these
//   two bare tags back as the marks, as it reads "<u>…</u>" (no other tag, no attributes);
// - text at the start of a paragraph line that Markdown would read as a block ("# ", "- ",
//   "1. ", "---", "===") is escaped, so typed text never turns into a heading or a list.
import type { MarkdownTokenizer } from "@tiptap/core";
import { Markdown } from "@tiptap/markdown";
import Bold from "@tiptap/extension-bold";
import Italic from "@tiptap/extension-italic";
import Paragraph from "@tiptap/extension-paragraph";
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

// A line that Markdown reads as the start of a block (at most 3 spaces in).
const BLOCK_START = /^( {0,3})(#{1,6}(?=\s|$)|[-+](?=\s|$)|\d{1,9}(?=[.)](?:\s|$))|(?:-[ \t]*){3,}$|=+[ \t]*$)/;

/** Escapes what would turn a paragraph line into a block. */
export function escapeBlockStarts(markdown: string): string {
  return markdown
    .split("\n")
    .map((line) => {
      const match = BLOCK_START.exec(line);
      if (!match) return line;
      const [, indent, marker] = match;
      const at = indent.length;
      // "12. x": escape the delimiter after the digits; every other marker: its first character.
      if (/^\d/.test(marker)) return `${line.slice(0, at + marker.length)}\\${line.slice(at + marker.length)}`;
      return `${indent}\\${line.slice(at)}`;
    })
    .join("\n");
}

/**
 * An inline rule that reads "<tag>…</tag>" (bare, any letter case) as a token of `type`, the way
 * the underline mark reads "<u>": code spans and escapes inside are skipped over.
 */
function bareTagRule(tag: string, type: string): MarkdownTokenizer {
  const open = `<${tag}>`;
  const opener = new RegExp(`^<${tag}>`, "i");
  return {
    name: type,
    level: "inline" as const,
    start(src) {
      return src.toLowerCase().indexOf(open);
    },
    tokenize(src, _tokens, lexer) {
      if (!opener.test(src)) return undefined;
      const delimiters = new RegExp(`\\\\[\\s\\S]|\`+|</${tag}>`, "gi");
      delimiters.lastIndex = open.length;
      let match = delimiters.exec(src);
      while (match) {
        if (match[0].startsWith("`")) {
          const span = /^(`+)([^`]|[^`][\s\S]*?[^`])\1(?!`)/.exec(src.slice(match.index));
          if (span) delimiters.lastIndex = match.index + span[0].length;
        } else if (!match[0].startsWith("\\")) {
          const text = src.slice(open.length, match.index);
          if (!text) return undefined;
          return { type, raw: src.slice(0, delimiters.lastIndex), text, tokens: lexer.inlineTokens(text) };
        }
        match = delimiters.exec(src);
      }
      return undefined;
    },
  };
}

/** Bold that also reads back its overlap form "<strong>…</strong>". */
export const MarkdownBold = Bold.extend({ markdownTokenizer: bareTagRule("strong", "strong") });
/** Italic that also reads back its overlap form "<em>…</em>". */
export const MarkdownItalic = Italic.extend({ markdownTokenizer: bareTagRule("em", "em") });

/** Paragraphs whose text never reads back as a block. */
export const MarkdownParagraph = Paragraph.extend({
  renderMarkdown(node, helpers, context) {
    const render = this.parent as unknown as (
      n: typeof node,
      h: typeof helpers,
      c: typeof context,
    ) => string;
    return escapeBlockStarts(render(node, helpers, context));
  },
});
