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

/**
 * Whether an update of the editor is an edit to save. A transaction that itself changes nothing
 * (a click, a focus) can still have the document completed by a plugin (the trailing paragraph
 * after a heading or a list): that is not the practitioner's edit and must not save anything.
 */
export function isEdit(transaction: { docChanged: boolean }): boolean {
  return transaction.docChanged;
}
