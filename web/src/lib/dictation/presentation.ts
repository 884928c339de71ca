// Puts dictated text into the notes editor. The insertion point is the selection while the
// practitioner is in the editor, else the end of the notes. Every insertion is one transaction in
// an undo group of its own; in live mode the provisional text is a decoration after an anchor that
// follows the practitioner's edits, and its updates stay out of the undo history.
import type { Editor } from "@tiptap/core";
import type { Node as PmNode, ResolvedPos } from "@tiptap/pm/model";
import { Fragment } from "@tiptap/pm/model";
import { closeHistory } from "@tiptap/pm/history";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import type { DictationPresentation } from "./controller.svelte";
import type { DictationMode } from "./modes";

export const DICTATION_PLUGIN = new PluginKey<LiveState>("dictation");
export const DICTATION_EDITOR_GROUP = "[data-dictation-editor]";

interface LiveState {
  anchor: number;
  interim: string;
}

const WHITESPACE = /\s/;

function usable(editor: Editor): boolean {
  return !editor.isDestroyed && editor.isEditable;
}

/** The selection's start while the editor or its group has the focus, else the document's end. */
export function insertionPoint(editor: Editor): number {
  const dom = editor.view.dom as HTMLElement;
  const group = dom.closest?.(DICTATION_EDITOR_GROUP);
  const focused = typeof document === "undefined" ? null : document.activeElement;
  if (editor.isFocused || (group && focused && group.contains(focused))) return editor.state.selection.from;
  return editor.state.doc.content.size;
}

/** The nearest position inside text content, looking backwards first. */
export function textPosition(doc: PmNode, position: number): number {
  const size = doc.content.size;
  const start = Math.max(0, Math.min(size, Math.round(Number.isFinite(position) ? position : size)));
  for (let p = start; p >= 0; p--) if (doc.resolve(p).parent.inlineContent) return p;
  for (let p = start + 1; p <= size; p++) if (doc.resolve(p).parent.inlineContent) return p;
  return start;
}

function charBefore($pos: ResolvedPos): string {
  if ($pos.parentOffset === 0) return "";
  return $pos.doc.textBetween($pos.pos - 1, $pos.pos, "\n", "\n");
}

function charAfter($pos: ResolvedPos): string {
  if ($pos.parentOffset >= $pos.parent.content.size) return "";
  return $pos.doc.textBetween($pos.pos, $pos.pos + 1, "\n", "\n");
}

/** The text with the spaces its neighbours at `position` call for. */
export function spacedText(doc: PmNode, position: number, text: string): string {
  const $pos = doc.resolve(position);
  const before = charBefore($pos);
  const after = charAfter($pos);
  let out = text;
  if (before !== "" && !WHITESPACE.test(before) && !WHITESPACE.test(text[0] ?? "")) out = ` ${out}`;
  if (after !== "" && !WHITESPACE.test(after) && !WHITESPACE.test(text[text.length - 1] ?? "")) out = `${out} `;
  return out;
}

function contentOf(state: EditorState, text: string): Fragment {
  const { schema } = state;
  const hardBreak = schema.nodes.hardBreak;
  const nodes: PmNode[] = [];
  text.split(/\r?\n/).forEach((line, index) => {
    if (index > 0) nodes.push(hardBreak ? hardBreak.create() : schema.text("\n"));
    if (line !== "") nodes.push(schema.text(line));
  });
  return Fragment.fromArray(nodes);
}

function insertion(state: EditorState, position: number, text: string): { tr: Transaction; end: number } {
  const at = textPosition(state.doc, position);
  const content = contentOf(state, spacedText(state.doc, at, text));
  const tr = closeHistory(state.tr).insert(at, content);
  return { tr, end: at + content.size };
}

/**
 * Inserts text at a position (one transaction, a new undo group); returns the position just
 * after it, or null when nothing was inserted.
 */
export function insertText(editor: Editor, position: number, text: string): number | null {
  if (text === "" || !usable(editor)) return null;
  const { tr, end } = insertion(editor.state, position, text);
  editor.view.dispatch(tr);
  return end;
}

function interimWidget(text: string): HTMLElement {
  const span = document.createElement("span");
  span.className = "dictation-interim";
  span.textContent = text;
  span.contentEditable = "false";
  span.setAttribute("aria-hidden", "true");
  span.style.fontStyle = "italic";
  span.style.color = "var(--fg-muted, #6b7280)";
  return span;
}

function livePlugin(anchor: number): Plugin<LiveState> {
  return new Plugin<LiveState>({
    key: DICTATION_PLUGIN,
    state: {
      init: () => ({ anchor, interim: "" }),
      apply(tr, value) {
        const meta = tr.getMeta(DICTATION_PLUGIN) as Partial<LiveState> | undefined;
        const mapped = tr.docChanged ? tr.mapping.map(value.anchor, 1) : value.anchor;
        return { anchor: meta?.anchor ?? mapped, interim: meta?.interim ?? value.interim };
      },
    },
    props: {
      decorations(state) {
        const live = DICTATION_PLUGIN.getState(state);
        if (!live || live.interim === "") return null;
        const at = Math.min(live.anchor, state.doc.content.size);
        const text = spacedText(state.doc, textPosition(state.doc, at), live.interim);
        return DecorationSet.create(state.doc, [
          Decoration.widget(at, () => interimWidget(text), { side: 1, key: `dictation-interim:${text}`, ignoreSelection: true }),
        ]);
      },
    },
  });
}

export function createPresentation(editor: Editor, mode: DictationMode): DictationPresentation {
  if (editor.isDestroyed || !editor.view) throw new Error("editor_unavailable");
  let destroyed = false;

  if (mode !== "live_raw") {
    return {
      interim() {},
      final() {},
      result(text) {
        if (destroyed) return;
        insertText(editor, insertionPoint(editor), text);
      },
      destroy() {
        destroyed = true;
      },
    };
  }

  const appliedKeys = new Set<string>();
  editor.registerPlugin(livePlugin(textPosition(editor.state.doc, insertionPoint(editor))));

  function live(): LiveState | undefined {
    return editor.isDestroyed ? undefined : DICTATION_PLUGIN.getState(editor.state);
  }

  function setInterim(text: string): void {
    const state = live();
    if (!state || state.interim === text) return;
    editor.view.dispatch(editor.state.tr.setMeta(DICTATION_PLUGIN, { interim: text }).setMeta("addToHistory", false));
  }

  return {
    interim(text) {
      if (destroyed) return;
      setInterim(text);
    },
    final(key, text) {
      if (destroyed || appliedKeys.has(key)) return;
      appliedKeys.add(key);
      const state = live();
      if (!state) return;
      if (text === "" || !usable(editor)) {
        setInterim("");
        return;
      }
      const { tr } = insertion(editor.state, state.anchor, text);
      editor.view.dispatch(tr.setMeta(DICTATION_PLUGIN, { interim: "" }));
    },
    result() {
      if (destroyed) return;
      setInterim("");
    },
    destroy() {
      if (destroyed) return;
      setInterim("");
      destroyed = true;
      if (!editor.isDestroyed) editor.unregisterPlugin(DICTATION_PLUGIN);
    },
  };
}
