// The development service's releases: the description it serves for a release folder that
// scripts/package.sh wrote, the package download and its faults, and the required version's policy.
//
//   node --test devservice/tests/releases_api.test.mjs      (also run by ctest: devservice.ReleasesApi)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
let service;
let base;
let dir;

/** A release folder as package.sh writes it (the package's bytes stand in for the program). */
function releaseFolder(version, bytes) {
  const folder = path.join(dir, version);
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, "sarvo-desktop"), bytes);
  const description = {
    version,
    notes: `notes of ${version}`,
    pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { url: `https://releases.sarvo.example/download/${version}/sarvo-desktop`, signature: `sig-of-${version}` } },
  };
  fs.writeFileSync(path.join(folder, "latest.json"), JSON.stringify(description));
  return folder;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "devservice-releases-"));
  const portFile = path.join(dir, "port");
  service = spawn(process.execPath, [path.join(here, "../server.mjs"), "--port", "0", "--port-file", portFile], { stdio: ["ignore", "ignore", "inherit"] });
  for (let i = 0; i < 300 && !fs.existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 20));
  base = `http://127.0.0.1:${fs.readFileSync(portFile, "utf8").trim()}`;
});

after(() => {
  service?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const control = async (route, body) => {
  const r = await fetch(`${base}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json().catch(() => null) };
};
const latest = async () => {
  const r = await fetch(`${base}/releases/latest.json`);
  return { status: r.status, body: r.status === 200 ? await r.json() : null };
};

test("a loaded release is offered with its package served by the service", async () => {
  await control("/__control/releases/reset", {});
  assert.equal((await latest()).status, 204);
  const bytes = Buffer.from("the program, version 0.6.0");
  assert.deepEqual((await control("/__control/releases/load", { dir: releaseFolder("0.6.0", bytes) })).body, { version: "0.6.0", size: bytes.length });
  assert.equal((await latest()).status, 204, "loading does not offer");
  await control("/__control/releases/recommended", { version: "0.6.0" });
  const offered = await latest();
  assert.equal(offered.body.version, "0.6.0");
  assert.equal(offered.body.notes, "notes of 0.6.0");
  const entry = offered.body.platforms["linux-x86_64"];
  assert.equal(entry.url, `${base}/releases/download/0.6.0/sarvo-desktop`);
  assert.equal(entry.signature, "sig-of-0.6.0");
  const download = await fetch(entry.url);
  assert.deepEqual(Buffer.from(await download.arrayBuffer()), bytes);
  // A recommended release leaves the version policy alone.
  assert.equal((await fetch(`${base}/api/desktop/version-policy/`)).status, 404);
});

test("broken downloads: one byte changed, half the bytes, a server error, then whole again", async () => {
  await control("/__control/releases/reset", {});
  const bytes = Buffer.alloc(1_000, 7);
  await control("/__control/releases/load", { dir: releaseFolder("0.6.1", bytes) });
  await control("/__control/releases/recommended", { version: "0.6.1" });
  const url = `${base}/releases/download/0.6.1/sarvo-desktop`;
  const fetched = async () => {
    const r = await fetch(url);
    return { status: r.status, bytes: Buffer.from(await r.arrayBuffer()) };
  };
  await control("/__control/releases/broken", { mode: "corrupt" });
  const corrupt = await fetched();
  assert.equal(corrupt.bytes.length, 1_000);
  assert.equal([...corrupt.bytes].filter((b, i) => b !== bytes[i]).length, 1);
  await control("/__control/releases/broken", { mode: "truncated" });
  assert.equal((await fetched()).bytes.length, 500);
  await control("/__control/releases/broken", { mode: "status" });
  assert.equal((await fetched()).status, 500);
  await control("/__control/releases/broken", { mode: null });
  assert.deepEqual((await fetched()).bytes, bytes);
  assert.equal((await control("/__control/releases/broken", { mode: "sometimes" })).status, 400);
  const state = (await (await fetch(`${base}/__control/releases/state`)).json());
  assert.deepEqual(state.downloads.map((d) => d.mode), ["corrupt", "truncated", "status", null]);
});

test("a required release raises the policy: the version policy and 426 replies name it", async () => {
  await control("/__control/releases/reset", {});
  await control("/__control/releases/load", { dir: releaseFolder("0.7.0", Buffer.from("x")) });
  const required = await control("/__control/releases/required", { version: "0.7.0" });
  assert.equal(required.status, 200);
  const policy = await (await fetch(`${base}/api/desktop/version-policy/`)).json();
  assert.deepEqual(policy, { min_supported_version: "0.7.0", download_page_url: "https://sarvo.example/desktop/download/" });
  const refused = await fetch(`${base}/api/accounts/me/`, { headers: { "X-Desktop-Version": "0.6.9", "X-Session-Token": "t" } });
  assert.equal(refused.status, 426);
  assert.equal((await refused.json()).min_supported_version, "0.7.0");
  await fetch(`${base}/__control/web/policy`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "null" });
});

test("an older package passed off as a newer release, and refusals of bad controls", async () => {
  await control("/__control/releases/reset", {});
  await control("/__control/releases/load", { dir: releaseFolder("0.5.2", Buffer.from("old")) });
  await control("/__control/releases/recommended", { version: "0.5.2", as: "0.9.0" });
  const offered = await latest();
  assert.equal(offered.body.version, "0.9.0");
  assert.equal(offered.body.platforms["linux-x86_64"].signature, "sig-of-0.5.2");
  assert.equal((await control("/__control/releases/recommended", { version: "0.8.0" })).status, 404);
  assert.equal((await control("/__control/releases/recommended", { version: "0.5.2", as: "v1" })).status, 400);
  assert.equal((await control("/__control/releases/load", { dir: "relative/dir" })).status, 400);
  assert.equal((await control("/__control/releases/load", { dir: path.join(dir, "missing") })).status, 400);
  assert.equal((await fetch(`${base}/releases/download/0.5.2/other-file`)).status, 404);
});
