// Bundle sizes of the built interface: raw, gzip and brotli, for what the first page needs
// (inline scripts, the public environment, every module the page preloads and their static
// imports) and for everything shipped. Printed with the ratio to the 150 KB compressed goal of
// the initial script. Also where
// the text editor went: the chunks that carry its engine (ProseMirror, under Tiptap), with their
// static imports, should be outside the initial script and loaded by a dynamic import() only.
//
//   node bench/bundle-size.mjs [build folder]
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { inlineScripts, walk } from "../scripts/page-hashes.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const dir = path.resolve(process.argv[2] ?? path.join(webDir, "build"));
if (!fs.existsSync(path.join(dir, "index.html"))) {
  console.error(`no build in ${dir}: run npm run build first`);
  process.exit(1);
}

const read = (p) => fs.readFileSync(path.join(dir, p));
const sizes = (buffers) => {
  const raw = buffers.reduce((n, b) => n + b.length, 0);
  const gzip = buffers.reduce((n, b) => n + zlib.gzipSync(b, { level: 9 }).length, 0);
  const brotli = buffers.reduce(
    (n, b) => n + zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
    0,
  );
  return { raw, gzip, brotli };
};

const html = read("/index.html").toString("utf8");
const inline = inlineScripts(html).map((s) => Buffer.from(s, "utf8"));

// The module graph of the first page: preloads, the loader's imports, then static imports.
const initial = new Set(["/_app/env.js"]);
for (const m of html.matchAll(/<link href="([^"]+\.js)" rel="modulepreload">/g)) initial.add(m[1]);
for (const m of html.matchAll(/import\("([^"]+\.js)"\)/g)) initial.add(m[1]);
const queue = [...initial];
while (queue.length) {
  const file = queue.pop();
  const text = read(file).toString("utf8");
  for (const m of text.matchAll(/(?:^|[;}\s])import\s*(?:[^"'()]*?from\s*)?["']([^"']+\.js)["']/g)) {
    const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1]));
    if (!initial.has(target) && fs.existsSync(path.join(dir, target))) {
      initial.add(target);
      queue.push(target);
    }
  }
}

const all = walk(dir);
const js = all.filter((p) => p.endsWith(".js"));
const css = all.filter((p) => p.endsWith(".css"));
const initialJs = sizes([...inline, ...[...initial].map(read)]);
const totalJs = sizes([...inline, ...js.map(read)]);
const totalCss = sizes(css.map(read));
const everything = sizes(all.map(read));

// The editor's chunks: those that carry ProseMirror (its class names), then what they import
// that the initial script does not.
const staticImports = (file) => {
  const out = [];
  const text = read(file).toString("utf8");
  for (const m of text.matchAll(/(?:^|[;}\s])import\s*(?:[^"'()]*?from\s*)?["']([^"']+\.js)["']/g)) {
    const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1]));
    if (fs.existsSync(path.join(dir, target))) out.push(target);
  }
  return out;
};
const editorCore = js.filter((p) => read(p).toString("utf8").includes("ProseMirror"));
const editor = new Set(editorCore);
for (const pending = [...editorCore]; pending.length; ) {
  for (const target of staticImports(pending.pop())) {
    if (!editor.has(target) && !initial.has(target)) {
      editor.add(target);
      pending.push(target);
    }
  }
}
const editorInInitial = editorCore.filter((p) => initial.has(p));
// Who else names one of the chunks that carry it, and how: a static import pulls it in with the module, a
// dynamic import() (or the bundler's preload list of one) only when it is asked for.
const users = [];
for (const p of js) {
  if (editor.has(p)) continue;
  const statics = staticImports(p).filter((t) => editorCore.includes(t));
  const text = read(p).toString("utf8");
  const named = editorCore.some((t) => text.includes(path.posix.basename(t)));
  if (statics.length) users.push(`${path.posix.basename(p)} (static)`);
  else if (named) users.push(`${path.posix.basename(p)} (on demand)`);
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const row = (name, s, files) =>
  console.log(`${name.padEnd(22)} ${String(files).padStart(4)} files  raw ${kb(s.raw).padStart(10)}  gzip ${kb(s.gzip).padStart(9)}  brotli ${kb(s.brotli).padStart(9)}`);
row("initial script", initialJs, initial.size + inline.length);
row("all scripts", totalJs, js.length + inline.length);
row("style sheets", totalCss, css.length);
row("everything shipped", everything, all.length);
console.log(`initial script / 150 KB goal (gzip): ${(initialJs.gzip / (150 * 1024)).toFixed(2)}  (brotli: ${(initialJs.brotli / (150 * 1024)).toFixed(2)})`);
if (editorCore.length === 0) {
  console.log("editor: no chunk carries ProseMirror (the marker was not found)");
} else {
  row("editor (lazy chunks)", sizes([...editor].map(read)), editor.size);
  console.log(
    `editor in the initial script: ${editorInInitial.length ? `YES (${editorInInitial.join(", ")})` : "no"}; ` +
      `named by: ${users.join(", ") || "nothing"}`,
  );
}
