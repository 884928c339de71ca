// The build's last step refuses a page and modules that come from two builds (two builds sharing
// one working folder once mixed them: the page's start-up global was one build's, the modules read
// the other's, and the program could not start).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const webDir = path.resolve(__dirname, "../..");

function page(global: string, modules: string[]): string {
  const imports = modules.map((m) => `import("/_app/immutable/${m}")`).join(", ");
  return `<!doctype html><html><head><script>var a = 1;</script><script>var b = 2;</script></head>
<body><div><script>{ ${global} = { base: "", env: null }; Promise.all([${imports}]); }</script></div></body></html>`;
}

function postbuild(files: Record<string, string>) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-postbuild-"));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(out, name)), { recursive: true });
    fs.writeFileSync(path.join(out, name), text);
  }
  const run = spawnSync(process.execPath, [path.join(webDir, "scripts/postbuild.mjs")], {
    env: { ...process.env, SARVO_WEB_OUT: out },
    encoding: "utf8",
  });
  fs.rmSync(out, { recursive: true, force: true });
  return { status: run.status, stderr: run.stderr };
}

describe("postbuild", () => {
  it.each([
    {
      name: "one build",
      files: { "200.html": page("__sveltekit_abc1", ["entry/app.A.js"]), "_app/immutable/entry/app.A.js": "const e = globalThis.__sveltekit_abc1.env;" },
      status: 0,
      message: "",
    },
    {
      name: "a module of another build",
      files: { "200.html": page("__sveltekit_abc1", ["entry/app.A.js"]), "_app/immutable/entry/app.A.js": "const e = globalThis.__sveltekit_zz9.env;" },
      status: 1,
      message: "reads __sveltekit_zz9, the page defines __sveltekit_abc1: a mixed build",
    },
    {
      name: "a module the page names is missing",
      files: { "200.html": page("__sveltekit_abc1", ["entry/app.A.js", "entry/start.B.js"]), "_app/immutable/entry/app.A.js": "" },
      status: 1,
      message: "200.html names /_app/immutable/entry/start.B.js, which the build lacks",
    },
  ])("$name", ({ files, status, message }) => {
    const result = postbuild(files);
    expect(result.status).toBe(status);
    if (message) expect(result.stderr).toContain(message);
  });
});
