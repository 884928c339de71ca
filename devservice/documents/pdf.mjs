// A small PDF writer: A4 pages of left-aligned text in the standard Helvetica faces (no embedded
// fonts), WinAnsi-encoded so that French text keeps its accents. Enough for record exports that
// open in every reader; no images, no tables.
const PAGE_W = 595;
const PAGE_H = 842;
const MARGIN = 56;

// Code points of Windows-1252 in 0x80-0x9F; the rest of Latin-1 maps to itself.
const CP1252 = new Map([
  [0x20ac, 0x80], [0x201a, 0x82], [0x0192, 0x83], [0x201e, 0x84], [0x2026, 0x85], [0x2020, 0x86],
  [0x2021, 0x87], [0x02c6, 0x88], [0x2030, 0x89], [0x0160, 0x8a], [0x2039, 0x8b], [0x0152, 0x8c],
  [0x017d, 0x8e], [0x2018, 0x91], [0x2019, 0x92], [0x201c, 0x93], [0x201d, 0x94], [0x2022, 0x95],
  [0x2013, 0x96], [0x2014, 0x97], [0x02dc, 0x98], [0x2122, 0x99], [0x0161, 0x9a], [0x203a, 0x9b],
  [0x0153, 0x9c], [0x017e, 0x9e], [0x0178, 0x9f],
]);

function winAnsi(text) {
  const bytes = [];
  for (const ch of text.normalize("NFC")) {
    const cp = ch.codePointAt(0);
    if (cp === 0x202f || cp === 0x00a0) bytes.push(0x20);
    else if (cp >= 0x20 && cp < 0x7f) bytes.push(cp);
    else if (cp >= 0xa0 && cp <= 0xff) bytes.push(cp);
    else if (CP1252.has(cp)) bytes.push(CP1252.get(cp));
    else if (cp === 0x09) bytes.push(0x20);
    else bytes.push(0x3f); // "?" for what the standard faces cannot show
  }
  return bytes;
}

// A literal string: bytes, with the three special characters escaped and the rest octal when high.
function literal(text) {
  let out = "(";
  for (const b of winAnsi(text)) {
    if (b === 0x28 || b === 0x29 || b === 0x5c) out += "\\" + String.fromCharCode(b);
    else if (b < 0x20 || b > 0x7e) out += "\\" + b.toString(8).padStart(3, "0");
    else out += String.fromCharCode(b);
  }
  return out + ")";
}

// A text string outside content streams (document information): UTF-16BE with its byte order mark.
function unicodeString(text) {
  const units = [0xfeff, ...[...String(text)].flatMap((ch) => {
    const cp = ch.codePointAt(0);
    if (cp < 0x10000) return [cp];
    const v = cp - 0x10000;
    return [0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff)];
  })];
  return "<" + units.map((u) => u.toString(16).padStart(4, "0")).join("") + ">";
}

// Wraps on spaces at a character budget that suits the face and size (Helvetica's average
// advance is about half the size; capitals are wider, so the budget keeps a margin).
function wrap(text, size) {
  const budget = Math.floor((PAGE_W - 2 * MARGIN) / (size * 0.56));
  const lines = [];
  for (const paragraph of String(text).split(/\r?\n/)) {
    let line = "";
    for (const word of paragraph.split(/ +/)) {
      let w = word;
      while (w.length > budget) {
        if (line) lines.push(line), (line = "");
        lines.push(w.slice(0, budget));
        w = w.slice(budget);
      }
      if (!line) line = w;
      else if (line.length + 1 + w.length <= budget) line += " " + w;
      else lines.push(line), (line = w);
    }
    lines.push(line);
  }
  return lines;
}

const STYLES = {
  title: { font: "F2", size: 18, before: 0, after: 10 },
  heading: { font: "F2", size: 14, before: 14, after: 6 },
  subheading: { font: "F2", size: 11.5, before: 10, after: 3 },
  text: { font: "F1", size: 10.5, before: 0, after: 4 },
  muted: { font: "F3", size: 9.5, before: 0, after: 4 },
};

/**
 * blocks: [{style: "title"|"heading"|"subheading"|"text"|"muted", text}]
 * Returns the PDF file as a Buffer.
 */
export function renderPdf(blocks, { title = "Document", author = "Sarvo" } = {}) {
  const pages = [[]];
  let y = PAGE_H - MARGIN;
  for (const block of blocks) {
    const s = STYLES[block.style] || STYLES.text;
    const leading = s.size * 1.3;
    y -= s.before;
    for (const line of wrap(block.text ?? "", s.size)) {
      if (y - leading < MARGIN) {
        pages.push([]);
        y = PAGE_H - MARGIN;
      }
      y -= leading;
      if (line) pages[pages.length - 1].push(`BT /${s.font} ${s.size} Tf ${MARGIN} ${y.toFixed(2)} Td ${literal(line)} Tj ET`);
    }
    y -= s.after;
  }

  const objects = []; // index + 1 = object number
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add(null);
  const pagesObj = add(null);
  const fonts = {
    F1: add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
    F2: add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>"),
    F3: add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Oblique /Encoding /WinAnsiEncoding >>"),
  };
  const resources = `<< /Font << /F1 ${fonts.F1} 0 R /F2 ${fonts.F2} 0 R /F3 ${fonts.F3} 0 R >> >>`;
  const kids = [];
  pages.forEach((ops, i) => {
    const footer = `BT /F1 8 Tf ${PAGE_W - MARGIN - 30} 30 Td ${literal(`${i + 1} / ${pages.length}`)} Tj ET`;
    const stream = Buffer.from([...ops, footer].join("\n"), "latin1");
    const content = add(Buffer.concat([Buffer.from(`<< /Length ${stream.length} >>\nstream\n`), stream, Buffer.from("\nendstream")]));
    kids.push(add(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 ${PAGE_W} ${PAGE_H}] /Resources ${resources} /Contents ${content} 0 R >>`));
  });
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;
  const info = add(`<< /Title ${unicodeString(title)} /Author ${unicodeString(author)} /Producer (Sarvo development service) >>`);

  const parts = [Buffer.from("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "latin1")];
  let offset = parts[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    const chunk = Buffer.concat([
      Buffer.from(`${i + 1} 0 obj\n`),
      Buffer.isBuffer(body) ? body : Buffer.from(body, "latin1"),
      Buffer.from("\nendobj\n"),
    ]);
    offsets.push(offset);
    parts.push(chunk);
    offset += chunk.length;
  });
  const xref = [`xref\n0 ${objects.length + 1}\n`, "0000000000 65535 f \n", ...offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`)].join("");
  parts.push(Buffer.from(xref + `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R /Info ${info} 0 R >>\nstartxref\n${offset}\n%%EOF\n`, "latin1"));
  return Buffer.concat(parts);
}
