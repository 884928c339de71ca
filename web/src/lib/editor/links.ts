// Link addresses of the editors. An address whose scheme could run code or reach local files is
// never a link target, however it enters the document: read from Markdown, pasted, typed,
// auto-detected or set in the link dialog.
import Link, { isAllowedUri } from "@tiptap/extension-link";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { isDesktopShell } from "$lib/native/bridge";
import { DesktopShellAdapter } from "$lib/native/shell";

const REFUSED_SCHEMES = ["javascript:", "data:", "vbscript:", "file:"];
// Browsers drop ASCII tabs and newlines anywhere in an address and trim controls and spaces at
// its ends, so "java\tscript:" runs as "javascript:". Look at the address as they do.
const IGNORED_BY_BROWSERS = /[\u0000-\u0020\u007f-\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000\ufeff]/g;

// Markdown and HTML readers decode character references in an address ("javascript&#58;…"), and
// so may whoever renders the stored text later.
const NAMED_REFERENCES: Record<string, string> = { colon: ":", tab: "\t", newline: "\n" };
function decodeReferences(address: string): string {
  return address.replace(/&(#x[0-9a-f]+|#\d+|colon|tab|newline);?/gi, (whole, name: string) => {
    const lower = name.toLowerCase();
    if (lower in NAMED_REFERENCES) return NAMED_REFERENCES[lower];
    const code = lower.startsWith("#x") ? parseInt(lower.slice(2), 16) : parseInt(lower.slice(1), 10);
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

/** True when the address must never become a link target. */
export function isRefusedLinkAddress(address: string): boolean {
  const seen = decodeReferences(address).replace(IGNORED_BY_BROWSERS, "").toLowerCase();
  return REFUSED_SCHEMES.some((scheme) => seen.startsWith(scheme));
}

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** The address the link dialog sets: trimmed, and https when it names no scheme. */
export function linkDialogAddress(input: string): string {
  const address = input.trim();
  // A refused address stays as it is, so that setting it fails rather than making "https://java…".
  if (address === "" || isRefusedLinkAddress(address) || HAS_SCHEME.test(address) || address.startsWith("/") || address.startsWith("#")) return address;
  return `https://${address}`;
}

interface AllowContext {
  defaultValidate: (url: string) => boolean;
}

function allowed(url: string | null | undefined, context: AllowContext): boolean {
  if (!url) return false;
  return !isRefusedLinkAddress(url) && context.defaultValidate(url);
}

const removeRefusedLinks = new PluginKey("removeRefusedLinks");
const linkClicks = new PluginKey("linkClicks");

/** Opens a link of a read-only field: the system browser in the shell, a new tab in a browser. */
export function openLink(href: string): void {
  if (isRefusedLinkAddress(href)) return;
  if (isDesktopShell()) {
    DesktopShellAdapter.openUrl(href).catch((error) => console.error("[editor] the link could not be opened", error));
    return;
  }
  window.open(href, "_blank", "noopener,noreferrer");
}

/**
 * The editors' link feature: detected while typing, https where no scheme is given, opened by a
 * click only when the editor is not editable, and never with a refused address.
 */
export const SafeLink = Link.extend({
  // Markdown links with a refused target keep their text and lose the link.
  parseMarkdown(token, helpers) {
    const href = typeof token.href === "string" ? token.href : "";
    const content = helpers.parseInline(token.tokens || []);
    const protocols = this.options.protocols;
    if (!allowed(href, { defaultValidate: (url) => !!isAllowedUri(url, protocols) })) return content;
    return helpers.applyMark("link", content, { href, title: token.title || null });
  },

  renderMarkdown(node, helpers, context) {
    const href = (node.attrs?.href as string | undefined) ?? "";
    if (isRefusedLinkAddress(href)) return helpers.renderChildren(node);
    const render = this.parent as unknown as (n: typeof node, h: typeof helpers, c: typeof context) => string;
    return render(node, helpers, context);
  },

  // Whatever else brings a link in (a command, pasted content, inserted JSON), a refused target
  // is taken off again in the same step.
  addProseMirrorPlugins() {
    const type = this.type;
    const parentPlugins = this.parent?.() ?? [];
    return [
      ...parentPlugins,
      // A click on a link opens it only while the field is not editable; while editing, a click
      // only places the cursor.
      new Plugin({
        key: linkClicks,
        props: {
          handleDOMEvents: {
            click(view, event) {
              const target = event.target instanceof Element ? event.target.closest("a") : null;
              if (!target || !view.dom.contains(target)) return false;
              event.preventDefault();
              if (!view.editable && event.button === 0) openLink(target.getAttribute("href") ?? "");
              return true;
            },
          },
        },
      }),
      new Plugin({
        key: removeRefusedLinks,
        appendTransaction(transactions, _old, state) {
          if (!transactions.some((tr) => tr.docChanged)) return null;
          let tr = null as ReturnType<typeof state.tr.removeMark> | null;
          state.doc.descendants((child, pos) => {
            if (!child.isText) return;
            for (const mark of child.marks) {
              if (mark.type === type && isRefusedLinkAddress(String(mark.attrs.href ?? ""))) {
                tr = (tr ?? state.tr).removeMark(pos, pos + child.nodeSize, mark);
              }
            }
          });
          return tr;
        },
      }),
    ];
  },
}).configure({
  autolink: true,
  linkOnPaste: true,
  // The plugin above decides about clicks (the kit's own would open links while editing).
  openOnClick: false,
  defaultProtocol: "https",
  HTMLAttributes: { rel: "noopener noreferrer nofollow", target: "_blank" },
  isAllowedUri: (url, context) => allowed(url, context),
  shouldAutoLink: (url) => !isRefusedLinkAddress(url) && defaultShouldAutoLink(url),
});

// The link feature's own test of detected addresses, kept beside the refused schemes.
function defaultShouldAutoLink(url: string): boolean {
  const hasProtocol = /^[a-z][a-z0-9+.-]*:\/\//i.test(url);
  const hasMaybeProtocol = /^[a-z][a-z0-9+.-]*:/i.test(url);
  if (hasProtocol || (hasMaybeProtocol && !url.includes("@"))) return true;
  const hostname = (url.includes("@") ? url.split("@").pop()! : url).split(/[/?#:]/)[0];
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(hostname)) return false;
  return /\./.test(hostname);
}
