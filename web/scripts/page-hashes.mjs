// Script hashes of a built interface, computed as the embedding step does: one SHA-256 per .js
// file (of its text with LF line endings) and one per inline script of a page (the exact text
// between its opening and closing tag), each written 'sha256-<base64>'.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

export function sourceExpression(bytes) {
  return `'sha256-${crypto.createHash("sha256").update(bytes).digest("base64")}'`;
}

export function walk(dir, base = dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full, base));
    else out.push("/" + path.relative(base, full).split(path.sep).join("/"));
  }
  return out.sort();
}

/** The inline scripts of a page: the text between the tags of every <script> without src. */
export function inlineScripts(html) {
  const scripts = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  let match;
  while ((match = re.exec(html))) {
    if (/\bsrc\s*=/.test(match[1])) continue;
    scripts.push(match[2]);
  }
  return scripts;
}

export function fileScriptHashes(buildDir) {
  return walk(buildDir)
    .filter((p) => p.endsWith(".js"))
    .map((p) => {
      const text = fs.readFileSync(path.join(buildDir, p)).toString("utf8").replace(/\r\n/g, "\n");
      return sourceExpression(Buffer.from(text, "utf8"));
    });
}

export function pageInlineHashes(buildDir, page) {
  const html = fs.readFileSync(path.join(buildDir, page), "utf8");
  return inlineScripts(html).map((text) => sourceExpression(Buffer.from(text, "utf8")));
}
