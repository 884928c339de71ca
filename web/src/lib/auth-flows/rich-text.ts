// Catalogue texts with bold parts ("<strong>…</strong>") rendered as elements, never as markup:
// values inserted into such a text (an e-mail address) always stay plain text.

export interface TextPart {
  text: string;
  strong: boolean;
}

const PLACEHOLDER = "\u0000";

/**
 * Splits a message into plain and bold parts. `render` receives a stand-in for each value and
 * returns the translated text; only the catalogue's own "<strong>" tags make bold parts, and the
 * values are put back into the parts as text afterwards.
 */
export function richText<K extends string>(render: (values: Record<K, string>) => string, values: Record<K, string>): TextPart[] {
  const names = Object.keys(values) as K[];
  const stand = Object.fromEntries(names.map((name, i) => [name, `${PLACEHOLDER}${i}${PLACEHOLDER}`])) as Record<K, string>;
  const template = render(stand);
  const fill = (text: string) =>
    text.replace(new RegExp(`${PLACEHOLDER}(\\d+)${PLACEHOLDER}`, "g"), (_, index: string) => values[names[Number(index)]]);
  const parts: TextPart[] = [];
  const tag = /<strong>([\s\S]*?)<\/strong>/g;
  let last = 0;
  for (let match = tag.exec(template); match; match = tag.exec(template)) {
    if (match.index > last) parts.push({ text: fill(template.slice(last, match.index)), strong: false });
    parts.push({ text: fill(match[1]), strong: true });
    last = match.index + match[0].length;
  }
  if (last < template.length) parts.push({ text: fill(template.slice(last)), strong: false });
  return parts;
}
