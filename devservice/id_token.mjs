// Verification of a provider's ID token as the service does it before it signs anyone in: RS256
// only, the key named by the token's key id from the provider's key set (fetched again once when
// the key id is unknown, for key rotation), the exact issuer and audience, and expiry without
// clock tolerance.
//
// Settings (the development service's command line or environment):
//   --google-provider URL / SARVO_DEV_GOOGLE_PROVIDER   base URL of an OpenID provider standing in
//       for Google (build/sarvo-fake-oidc): issuer = URL, key set = URL/oauth2/v3/certs
//   --google-client-id ID / SARVO_DEV_GOOGLE_CLIENT_ID  the client id that tokens must be issued to
//   SARVO_DEV_GOOGLE_CLIENT_SECRET                      that client's secret (the browser's redirect
//       sign-in exchanges its code with it; without it that sign-in is unavailable)
// Without a provider setting Google's own endpoints are used.
import crypto from "node:crypto";

export const FAKE_PROVIDER_CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

function argument(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

export function googleSettings() {
  const provider = (argument("--google-provider") ?? process.env.SARVO_DEV_GOOGLE_PROVIDER ?? "").replace(/\/+$/, "");
  const clientId = argument("--google-client-id") ?? process.env.SARVO_DEV_GOOGLE_CLIENT_ID ?? FAKE_PROVIDER_CLIENT_ID;
  const clientSecret = process.env.SARVO_DEV_GOOGLE_CLIENT_SECRET || null;
  if (provider) {
    return {
      clientId,
      clientSecret,
      issuers: [provider],
      jwksUri: `${provider}/oauth2/v3/certs`,
      authorizationEndpoint: `${provider}/o/oauth2/v2/auth`,
      tokenEndpoint: `${provider}/token`,
    };
  }
  return {
    clientId,
    clientSecret,
    issuers: ["https://accounts.google.com", "accounts.google.com"],
    jwksUri: "https://www.googleapis.com/oauth2/v3/certs",
    authorizationEndpoint: "https://accounts.google.com/o/oauth2/v2/auth",
    tokenEndpoint: "https://oauth2.googleapis.com/token",
  };
}

export class IdTokenError extends Error {}

function decodePart(part, what) {
  try {
    return JSON.parse(Buffer.from(part, "base64url").toString("utf8"));
  } catch {
    throw new IdTokenError(`The token's ${what} is not readable.`);
  }
}

export class IdTokenVerifier {
  constructor(settings, fetchImpl = fetch) {
    this.settings = settings;
    this.fetch = fetchImpl;
    this.keys = null; // kid -> KeyObject
  }

  async loadKeys() {
    let reply;
    try {
      reply = await this.fetch(this.settings.jwksUri, { signal: AbortSignal.timeout(10_000) });
    } catch (e) {
      throw new IdTokenError(`The provider's key set is unreachable: ${e.message}`);
    }
    if (!reply.ok) throw new IdTokenError(`The provider's key set answered ${reply.status}.`);
    const body = await reply.json().catch(() => null);
    const keys = new Map();
    for (const jwk of Array.isArray(body?.keys) ? body.keys : []) {
      if (jwk?.kty !== "RSA" || typeof jwk.kid !== "string") continue;
      if (jwk.use && jwk.use !== "sig") continue;
      if (jwk.alg && jwk.alg !== "RS256") continue;
      try {
        keys.set(jwk.kid, crypto.createPublicKey({ key: { kty: "RSA", n: jwk.n, e: jwk.e }, format: "jwk" }));
      } catch {
        // An unreadable key is skipped; the others still serve.
      }
    }
    this.keys = keys;
  }

  async keyFor(kid) {
    if (!this.keys || !this.keys.has(kid)) await this.loadKeys();
    const key = this.keys.get(kid);
    if (!key) throw new IdTokenError("The token's key is not in the provider's key set.");
    return key;
  }

  /** The verified claims of `idToken`, or an IdTokenError that says what failed. `nonce`: the one
   *  this service sent with the authorization request, when it made that request itself. */
  async verify(idToken, { nowMs = Date.now(), nonce = undefined } = {}) {
    if (typeof idToken !== "string" || idToken.length > 16384) throw new IdTokenError("The token is not a text.");
    const parts = idToken.split(".");
    if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]*$/.test(p))) {
      throw new IdTokenError("The token is not a signed JWT.");
    }
    const header = decodePart(parts[0], "header");
    const claims = decodePart(parts[1], "claims");
    if (header?.alg !== "RS256") throw new IdTokenError("The token is not signed with RS256.");
    if (typeof header.kid !== "string") throw new IdTokenError("The token names no key.");
    const key = await this.keyFor(header.kid);
    const signed = crypto.verify(
      "sha256",
      Buffer.from(`${parts[0]}.${parts[1]}`),
      { key, padding: crypto.constants.RSA_PKCS1_PADDING },
      Buffer.from(parts[2], "base64url"),
    );
    if (!signed) throw new IdTokenError("The token's signature does not match.");
    if (!claims || typeof claims !== "object") throw new IdTokenError("The token has no claims.");
    if (!this.settings.issuers.includes(claims.iss)) throw new IdTokenError("The token's issuer is not the provider.");
    const audience = Array.isArray(claims.aud) && claims.aud.length === 1 ? claims.aud[0] : claims.aud;
    if (audience !== this.settings.clientId) throw new IdTokenError("The token's audience is not this client.");
    if (typeof claims.exp !== "number" || claims.exp * 1000 <= nowMs) throw new IdTokenError("The token has expired.");
    if (nonce !== undefined && claims.nonce !== nonce) throw new IdTokenError("The token's nonce is not this sign-in's.");
    if (typeof claims.sub !== "string" || claims.sub === "") throw new IdTokenError("The token names no subject.");
    if (typeof claims.email !== "string" || claims.email === "") throw new IdTokenError("The token carries no email.");
    return claims;
  }
}
