// After the build: the single page is served both as "/index.html" and "/200.html", byte for
// byte the same, and it must carry exactly the three inline scripts the shell hashes.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { inlineScripts } from "./page-hashes.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.resolve(webDir, process.env.SARVO_WEB_OUT || "build");
const fallback = path.join(out, "200.html");
const html = fs.readFileSync(fallback);
fs.writeFileSync(path.join(out, "index.html"), html);

const scripts = inlineScripts(html.toString("utf8"));
if (scripts.length !== 3) {
  console.error(`postbuild: expected 3 inline scripts in 200.html, found ${scripts.length}`);
  process.exit(1);
}
if (html.includes("%sarvo.")) {
  console.error("postbuild: a build placeholder was left in 200.html");
  process.exit(1);
}
