// Reads what a PDF writer needs of a TrueType font file (glyph of a code point, advance widths,
// metrics), and writes a subset of it: the same file with the outlines of unused glyphs emptied, so
// that glyph ids stay as they are and the embedded font stays small.
import fs from "node:fs";

function tables(buf) {
  const count = buf.readUInt16BE(4);
  const out = new Map();
  for (let i = 0; i < count; i++) {
    const at = 12 + i * 16;
    out.set(buf.toString("latin1", at, at + 4), { offset: buf.readUInt32BE(at + 8), length: buf.readUInt32BE(at + 12) });
  }
  return out;
}

// The Unicode cmap (format 12 where present, else format 4) as a Map from code point to glyph id.
function readCmap(buf, cmap) {
  const n = buf.readUInt16BE(cmap.offset + 2);
  let best = null;
  for (let i = 0; i < n; i++) {
    const at = cmap.offset + 4 + i * 8;
    const platform = buf.readUInt16BE(at);
    const encoding = buf.readUInt16BE(at + 2);
    const sub = cmap.offset + buf.readUInt32BE(at + 4);
    const format = buf.readUInt16BE(sub);
    if (platform === 3 && encoding === 10 && format === 12) best = { sub, format };
    else if (!best && ((platform === 3 && encoding === 1) || platform === 0) && format === 4) best = { sub, format };
  }
  if (!best) throw new Error("font has no Unicode cmap");
  const map = new Map();
  const { sub, format } = best;
  if (format === 12) {
    const groups = buf.readUInt32BE(sub + 12);
    for (let g = 0; g < groups; g++) {
      const at = sub + 16 + g * 12;
      const start = buf.readUInt32BE(at);
      const end = buf.readUInt32BE(at + 4);
      const glyph = buf.readUInt32BE(at + 8);
      for (let cp = start; cp <= end; cp++) map.set(cp, glyph + cp - start);
    }
    return map;
  }
  const segs = buf.readUInt16BE(sub + 6) / 2;
  const ends = sub + 14;
  const starts = ends + segs * 2 + 2;
  const deltas = starts + segs * 2;
  const ranges = deltas + segs * 2;
  for (let s = 0; s < segs; s++) {
    const end = buf.readUInt16BE(ends + s * 2);
    const start = buf.readUInt16BE(starts + s * 2);
    const delta = buf.readInt16BE(deltas + s * 2);
    const rangeAt = ranges + s * 2;
    const range = buf.readUInt16BE(rangeAt);
    for (let cp = start; cp <= end && cp !== 0xffff; cp++) {
      let glyph;
      if (range === 0) glyph = (cp + delta) & 0xffff;
      else {
        const raw = buf.readUInt16BE(rangeAt + range + (cp - start) * 2);
        glyph = raw === 0 ? 0 : (raw + delta) & 0xffff;
      }
      if (glyph) map.set(cp, glyph);
    }
  }
  return map;
}

export function loadFont(file) {
  const buf = fs.readFileSync(file);
  const t = tables(buf);
  const need = (tag) => {
    const entry = t.get(tag);
    if (!entry) throw new Error(`${file}: no ${tag} table`);
    return entry;
  };
  const head = need("head").offset;
  const hhea = need("hhea").offset;
  const unitsPerEm = buf.readUInt16BE(head + 18);
  const scale = 1000 / unitsPerEm;
  const numGlyphs = buf.readUInt16BE(need("maxp").offset + 4);
  const numMetrics = buf.readUInt16BE(hhea + 34);
  const hmtx = need("hmtx").offset;
  const widths = new Array(numGlyphs);
  for (let g = 0; g < numGlyphs; g++) {
    widths[g] = Math.round(buf.readUInt16BE(hmtx + 4 * Math.min(g, numMetrics - 1)) * scale);
  }
  const post = t.get("post");
  const os2 = t.get("OS/2");
  return {
    file,
    buf,
    tables: t,
    cmap: readCmap(buf, need("cmap")),
    widths,
    longLoca: buf.readInt16BE(head + 50) === 1,
    numGlyphs,
    bbox: [0, 2, 4, 6].map((o) => Math.round(buf.readInt16BE(head + 36 + o) * scale)),
    ascent: Math.round(buf.readInt16BE(hhea + 4) * scale),
    descent: Math.round(buf.readInt16BE(hhea + 6) * scale),
    capHeight: os2 && os2.length >= 90 ? Math.round(buf.readInt16BE(os2.offset + 88) * scale) : 700,
    italicAngle: post ? buf.readInt32BE(post.offset + 4) / 65536 : 0,
  };
}

