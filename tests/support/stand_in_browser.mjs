// The "system browser" of the real-window sign-in tests: the desktop entry that GIO's default
// handler launch picks for http and https addresses runs this script with a log file and the
// address. Like a user who agrees at once, it follows the authorization address to the
// provider, takes the redirect that the provider answers, and opens that address (the
// program's loopback callback). Each step appends one line "VISIT <json>" to the log.
//
//   node stand_in_browser.mjs <log> <url>
import fs from "node:fs";

const [log, url] = process.argv.slice(2);
const record = (entry) => fs.appendFileSync(log, `VISIT ${JSON.stringify(entry)}\n`);
const mode = process.env.SARVO_STAND_IN_BROWSER_MODE || "follow";

record({ step: "opened", url, mode });
if (mode === "stay") process.exit(0);
try {
  const authorization = await fetch(url, { redirect: "manual", signal: AbortSignal.timeout(30_000) });
  const location = authorization.headers.get("location");
  record({ step: "authorization", status: authorization.status, location });
  if (location) {
    const target = new URL(location, url).toString();
    const callback = await fetch(target, { redirect: "manual", signal: AbortSignal.timeout(30_000) });
    const body = await callback.text();
    record({
      step: "callback",
      status: callback.status,
      contentType: callback.headers.get("content-type"),
      body: body.slice(0, 4096),
    });
  }
} catch (error) {
  record({ step: "error", message: String(error && error.message ? error.message : error) });
}
