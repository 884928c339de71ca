// The extensions of every Markdown field: the base kit's text features, Markdown in and out and
// the safe link feature in place of the kit's own.
import StarterKit from "@tiptap/starter-kit";
import type { AnyExtension } from "@tiptap/core";
import { SafeLink } from "./links";
import { MarkdownBold, MarkdownItalic, MarkdownParagraph, markdownExtension } from "./markdown";

export function editorExtensions(): AnyExtension[] {
  return [
    StarterKit.configure({ link: false, bold: false, italic: false, paragraph: false }),
    MarkdownParagraph,
    MarkdownBold,
    MarkdownItalic,
    SafeLink,
    markdownExtension(),
  ];
}
