import { describe, expect, it } from "vitest";
import { scrubEvent } from "$lib/crash/report";
import { SCRUBBED, SCRUBBED_KEYS, scrubQuery, scrubReportData, scrubText } from "$lib/crash/scrub";

describe("scrubReportData", () => {
  it("keeps the fixed list of 41 fields", () => {
    expect(SCRUBBED_KEYS.size).toBe(41);
  });

  it("scrubs notes in extra data and the code of a query string, keeping the page", () => {
    const event = scrubEvent({
      extra: { notes: "patient said…", count: 3 },
      request: { url: "sarvo://localhost/auth/provider/callback", query_string: "code=4/0Ab-secret&page=2" },
    });
    expect(event.extra).toEqual({ notes: SCRUBBED, count: 3 });
    expect(event.request).toEqual({
      url: "sarvo://localhost/auth/provider/callback",
      query_string: "code=%5Bscrubbed%5D&page=2",
    });
  });

  const cases: Array<{ name: string; input: unknown; output: unknown }> = [
    { name: "null and undefined stay", input: { a: null, b: undefined }, output: { a: null, b: undefined } },
    { name: "numbers and booleans stay", input: [1, true], output: [1, true] },
    { name: "nested patient fields", input: { patient: { first_name: "Ana", age: 40 } }, output: { patient: { first_name: SCRUBBED, age: 40 } } },
    { name: "arrays of records", input: [{ transcript: "x" }, { id: 2 }], output: [{ transcript: SCRUBBED }, { id: 2 }] },
    { name: "match of the fixed list is case-sensitive", input: { Notes: "kept" }, output: { Notes: "kept" } },
    { name: "addresses in texts lose their secrets", input: "GET https://x.test/cb?state=abc&page=1#frag", output: "GET https://x.test/cb?state=%5Bscrubbed%5D&page=1#frag" },
    { name: "a text without secrets is not rebuilt", input: "what? a question mark", output: "what? a question mark" },
    // Every address of a text, not only the first one.
    { name: "the second address of a text", input: "GET /a?page=1 then /b?code=xyz", output: "GET /a?page=1 then /b?code=%5Bscrubbed%5D" },
    { name: "an address inside a parameter", input: "/auth/login?returnTo=/cb?state=s1#top", output: "/auth/login?returnTo=/cb?state=%5Bscrubbed%5D#top" },
    { name: "a question before the address", input: "Why? GET https://x.test/?token=t", output: "Why? GET https://x.test/?token=%5Bscrubbed%5D" },
    { name: "the text after an address stays", input: "failed: /cb?code=1 (retry)", output: "failed: /cb?code=%5Bscrubbed%5D (retry)" },
    // Report, session and patient fields beyond the fixed list.
    { name: "topics for the next session", input: { report: { next_session_topics: ["sleep"] } }, output: { report: { next_session_topics: SCRUBBED } } },
    { name: "a session's title", input: { detail: { uuid: "s1", title: "Ana, first visit" } }, output: { detail: { uuid: "s1", title: SCRUBBED } } },
    { name: "a patient's city", input: { patient: { city: "Lyon", sex: "F" } }, output: { patient: { city: SCRUBBED, sex: "F" } } },
    { name: "the same fields as query parameters", input: "/api/patients/?city=Lyon&title=x&page=2", output: "/api/patients/?city=%5Bscrubbed%5D&title=%5Bscrubbed%5D&page=2" },
    // Secrets the interface really sends beyond the fixed list.
    { name: "second-factor code", input: { code: "123456" }, output: { code: SCRUBBED } },
    { name: "recovery codes", input: { recovery_codes: ["a1", "b2"], unused_codes: ["c3"] }, output: { recovery_codes: SCRUBBED, unused_codes: SCRUBBED } },
    { name: "password change fields", input: { current_password: "a", new_password: "b", oldpassword: "c" }, output: { current_password: SCRUBBED, new_password: SCRUBBED, oldpassword: SCRUBBED } },
    { name: "reset and verification keys", input: { key: "k", "X-Password-Reset-Key": "r" }, output: { key: SCRUBBED, "X-Password-Reset-Key": SCRUBBED } },
    { name: "session tokens in bodies and headers", input: { meta: { session_token: "t" }, headers: { "X-Session-Token": "t", "X-CSRFToken": "c" } }, output: { meta: { session_token: SCRUBBED }, headers: { "X-Session-Token": SCRUBBED, "X-CSRFToken": SCRUBBED } } },
    { name: "the sign-in result", input: { clientId: "cid", idToken: "jwt" }, output: { clientId: "cid", idToken: SCRUBBED } },
    { name: "worker configuration", input: { config: { api_base_url: "https://a", session_token: "t", desktop_version: "0.5.2" } }, output: { config: { api_base_url: "https://a", session_token: SCRUBBED, desktop_version: "0.5.2" } } },
    { name: "client secrets in any spelling", input: { clientSecret: "s", DESKTOP_CLIENT_SECRET: "s" }, output: { clientSecret: SCRUBBED, DESKTOP_CLIENT_SECRET: SCRUBBED } },
  ];
  for (const c of cases) {
    it(c.name, () => expect(scrubReportData(c.input)).toEqual(c.output));
  }

  it("query parameters named like secrets are scrubbed too", () => {
    expect(scrubQuery("token=abc&key=k&page=3")).toBe("token=%5Bscrubbed%5D&key=%5Bscrubbed%5D&page=3");
    expect(scrubText("/auth/login?email=a%40b.c&returnTo=usage")).toBe("/auth/login?email=%5Bscrubbed%5D&returnTo=usage");
  });

  it("breadcrumbs and transactions pass the same scrubber", () => {
    const event = scrubEvent({
      breadcrumbs: [{ category: "console", data: { arguments: ["Login failed:", { password: "pw" }] } }],
      spans: [{ data: { "http.url": "https://s.test/x?code=1" } }],
      transaction: "/auth/provider/callback?code=zz",
    });
    expect(event.breadcrumbs).toEqual([{ category: "console", data: { arguments: ["Login failed:", { password: SCRUBBED }] } }]);
    expect(event.spans).toEqual([{ data: { "http.url": "https://s.test/x?code=%5Bscrubbed%5D" } }]);
    expect(event.transaction).toBe("/auth/provider/callback?code=%5Bscrubbed%5D");
  });

  it("survives cycles", () => {
    const a: Record<string, unknown> = { id: 1 };
    a.self = a;
    expect(scrubReportData(a)).toEqual({ id: 1, self: "[circular]" });
  });
});

describe("crash-report settings", () => {
  it("are off without an address and refuse an address without its environment", async () => {
    const { crashReportOptions } = await import("$lib/crash/report");
    expect(crashReportOptions({})).toBeNull();
    expect(() => crashReportOptions({ PUBLIC_CRASH_REPORT_DSN: "https://k@o.ingest.de.sentry.io/1" })).toThrow(
      /PUBLIC_CRASH_REPORT_DSN.*PUBLIC_CRASH_REPORT_ENVIRONMENT.*together at build time/,
    );
    expect(crashReportOptions({ PUBLIC_CRASH_REPORT_DSN: "d", PUBLIC_CRASH_REPORT_ENVIRONMENT: "prod" })?.tracesSampleRate).toBe(0.1);
    expect(crashReportOptions({ PUBLIC_CRASH_REPORT_DSN: "d", PUBLIC_CRASH_REPORT_ENVIRONMENT: "staging" })?.tracesSampleRate).toBe(1);
  });
});
