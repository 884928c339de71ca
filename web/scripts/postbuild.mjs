// After the build: the single page is served both as "/index.html" and "/200.html", byte for
// byte the same, and it must carry exactly the three inline scripts the shell hashes.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { recordBuildInputs } from "./build-inputs.mjs";
import { inlineScripts, walk } from "./page-hashes.mjs";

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

// The page and its modules must come from one build: the page's start-up script defines the
// build's global (__sveltekit_<hash>), which the modules read, and names modules that must exist.
// Two builds sharing one working folder once mixed one build's page with the other's modules.
const globals = new Set(html.toString("utf8").match(/__sveltekit_[a-z0-9]+/g) ?? []);
if (globals.size !== 1) {
  console.error(`postbuild: 200.html defines ${globals.size} build globals`);
  process.exit(1);
}
const [global] = globals;
for (const file of walk(path.join(out, "_app"))) {
  if (!file.endsWith(".js")) continue;
  const text = fs.readFileSync(path.join(out, "_app", file), "utf8");
  const other = (text.match(/__sveltekit_[a-z0-9]+/g) ?? []).find((name) => name !== global);
  if (other) {
    console.error(`postbuild: /_app${file} reads ${other}, the page defines ${global}: a mixed build`);
    process.exit(1);
  }
}
for (const [reference] of html.toString("utf8").matchAll(/\/_app\/[^"'\s)]+/g)) {
  if (!fs.existsSync(path.join(out, reference))) {
    console.error(`postbuild: 200.html names ${reference}, which the build lacks`);
    process.exit(1);
  }
}
// A font the page fetches ahead must be one its style sheets use, or the page fetches it for nothing
// and still waits for the one they name.
const styles = walk(path.join(out, "_app"))
  .filter((file) => file.endsWith(".css"))
  .map((file) => fs.readFileSync(path.join(out, "_app", file), "utf8"))
  .join("\n");
for (const [link] of html.toString("utf8").matchAll(/<link\b[^>]*\brel="preload"[^>]*>/g)) {
  const href = /\bhref="([^"]+)"/.exec(link)?.[1];
  if (!/\bas="font"/.test(link)) continue;
  // The style sheets name their fonts beside them ("./<name>.<hash>.woff2").
  if (!href || !styles.includes(`/${path.posix.basename(href)})`)) {
    console.error(`postbuild: 200.html preloads the font ${href}, which no style sheet of the build uses`);
    process.exit(1);
  }
}
// A whole build: what it was made from goes beside it (scripts/build-inputs.mjs).
recordBuildInputs();
