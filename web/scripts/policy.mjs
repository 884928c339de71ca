// The page policy the native shell sends with every HTML page: the configured content security
// policy with script-src extended by the hashes of the page and of every script file.
import { fileScriptHashes, pageInlineHashes } from "./page-hashes.mjs";

/** The configured policy, for a service domain and the development service's origin. */
export function configuredPolicy({ serviceDomain = "sarvo.example", devServiceOrigin = "http://localhost:9000" } = {}) {
  const connect = [
    "'self'",
    "ipc://localhost",
    "http://ipc.localhost",
    devServiceOrigin,
    "https://*.cloudfront.net",
    `https://${serviceDomain}`,
    `https://*.${serviceDomain}`,
    "https://*.s3.eu-west-3.amazonaws.com",
    "https://s3.eu-west-3.amazonaws.com",
    "https://*.ingest.de.sentry.io",
    `wss://${serviceDomain}`,
    `wss://*.${serviceDomain}`,
  ];
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    `connect-src ${connect.join(" ")}`,
    "img-src 'self' data:",
    "media-src 'self' blob:",
  ].join("; ");
}

export function pagePolicy(buildDir, page, options = {}) {
  const hashes = [...fileScriptHashes(buildDir), ...pageInlineHashes(buildDir, page)];
  return configuredPolicy(options)
    .split("; ")
    .map((directive) => (directive.startsWith("script-src ") ? `${directive} ${hashes.join(" ")}` : directive))
    .join("; ");
}
