import { readFileSync } from "node:fs";

// The program's version: the first line of the VERSION file at the top of the tree, the file the
// native build reads too; a test release of another version names it in SARVO_RELEASE_VERSION,
// which the native build is given as well (scripts/package.sh).
export function programVersion(env = process.env) {
  if (env.SARVO_RELEASE_VERSION) {
    if (!/^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/.test(env.SARVO_RELEASE_VERSION)) {
      throw new Error(`SARVO_RELEASE_VERSION holds no version: ${JSON.stringify(env.SARVO_RELEASE_VERSION)}`);
    }
    return env.SARVO_RELEASE_VERSION;
  }
  const text = readFileSync(new URL("../../VERSION", import.meta.url), "utf8");
  const version = text.split("\n")[0].trim();
  if (!/^\d+\.\d+\.\d+$/.test(version)) throw new Error(`VERSION holds no version: ${JSON.stringify(version)}`);
  return version;
}

// Deployment values of the interface, given at build time through the environment. The defaults
// point a development build at the local development service.
export function buildSettings(env = process.env) {
  const serviceOrigin = (env.SARVO_SERVICE_ORIGIN || "http://127.0.0.1:9000").replace(/\/+$/, "");
  const serviceDomain = env.SARVO_SERVICE_DOMAIN || "sarvo.example";
  return {
    serviceOrigin,
    serviceDomain,
    downloadPageUrl: `https://${serviceDomain}/desktop/download/`,
    releasesBaseUrl: env.SARVO_RELEASES_BASE_URL || `https://releases.${serviceDomain}`,
    supportEmail: env.SARVO_SUPPORT_EMAIL || `support@${serviceDomain}`,
  };
}
