// The theme colours of app.css, read from the file itself: every text colour keeps a contrast of
// at least 4.5:1 (WCAG AA for body text) on the fill it is drawn on, in both themes.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const css = fs.readFileSync(path.resolve(__dirname, "../../src/app.css"), "utf8");

function themeColours(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const block = css.slice(start, css.indexOf("}", start));
  return Object.fromEntries([...block.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6})\s*;/gi)].map((m) => [m[1], m[2]]));
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const light = themeColours(":root");
const dark = { ...light, ...themeColours(":root.dark") };

// [text, fill]
const pairs: Array<[string, string]> = [
  ["fg", "bg"],
  ["fg-muted", "bg"],
  ["fg", "bg-muted"],
  ["primary-fg", "primary"],
  ["primary", "bg"],
  ["danger-fg", "danger"],
  ["danger", "danger-bg"],
  ["danger", "bg"],
  ["warning", "warning-bg"],
];

describe.each([
  ["light", light],
  ["dark", dark],
])("the %s theme", (_name, colours) => {
  it.each(pairs)("%s on %s reads at 4.5:1 or more", (text, fill) => {
    expect(colours[text], text).toMatch(/^#/);
    expect(colours[fill], fill).toMatch(/^#/);
    expect(contrast(colours[text], colours[fill])).toBeGreaterThanOrEqual(4.5);
  });
});

// The contrasts above hold only where app.css draws the button: a component's scoped rule for one
// of its looks (say `.danger { color: var(--danger) }`) outranks `.button.danger` and can leave a
// label in the colour of its own fill.
describe("the button looks of app.css", () => {
  const looks = [...css.matchAll(/^\.button\.([\w-]+)\s*\{/gm)].map((match) => match[1]);
  const root = path.resolve(__dirname, "../../src");
  const components = (fs.readdirSync(root, { recursive: true }) as string[]).filter((file) => file.endsWith(".svelte"));

  it("are found in app.css", () => {
    expect(looks).toEqual(expect.arrayContaining(["secondary", "danger"]));
  });

  it("are not restyled by a component's own styles", () => {
    const restyled: string[] = [];
    for (const file of components) {
      const source = fs.readFileSync(path.join(root, file), "utf8");
      for (const [, style] of source.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)) {
        for (const [, selectors] of style.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{/g)) {
          for (const selector of selectors.split(",")) {
            // The element a rule draws is its selector's last compound (`.block h3` draws an h3).
            const drawn = selector.trim().split(/[\s>+~]+/).pop() ?? "";
            for (const look of looks) {
              if (new RegExp(`\\.${look}(?![\\w-])`).test(drawn)) restyled.push(`${file}: ${selector.trim()}`);
            }
          }
        }
      }
    }
    expect(restyled).toEqual([]);
  });
});
