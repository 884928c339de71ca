// A stand-in issuer of provider ID tokens for the journeys: an RSA key, its key set at
// "/oauth2/v3/certs", and RS256-signed ID tokens as the native sign-in hands them to the page.
// The development service, pointed at it, verifies the tokens as it would Google's.
import crypto from "node:crypto";
import http from "node:http";

export async function startIdTokenIssuer() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
  const kid = crypto.randomBytes(8).toString("hex");
  const jwk = { ...publicKey.export({ format: "jwk" }), kid, alg: "RS256", use: "sig" };
  const server = http.createServer((req, res) => {
    if (req.url === "/oauth2/v3/certs") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ keys: [jwk] }));
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const part = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
  return {
    origin,
    /** An ID token for `aud` about the given account, valid for ten minutes. */
    issue({ aud, sub, email, emailVerified = true }) {
      const now = Math.floor(Date.now() / 1000);
      const head = part({ alg: "RS256", typ: "JWT", kid });
      const body = part({ iss: origin, aud, sub, email, email_verified: emailVerified, iat: now, exp: now + 600, nonce: crypto.randomUUID() });
      const signature = crypto.sign("RSA-SHA256", Buffer.from(`${head}.${body}`), privateKey).toString("base64url");
      return `${head}.${body}.${signature}`;
    },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
