// Keyboard helpers of the journeys: the page's Tab stops against its focusable controls, and the
// focus ring's contrast read from pixels (the control focused against the same control blurred).
import zlib from "node:zlib";

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG (as the browser's screenshots are). */
export function decodePng(buffer) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString("latin1", offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || interlace !== 0 || (colour !== 2 && colour !== 6)) throw new Error(`unsupported PNG: depth ${depth}, colour ${colour}, interlace ${interlace}`);
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") data.push(body);
    else if (type === "IEND") break;
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) line.copy(pixels, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, pixels };
}

function luminance(r, g, b) {
  const lin = (v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(p, q) {
  const a = luminance(...p);
  const b = luminance(...q);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

/**
 * The focus indicator of the focused element, from two pictures of the area around it: focused
 * and blurred. Resolves to {pixels, perimeter, best}: how many pixels changed by at least 3:1, the
 * element's perimeter in pixels (a one-pixel ring all round), and the highest contrast seen.
 */
export async function focusRing(page, margin = 6) {
  const box = await page.evaluate(() => {
    const el = document.activeElement;
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const viewport = page.viewportSize();
  const x = Math.max(0, Math.floor(box.x - margin));
  const y = Math.max(0, Math.floor(box.y - margin));
  const clip = {
    x,
    y,
    width: Math.min(viewport.width, Math.ceil(box.x + box.width + margin)) - x,
    height: Math.min(viewport.height, Math.ceil(box.y + box.height + margin)) - y,
  };
  const shot = async () => decodePng(await page.screenshot({ clip, animations: "disabled", caret: "hide" }));
  const focused = await shot();
  await page.evaluate(() => {
    window.__focusRingElement = document.activeElement;
    document.activeElement.blur();
  });
  const blurred = await shot();
  // Focused again from the keyboard's point of view: the last input was a key, so the browser
  // shows the ring for a scripted focus too.
  await page.evaluate(() => window.__focusRingElement.focus({ preventScroll: true }));
  let pixels = 0;
  let best = 1;
  for (let i = 0; i < focused.pixels.length; i += 3) {
    const ratio = contrast([focused.pixels[i], focused.pixels[i + 1], focused.pixels[i + 2]], [blurred.pixels[i], blurred.pixels[i + 1], blurred.pixels[i + 2]]);
    if (ratio >= 3) pixels++;
    if (ratio > best) best = ratio;
  }
  return { pixels, perimeter: Math.round(2 * (box.width + box.height)), best: Math.round(best * 100) / 100 };
}

/** A short description of the focused element, for messages. */
export const describeFocused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "(nothing)";
    const name = el.getAttribute("aria-label") || el.textContent?.trim().replace(/\s+/g, " ").slice(0, 40) || el.getAttribute("placeholder") || el.getAttribute("name") || "";
    return `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[role=${el.getAttribute("role")}]` : ""} "${name}"`;
  });

/**
 * What Tab should reach: every visible, enabled control not taken out of the order, in document
 * order; of a group of radio buttons only the checked one (or the first). Each as {id, what}: the
 * id the walk gives the element, and a short description.
 */
export function tabbableControls(page) {
  return page.evaluate(() => {
    window.__tabIds ??= new WeakMap();
    window.__tabNext ??= 0;
    const selector = "a[href], button, input, select, textarea, summary, [tabindex], [contenteditable=true]";
    const groups = new Set();
    const out = [];
    for (const el of document.querySelectorAll(selector)) {
      if (el.disabled || el.closest("[inert], [aria-hidden=true]")) continue;
      if (el.getAttribute("tabindex") === "-1" || (el.type === "hidden" && el.tagName === "INPUT")) continue;
      if (el.tagName === "SUMMARY" && el.parentElement?.tagName !== "DETAILS") continue;
      if (el.closest("details:not([open])") && el.tagName !== "SUMMARY") continue;
      const style = getComputedStyle(el);
      if (el.getClientRects().length === 0 || style.visibility === "hidden") continue;
      if (el.type === "radio") {
        const group = el.name || el.closest("[role=radiogroup]");
        if (groups.has(group)) continue;
        const checked = el.name ? document.querySelector(`input[type=radio][name="${CSS.escape(el.name)}"]:checked`) : null;
        if (checked && checked !== el) continue;
        groups.add(group);
      }
      if (!window.__tabIds.has(el)) window.__tabIds.set(el, window.__tabNext++);
      const name = el.getAttribute("aria-label") || el.textContent?.trim().replace(/\s+/g, " ").slice(0, 40) || el.getAttribute("placeholder") || el.getAttribute("name") || "";
      out.push({ id: window.__tabIds.get(el), what: `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[role=${el.getAttribute("role")}]` : ""} "${name}"` });
    }
    return out;
  });
}

function changed(before, after) {
  const drawn = after.filter((e) => !before.some((b) => b.id === e.id)).map((e) => e.what);
  const gone = before.filter((b) => !after.some((e) => e.id === b.id)).map((b) => b.what);
  return (drawn.length ? `; drawn during the walk: ${drawn.join("; ")}` : "") + (gone.length ? `; gone during the walk: ${gone.join("; ")}` : "");
}

/**
 * Presses Tab from the top of the page until the focus comes round again, checking at each stop
 * that a ring of at least 3:1 shows. Resolves to the stops (descriptions) and the controls the
 * page holds that Tab should reach, in document order; `problems` gets every fault.
 */
export async function walkTabStops(page, problems, { max = 120, ring = true } = {}) {
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.__tabIds = new WeakMap();
    window.__tabNext = 0;
  });
  // The controls as the walk starts: a difference at the end names what was drawn or removed
  // while Tab went round (a page still drawing, not a keyboard fault of its own).
  const before = await tabbableControls(page);
  const stops = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      if (!window.__tabIds.has(el)) window.__tabIds.set(el, window.__tabNext++);
      return window.__tabIds.get(el);
    });
    if (id === null || stops.some((s) => s.id === id)) break;
    const what = await describeFocused(page);
    stops.push({ id, what });
    if (ring) {
      const measured = await focusRing(page);
      // A one-pixel ring round the box, less what rounded corners take off it.
      if (measured.pixels < 0.9 * measured.perimeter) {
        problems.push(`${what}: focus ring too faint (${measured.pixels} pixels at 3:1 or more, a ring round it needs ${Math.ceil(0.9 * measured.perimeter)}; best ${measured.best}:1)`);
      }
    }
  }
  const expected = await tabbableControls(page);
  const reached = stops.map((s) => s.id);
  const expectedIds = expected.map((e) => e.id);
  if (reached.join(",") !== expectedIds.join(",")) {
    const missed = expected.filter((e) => !reached.includes(e.id)).map((e) => `${e.id} ${e.what}`);
    const extra = reached.filter((id) => !expectedIds.includes(id));
    problems.push(
      `Tab order differs from the page's controls in document order: reached ${reached.length}, expected ${expected.length}` +
        (missed.length ? `; never reached: ${missed.join("; ")}` : "") +
        (extra.length ? `; unexpected stops: ${stops.filter((s) => extra.includes(s.id)).map((s) => s.what).join("; ")}` : "") +
        (!missed.length && !extra.length ? "; out of order" : "") +
        changed(before, expected),
    );
  }
  return stops;
}
