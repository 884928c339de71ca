// The page policy the native shell sends with every HTML page: the configured content security
// policy with script-src extended by the hashes of the page and of every script file.
import { fileScriptHashes, pageInlineHashes } from "./page-hashes.mjs";

// A plain-http loopback service origin (a development build) is admitted with its ws: form.
function localDevelopmentSources(origin) {
  let url;
  try {
    url = new URL(origin);
  } catch {
    return [];
  }
  if (url.protocol !== "http:" || url.username || url.password) return [];
  if (!["127.0.0.1", "localhost", "[::1]"].includes(url.hostname)) return [];
  if (url.pathname !== "/" || url.search || url.hash) return [];
  return [`http://${url.host}`, `ws://${url.host}`];
}

/** The configured policy, for a service domain and the build's service origin. */
export function configuredPolicy({ serviceDomain = "sarvo.example", serviceOrigin = "http://127.0.0.1:9000" } = {}) {
  const connect = [
    "'self'",
    "ipc://localhost",
    "http://ipc.localhost",
    "http://localhost:9000",
    "https://*.cloudfront.net",
    `https://${serviceDomain}`,
    `https://*.${serviceDomain}`,
    "https://*.s3.eu-west-3.amazonaws.com",
    "https://s3.eu-west-3.amazonaws.com",
    "https://*.ingest.de.sentry.io",
    `wss://${serviceDomain}`,
    `wss://*.${serviceDomain}`,
  ];
  for (const source of localDevelopmentSources(serviceOrigin)) if (!connect.includes(source)) connect.push(source);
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
