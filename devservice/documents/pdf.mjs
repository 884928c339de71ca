// A small PDF writer: A4 pages of left-aligned text in DejaVu Sans (regular, bold, oblique), with
// Droid Sans Fallback for the scripts DejaVu lacks (Chinese, Japanese, Korean), each embedded as a
// subset. Lines wrap by measured width. Enough for record exports that open in every reader and
// give their text back; no images, no tables.
import fs from "node:fs";
import zlib from "node:zlib";
import { loadFont, subsetFont } from "./ttf.mjs";

const PAGE_W = 595;
const PAGE_H = 842;
const MARGIN = 56;
const TEXT_W = PAGE_W - 2 * MARGIN;

const FONT_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/droid"];
const FACES = { F1: "DejaVuSans.ttf", F2: "DejaVuSans-Bold.ttf", F3: "DejaVuSans-Oblique.ttf" };
const FALLBACK = "DroidSansFallbackFull.ttf";

const loaded = new Map();
function font(name, required) {
  if (!loaded.has(name)) {
    const dir = FONT_DIRS.find((d) => fs.existsSync(`${d}/${name}`));
    if (!dir && required) throw new Error(`font ${name} is not installed (fonts-dejavu-core, fonts-dejavu-extra)`);
    loaded.set(name, dir ? loadFont(`${dir}/${name}`) : null);
  }
  return loaded.get(name);
}

// Splits text into runs of one font: the face where it has the character, else the fallback, else
// the face's "?".
function runs(text, face) {
  const primary = font(FACES[face], true);
  const fallback = font(FALLBACK, false);
  const out = [];
  for (const ch of String(text).normalize("NFC")) {
    let cp = ch.codePointAt(0);
    if (cp === 0x09 || cp === 0x202f) cp = 0x20;
    let key = face;
    let f = primary;
    let glyph = primary.cmap.get(cp);
    if (glyph === undefined && fallback?.cmap.has(cp)) (key = "FB"), (f = fallback), (glyph = fallback.cmap.get(cp));
    if (glyph === undefined) (cp = 0x3f), (glyph = primary.cmap.get(cp));
    const last = out[out.length - 1];
    const g = { glyph, cp, width: f.widths[glyph] };
    if (last && last.key === key) last.glyphs.push(g);
    else out.push({ key, glyphs: [g] });
  }
  return out;
}

const widthOf = (text, face, size) =>
  runs(text, face).reduce((sum, r) => sum + r.glyphs.reduce((s, g) => s + g.width, 0), 0) * size / 1000;

// Wraps on spaces at the measured width of the text; a word wider than a line is cut where it
// reaches the margin.
function wrap(text, face, size) {
  const fits = (line) => widthOf(line, face, size) <= TEXT_W;
  const lines = [];
  for (const paragraph of String(text).split(/\r?\n/)) {
    let line = "";
    for (const word of paragraph.split(/ +/)) {
      let w = word;
      while (!fits(w)) {
        if (line) lines.push(line), (line = "");
        const chars = [...w];
        let n = 1;
        while (n < chars.length && fits(chars.slice(0, n + 1).join(""))) n++;
        lines.push(chars.slice(0, n).join(""));
        w = chars.slice(n).join("");
      }
      if (!line) line = w;
      else if (fits(line + " " + w)) line += " " + w;
      else lines.push(line), (line = w);
    }
    lines.push(line);
  }
  return lines;
}

const hex4 = (n) => n.toString(16).padStart(4, "0");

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
  const used = new Map(); // font key -> Map(glyph id -> code point)
  const show = (text, face, size) =>
    runs(text, face).map(({ key, glyphs }) => {
      if (!used.has(key)) used.set(key, new Map());
      for (const g of glyphs) if (!used.get(key).has(g.glyph)) used.get(key).set(g.glyph, g.cp);
      return `/${key} ${size} Tf <${glyphs.map((g) => hex4(g.glyph)).join("")}> Tj`;
    }).join(" ");

  const pages = [[]];
  let y = PAGE_H - MARGIN;
  for (const block of blocks) {
    const s = STYLES[block.style] || STYLES.text;
    const leading = s.size * 1.3;
    y -= s.before;
    for (const line of wrap(block.text ?? "", s.font, s.size)) {
      if (y - leading < MARGIN) {
        pages.push([]);
        y = PAGE_H - MARGIN;
      }
      y -= leading;
      if (line) pages[pages.length - 1].push(`BT ${MARGIN} ${y.toFixed(2)} Td ${show(line, s.font, s.size)} ET`);
    }
    y -= s.after;
  }
  const footers = pages.map((_, i) => {
    const text = `${i + 1} / ${pages.length}`;
    return `BT ${(PAGE_W - MARGIN - widthOf(text, "F1", 8)).toFixed(2)} 30 Td ${show(text, "F1", 8)} ET`;
  });

  const objects = []; // index + 1 = object number
  const add = (body) => objects.push(body) && objects.length;
  const stream = (bytes, extra = "") => {
    const packed = zlib.deflateSync(bytes);
    return Buffer.concat([Buffer.from(`<< /Length ${packed.length} /Filter /FlateDecode${extra} >>\nstream\n`), packed, Buffer.from("\nendstream")]);
  };
  const catalog = add(null);
  const pagesObj = add(null);
  const fontRefs = [];
  for (const [key, glyphs] of used) {
    const f = key === "FB" ? font(FALLBACK, true) : font(FACES[key], true);
    const ids = [...glyphs.keys()].sort((a, b) => a - b);
    const file = subsetFont(f, ids);
    const fontFile = add(stream(file, ` /Length1 ${file.length}`));
    const name = `${String.fromCharCode(65 + fontRefs.length).repeat(6)}+${f.file.split("/").pop().replace(/\.ttf$/, "")}`;
    const descriptor = add(`<< /Type /FontDescriptor /FontName /${name} /Flags ${f.italicAngle ? 96 : 32} /FontBBox [${f.bbox.join(" ")}] /ItalicAngle ${f.italicAngle} /Ascent ${f.ascent} /Descent ${f.descent} /CapHeight ${f.capHeight} /StemV 80 /FontFile2 ${fontFile} 0 R >>`);
    const widths = ids.map((g) => `${g} [${f.widths[g]}]`).join(" ");
    const cid = add(`<< /Type /Font /Subtype /CIDFontType2 /BaseFont /${name} /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor ${descriptor} 0 R /CIDToGIDMap /Identity /W [${widths}] >>`);
    const utf16 = (cp) => (cp < 0x10000 ? hex4(cp) : hex4(0xd800 + ((cp - 0x10000) >> 10)) + hex4(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    const pairs = ids.map((g) => `<${hex4(g)}> <${utf16(glyphs.get(g))}>`);
    const chunks = [];
    for (let i = 0; i < pairs.length; i += 100) chunks.push(`${Math.min(100, pairs.length - i)} beginbfchar\n${pairs.slice(i, i + 100).join("\n")}\nendbfchar`);
    const cmap = add(stream(Buffer.from(`/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n${chunks.join("\n")}\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n`)));
    fontRefs.push(`/${key} ${add(`<< /Type /Font /Subtype /Type0 /BaseFont /${name} /Encoding /Identity-H /DescendantFonts [${cid} 0 R] /ToUnicode ${cmap} 0 R >>`)} 0 R`);
  }
  const resources = `<< /Font << ${fontRefs.join(" ")} >> >>`;
  const kids = [];
  pages.forEach((ops, i) => {
    const content = add(stream(Buffer.from([...ops, footers[i]].join("\n"), "latin1")));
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
