// Desktop releases: the release description that the program's update check reads, and the signed
// packages it downloads. A release is what scripts/package.sh writes into its output folder (the
// description "latest.json" beside the package and its minisign signature); the service serves
// the description with the package's address pointing at itself.
//
//   GET    /releases/latest.json                  the offered release; 204 when none is offered
//   GET    /releases/download/:version/:file      the package of a loaded release
//
// Control hooks (tests):
//   POST   /__control/releases/load        {dir} loads the release that package.sh wrote into dir
//                                          (absolute path); answers {version, size}
//   POST   /__control/releases/recommended {version, as?} offers that loaded release; with `as`
//                                          the description names that version instead (an
//                                          older signed package passed off as a newer release)
//   POST   /__control/releases/required    {version} offers it and raises the version policy's
//                                          minimum to it (the interface then requires it)
//   POST   /__control/releases/broken      {mode}: "corrupt" (one byte changed), "truncated"
//                                          (the first half), "status" (500) or null (whole)
//   POST   /__control/releases/signature   {version, from} serves the signature of release `from`
//                                          with the package of `version` (a package that does not
//                                          match its signature)
//   GET    /__control/releases/state       loaded versions, the offered one, the mode, downloads
//   POST   /__control/releases/reset       nothing loaded, nothing offered
import fs from "node:fs";
import path from "node:path";

const SERVICE_DOMAIN = process.env.SARVO_SERVICE_DOMAIN || "sarvo.example";
const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;
const PLATFORM = "linux-x86_64";
const MODES = new Set(["corrupt", "truncated", "status"]);

function freshState() {
  return { releases: new Map(), offered: null, offeredAs: null, broken: null, downloads: [] };
}

const fail = (status, message) => ({ status, json: { code: "invalid", message } });

/** Reads a release folder: its description and the package it names. */
function readRelease(dir) {
  const description = JSON.parse(fs.readFileSync(path.join(dir, "latest.json"), "utf8"));
  if (typeof description.version !== "string" || !VERSION.test(description.version)) {
    throw new Error("the release description has no valid version");
  }
  const entry = description.platforms?.[PLATFORM];
  if (!entry || typeof entry.url !== "string" || typeof entry.signature !== "string") {
    throw new Error(`the release description has no ${PLATFORM} package`);
  }
  const file = path.basename(new URL(entry.url, "http://x/").pathname);
  if (!/^[A-Za-z0-9._-]+$/.test(file)) throw new Error("the package's file name is not plain");
  const bytes = fs.readFileSync(path.join(dir, file));
  return { version: description.version, notes: description.notes ?? "", pubDate: description.pub_date ?? null, file, bytes, signature: entry.signature };
}

export function register(app) {
  app.state.releases = freshState();
  const st = () => app.state.releases;

  app.route("GET", "/releases/latest.json", (req) => {
    const release = st().offered && st().releases.get(st().offered);
    if (!release) return { status: 204, body: "" };
    const host = req.headers.host || "127.0.0.1";
    return {
      status: 200,
      json: {
        version: st().offeredAs ?? release.version,
        notes: release.notes,
        pub_date: release.pubDate,
        platforms: {
          [PLATFORM]: {
            url: `http://${host}/releases/download/${release.version}/${release.file}`,
            signature: release.signatureOverride ?? release.signature,
          },
        },
      },
    };
  });

  app.route("GET", "/releases/download/:version/:file", (req) => {
    const release = st().releases.get(req.params.version);
    if (!release || release.file !== req.params.file) return { status: 404, json: { code: "not_found", message: "No such package." } };
    st().downloads.push({ version: release.version, mode: st().broken, at: Date.now() });
    let bytes = release.bytes;
    switch (st().broken) {
      case "status":
        return { status: 500, json: { code: "server_error", message: "The download failed." } };
      case "truncated":
        bytes = bytes.subarray(0, Math.floor(bytes.length / 2));
        break;
      case "corrupt":
        bytes = Buffer.from(bytes);
        bytes[Math.floor(bytes.length / 2)] ^= 0x5a;
        break;
    }
    return { status: 200, body: bytes, headers: { "Content-Type": "application/octet-stream" } };
  });

  // --- control ---

  app.route("POST", "/__control/releases/load", (req) => {
    const dir = req.json?.dir;
    if (typeof dir !== "string" || !path.isAbsolute(dir)) return fail(400, "dir must be an absolute path.");
    let release;
    try {
      release = readRelease(dir);
    } catch (error) {
      return fail(400, `The release in ${dir} cannot be read: ${error.message}`);
    }
    st().releases.set(release.version, release);
    return { status: 200, json: { version: release.version, size: release.bytes.length } };
  });

  const offer = (req) => {
    const version = req.json?.version;
    if (!st().releases.has(version)) return { error: fail(404, `No release ${version} is loaded.`) };
    const as = req.json?.as ?? null;
    if (as !== null && (typeof as !== "string" || !VERSION.test(as))) return { error: fail(400, "as must be MAJOR.MINOR.PATCH.") };
    st().offered = version;
    st().offeredAs = as;
    return { version };
  };

  app.route("POST", "/__control/releases/recommended", (req) => {
    const { error, version } = offer(req);
    return error ?? { status: 200, json: { offered: version } };
  });

  app.route("POST", "/__control/releases/required", (req) => {
    const { error, version } = offer(req);
    if (error) return error;
    // The same policy the service's version-policy endpoint and its 426 replies read.
    app.state.web.policy = { min_supported_version: version, download_page_url: `https://${SERVICE_DOMAIN}/desktop/download/` };
    return { status: 200, json: { offered: version, policy: app.state.web.policy } };
  });

  app.route("POST", "/__control/releases/broken", (req) => {
    const mode = req.json?.mode ?? null;
    if (mode !== null && !MODES.has(mode)) return fail(400, `mode must be one of ${[...MODES].join(", ")} or null.`);
    st().broken = mode;
    return { status: 200, json: { mode } };
  });

  app.route("POST", "/__control/releases/signature", (req) => {
    const release = st().releases.get(req.json?.version);
    const from = st().releases.get(req.json?.from);
    if (!release || !from) return fail(404, "Both releases must be loaded.");
    release.signatureOverride = from.signature;
    return { status: 200, json: { version: release.version, signedAs: from.version } };
  });

  app.route("GET", "/__control/releases/state", () => ({
    status: 200,
    json: {
      loaded: [...st().releases.keys()],
      offered: st().offered,
      offeredAs: st().offeredAs,
      broken: st().broken,
      downloads: st().downloads,
    },
  }));

  app.route("POST", "/__control/releases/reset", () => {
    app.state.releases = freshState();
    return { status: 200, json: null };
  });
}
