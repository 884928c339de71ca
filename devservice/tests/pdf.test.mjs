// The exported PDF gives back what it was given, in any script, and keeps every line inside the
// page's margins: read with pdftotext (text and word boxes) and drawn with pdftoppm.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { renderPdf } from "../documents/pdf.mjs";

const PAGE_W = 595;
const MARGIN = 56;

const cases = [
  { name: "Greek", style: "heading", text: "Ψυχοθεραπεία και ύπνος" },
  { name: "Chinese", style: "text", text: "心理治疗记录：睡眠有所改善" },
  { name: "French", style: "muted", text: "Séance « sommeil » — 28 février, œuvre" },
  { name: "capitals", style: "subheading", text: "WWWW MMMM ".repeat(12).trim() },
  { name: "unbroken word", style: "text", text: "Anticonstitutionnellement".repeat(8) },
  { name: "mixed runs", style: "title", text: "Ελληνικά 中文 English" },
];

test("PDF text comes back in every script and stays inside the margins", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-pdf-"));
  try {
    const file = path.join(dir, "doc.pdf");
    fs.writeFileSync(file, renderPdf(cases.map(({ style, text }) => ({ style, text })), { title: "Ψ 心" }));
    const text = execFileSync("pdftotext", ["-nopgbrk", file, "-"]).toString("utf8").replace(/\s+/g, "");
    assert.ok(!text.includes("?"), `a character came out as "?": ${text}`);
    for (const c of cases) assert.ok(text.includes(c.text.replace(/\s+/g, "")), `${c.name} came back whole`);

    const boxes = execFileSync("pdftotext", ["-bbox", file, "-"]).toString("utf8");
    const words = [...boxes.matchAll(/<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)"/g)];
    assert.ok(words.length > 20, "word boxes were read");
    for (const [, xMin, xMax] of words) {
      assert.ok(Number(xMin) >= MARGIN - 1 && Number(xMax) <= PAGE_W - MARGIN + 1, `a word spans ${xMin}–${xMax}`);
    }
    // The capitals and the long word take more than one line each: wrapped, not cut off.
    const lines = execFileSync("pdftotext", ["-layout", file, "-"]).toString("utf8").split("\n");
    assert.ok(lines.filter((l) => l.includes("WWWW")).length >= 2, "the line of capitals wraps");

    execFileSync("pdftoppm", ["-r", "30", "-png", "-f", "1", "-l", "1", file, path.join(dir, "page")]);
    assert.ok(fs.readdirSync(dir).some((f) => f.startsWith("page") && f.endsWith(".png")), "the page draws");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
