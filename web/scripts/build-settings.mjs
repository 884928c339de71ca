import { readFileSync } from "node:fs";

// The program's version: the first line of the VERSION file at the top of the tree, the file the
// native build reads too.
export function programVersion() {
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