// The same font with every glyph outside `used` (and the components of those kept) emptied.
export function subsetFont(font, used) {
  const { buf, tables: t, numGlyphs, longLoca } = font;
  const loca = t.get("loca").offset;
  const glyf = t.get("glyf").offset;
  const at = (g) => (longLoca ? buf.readUInt32BE(loca + 4 * g) : buf.readUInt16BE(loca + 2 * g) * 2);
  const keep = new Set([0, ...used]);
  const todo = [...keep];
  while (todo.length) {
    const g = todo.pop();
    const start = glyf + at(g);
    if (at(g + 1) === at(g) || buf.readInt16BE(start) >= 0) continue;
    // A composite glyph: follow its components.
    let p = start + 10;
    for (;;) {
      const flags = buf.readUInt16BE(p);
      const component = buf.readUInt16BE(p + 2);
      if (!keep.has(component)) keep.add(component), todo.push(component);
      p += 4 + (flags & 1 ? 4 : 2) + (flags & 8 ? 2 : flags & 0x40 ? 4 : flags & 0x80 ? 8 : 0);
      if (!(flags & 0x20)) break;
    }
  }
  const pieces = [];
  const offsets = [0];
  let size = 0;
  for (let g = 0; g < numGlyphs; g++) {
    if (keep.has(g)) {
      const piece = buf.subarray(glyf + at(g), glyf + at(g + 1));
      pieces.push(piece);
      size += piece.length;
      if (size % 4) pieces.push(Buffer.alloc(4 - (size % 4))), (size += 4 - (size % 4));
    }
    offsets.push(size);
  }
  const newLoca = Buffer.alloc(4 * (numGlyphs + 1));
  offsets.forEach((o, g) => newLoca.writeUInt32BE(o, 4 * g));
  const newHead = Buffer.from(buf.subarray(t.get("head").offset, t.get("head").offset + t.get("head").length));
  newHead.writeInt16BE(1, 50); // long offsets in the new loca
  newHead.writeUInt32BE(0, 8); // whole-file checksum adjustment: not used by readers
  const replaced = { glyf: Buffer.concat(pieces), loca: newLoca, head: newHead };
  const keepTables = ["cmap", "cvt ", "fpgm", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "OS/2", "post", "prep"];
  const chosen = keepTables.filter((tag) => t.has(tag)).map((tag) => {
    const { offset, length } = t.get(tag);
    return { tag, data: replaced[tag] ?? buf.subarray(offset, offset + length) };
  });
  const header = Buffer.alloc(12 + 16 * chosen.length);
  header.writeUInt32BE(0x00010000, 0);
  header.writeUInt16BE(chosen.length, 4);
  let pow = 1;
  while (pow * 2 <= chosen.length) pow *= 2;
  header.writeUInt16BE(pow * 16, 6);
  header.writeUInt16BE(Math.log2(pow), 8);
  header.writeUInt16BE(chosen.length * 16 - pow * 16, 10);
  const body = [];
  let offset = header.length;
  chosen.forEach(({ tag, data }, i) => {
    const padded = data.length % 4 ? Buffer.concat([data, Buffer.alloc(4 - (data.length % 4))]) : data;
    let sum = 0;
    for (let p = 0; p < padded.length; p += 4) sum = (sum + padded.readUInt32BE(p)) >>> 0;
    header.write(tag, 12 + 16 * i, "latin1");
    header.writeUInt32BE(sum, 12 + 16 * i + 4);
    header.writeUInt32BE(offset, 12 + 16 * i + 8);
    header.writeUInt32BE(data.length, 12 + 16 * i + 12);
    body.push(padded);
    offset += padded.length;
  });
  return Buffer.concat([header, ...body]);
}
