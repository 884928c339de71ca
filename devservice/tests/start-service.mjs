// Starts the development service (or another program that writes its port to a file) on a free
// port for a test file, and waits until it says which port it took.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const server = path.join(path.dirname(fileURLToPath(import.meta.url)), "../server.mjs");

/** Waits (30 s at most: a loaded machine starts Node slowly) for the port `child` writes to `file`. */
export async function portOf(file, child) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${child.spawnfile} ended at start (${child.exitCode})`);
    const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8").trim() : "";
    if (text) return Number(text);
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`${child.spawnfile} wrote no port to ${file} in 30 s`);
}

/** The service with `args`, its port file in `dir`; resolves with the child and its base address. */
export async function startService(dir, args = [], env = process.env, name = "port") {
  const portFile = path.join(dir, name);
  const child = spawn(process.execPath, [server, "--port", "0", "--port-file", portFile, ...args], {
    stdio: ["ignore", "ignore", "inherit"],
    env,
  });
  return { child, base: `http://127.0.0.1:${await portOf(portFile, child)}` };
}
