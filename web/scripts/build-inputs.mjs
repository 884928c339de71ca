// What a build of the interface is made from, as one digest: its sources and build files, the
// deployment settings and version the build reads from the environment, and the public variables
// the page gets. `npm run build` records it beside its output (<out>.inputs) when the inputs did
// not change while it ran; scripts/package.sh --reuse-web DIR copies DIR instead of building when
// DIR's record matches the digest of its own environment.
//
//   node scripts/build-inputs.mjs begin    before a build: forgets the output's record, notes the digest
//   node scripts/build-inputs.mjs digest   prints the digest for this environment
// (the build's last step, scripts/postbuild.mjs, calls recordBuildInputs).
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildSettings, programVersion } from "./build-settings.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const sources = ["src", "static", "messages", "project.inlang/settings.json", "svelte.config.js", "vite.config.ts",
  "package.json", "package-lock.json", "tsconfig.json"];
// Made by the build itself from the messages and project.inlang.
const generated = new Set(["src/lib/paraglide"]);

function files(relative) {
  const full = path.join(webDir, relative);
  if (!fs.existsSync(full)) return [];
  if (!fs.statSync(full).isDirectory()) return [relative];
  if (generated.has(relative)) return [];
  return fs
    .readdirSync(full)
    .sort()
    .flatMap((name) => files(path.posix.join(relative, name)));
}

export function buildInputs(env = process.env) {
  const hash = crypto.createHash("sha256");
  const publicEnv = Object.keys(env)
    .filter((name) => name.startsWith("PUBLIC_") || name.startsWith("VITE_"))
    .sort()
    .map((name) => [name, env[name]]);
  hash.update(JSON.stringify({ settings: buildSettings(env), version: programVersion(env), publicEnv, mode: env.NODE_ENV ?? "" }));
  const envFiles = fs.readdirSync(webDir).filter((name) => name.startsWith(".env")).sort();
  // The build's own scripts (modules the configuration and the last step load), not the test script.
  const scripts = fs.readdirSync(path.join(webDir, "scripts")).filter((name) => name.endsWith(".mjs")).sort();
  for (const file of [...sources, ...envFiles, ...scripts.map((name) => `scripts/${name}`)].flatMap(files)) {
    hash.update(`\0${file}\0`);
    hash.update(fs.readFileSync(path.join(webDir, file)));
  }
  return hash.digest("hex");
}

export function outputDir(env = process.env) {
  return path.resolve(webDir, env.SARVO_WEB_OUT || "build");
}

const record = (out) => `${out}.inputs`;
const pending = (out) => `${out}.inputs.pending`;

/** Before a build: the output's record goes (the output is about to change) and the digest is noted. */
export function beginBuild(env = process.env) {
  const out = outputDir(env);
  fs.rmSync(record(out), { force: true });
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(pending(out), buildInputs(env));
}

/** After a build: records the digest noted before it, when the inputs are still the same. */
export function recordBuildInputs(env = process.env) {
  const out = outputDir(env);
  let before = null;
  try {
    before = fs.readFileSync(pending(out), "utf8");
  } catch {
    /* a build not started by `npm run build` records nothing */
  }
  fs.rmSync(pending(out), { force: true });
  fs.rmSync(record(out), { force: true });
  if (before !== null && before === buildInputs(env)) fs.writeFileSync(record(out), before);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const command = process.argv[2];
  if (command === "begin") beginBuild();
  else if (command === "digest") console.log(buildInputs());
  else {
    console.error("usage: node scripts/build-inputs.mjs begin|digest");
    process.exit(2);
  }
}
