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
//   "1. ", "---", "===", ">") is escaped, so typed text never turns into a heading, a list or a
//   quote;
// - "<", ">" and "&" are written as typed (the stored text is the practitioner's, and what reads
//   it besides this editor shows it as it stands); a backslash goes only before a "<" that would
//   read back as a formatting tag or an autolink, and before an "&" that would read back as an
//   entity.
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

// What the reader would not read back as typed text: a bare formatting tag, an autolink (a scheme
// or an address between angle brackets), an entity.
const READ_BACK_TAG = /<(?=(?:u|strong|em)>|[^\s<>]*[:@][^\s<>]*>)/gi;
const READ_BACK_ENTITY = /&(?=(?:#\d{1,7}|#[xX][0-9a-fA-F]{1,6}|lt|gt|quot|amp);)/g;

/** Escapes, in text already escaped for Markdown's inline syntax, what would not read back. */
export function escapeReadBackForms(text: string): string {
  return text.replace(READ_BACK_TAG, "\\<").replace(READ_BACK_ENTITY, "\\&");
}

interface TextWriter {
  codeTypes: Set<string>;
  escapeMarkdownSyntax(text: string): string;
  encodeTextForMarkdown(text: string, node: { marks?: Array<string | { type: string }> }, parentNode?: { type?: string }): string;
}

// The writer's own text encoding turns "<", ">" and "&" into entities, which changes the stored
// text; this one keeps them (code is written as it stands, as before).
function keepTypedText(writer: TextWriter): void {
  writer.encodeTextForMarkdown = (text, node, parentNode) => {
    const inCode =
      (parentNode?.type != null && writer.codeTypes.has(parentNode.type)) ||
      (node.marks ?? []).some((mark) => writer.codeTypes.has(typeof mark === "string" ? mark : mark.type));
    if (inCode) return text;
    return escapeReadBackForms(writer.escapeMarkdownSyntax(text));
  };
}

const TypedTextMarkdown = Markdown.extend({
  onBeforeCreate(event) {
    this.parent?.(event);
    keepTypedText(this.storage.manager as unknown as TextWriter);
  },
});

/** The editor extension that reads and writes the document as Markdown. */
export function markdownExtension() {
  return TypedTextMarkdown.configure({
    marked: markdownReader() as unknown as NonNullable<Parameters<typeof Markdown.configure>[0]>["marked"],
    indentation: { style: "space", size: 2 },
  });
}

// A line that Markdown reads as the start of a block (at most 3 spaces in).
const BLOCK_START = /^( {0,3})(#{1,6}(?=\s|$)|[-+](?=\s|$)|\d{1,9}(?=[.)](?:\s|$))|(?:-[ \t]*){3,}$|=+[ \t]*$|>)/;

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
