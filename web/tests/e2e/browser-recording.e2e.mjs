// Journeys of the session recording in a plain browser: a page left right after Stop, while its
// stop is still being delivered, asks first, and the next page delivers what the first one kept.
import assert from "node:assert/strict";

const EMAIL = "practitioner@sarvo.test";

/** The browser's recording database: its records and the keys of its segments. */
function stored(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("sarvo-recording-v3");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("recordings")) return resolve({ recordings: [], segments: [] }), db.close();
          const tx = db.transaction(["recordings", "recording-segments"]);
          const recordings = tx.objectStore("recordings").getAll();
          const segments = tx.objectStore("recording-segments").getAllKeys();
          tx.oncomplete = () => {
            resolve({ recordings: recordings.result, segments: segments.result });
            db.close();
          };
        };
      }),
  );
}

async function poll(what, check, ms = 30_000) {
  for (const until = Date.now() + ms; ; ) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

export const tests = [
  {
    name: "browser recording: leaving right after Stop asks while the stop is being delivered, and the next page delivers it",
    async run(env) {
      const { context, service } = env;
      // A microphone without hardware: a tone through Web Audio.
      await context.addInitScript(() => {
        navigator.mediaDevices.getUserMedia = async () => {
          const ctx = new AudioContext({ sampleRate: 48000 });
          const osc = ctx.createOscillator();
          const dest = ctx.createMediaStreamDestination();
          osc.frequency.value = 440;
          osc.connect(dest);
          osc.start();
          return dest.stream;
        };
        navigator.mediaDevices.enumerateDevices = async () => [{ kind: "audioinput", deviceId: "tone", groupId: "g", label: "Tone" }];
      });
      await context.addCookies([{ name: "csrftoken", value: "csrf-e2e", url: env.site.origin }]);
      const page = await context.newPage();
      const csrf = { "X-CSRFToken": "csrf-e2e" };
      const login = await page.request.post(`${env.site.origin}/_allauth/browser/v1/auth/login`, {
        data: { email: EMAIL, password: "sarvo-dev-password" },
        headers: { ...csrf, Cookie: "csrftoken=csrf-e2e" },
      });
      assert.equal(login.status(), 200);
      const patient = await (await page.request.post(`${env.site.origin}/api/patients/`, { data: { first_name: "Iris", last_name: "Moreau" }, headers: csrf })).json();
      const session = await (await page.request.post(`${env.site.origin}/api/v3/sessions/`, { data: { patient_uuid: patient.uuid }, headers: csrf })).json();

      // The service takes no segment and no stop for now: the audio stays in the browser.
      await service.control("POST", "/__control/faults", [
        { method: "POST", pathIncludes: "/segments/upload-url/", status: 503, body: { code: "unavailable", message: "Unavailable." }, count: 100_000 },
        { method: "POST", pathIncludes: "/stop/", status: 503, body: { code: "unavailable", message: "Unavailable." }, count: 100_000 },
      ]);
      try {
        await page.goto(`/sessions-v3/${session.uuid}`);
        const panel = page.getByTestId("capture-panel");
        await panel.getByRole("button", { name: "Start" }).click();
        await panel.getByTestId("capture-live").waitFor();
        await poll("a first segment in the browser's database", async () => (await stored(page)).segments.length >= 1);
        await panel.getByRole("button", { name: "Stop" }).click();
        await panel.getByRole("button", { name: "Start" }).waitFor();
        const [recording] = (await service.control("GET", "/__control/v3/recordings")).filter((r) => r.session_uuid === session.uuid);
        assert.equal(recording.status, "recording");
        const kept = await stored(page);
        assert.equal(kept.recordings.length, 1);
        assert.ok(kept.segments.length >= 1);

        // Leaving now asks the browser's unload question; the user leaves anyway.
        const asked = [];
        page.on("dialog", (dialog) => {
          asked.push(dialog.type());
          void dialog.accept();
        });
        await page.close({ runBeforeUnload: true });
        await poll("the page to close", () => page.isClosed(), 10_000);
        assert.deepEqual(asked, ["beforeunload"]);
      } finally {
        await service.control("DELETE", "/__control/faults");
      }

      // The next page of the site delivers the stopped recording the first one left.
      const next = await context.newPage();
      await next.goto("/dashboard");
      const done = await poll("the recording delivered by the next page", async () => {
        const r = await service.control("GET", `/__control/v3/recordings`);
        const mine = r.find((x) => x.session_uuid === session.uuid);
        return mine?.status === "stopped" ? mine : null;
      });
      assert.ok(done.stop_segment_count >= 2, JSON.stringify(done));
      assert.deepEqual(
        done.segments.map((s) => [s.index, s.confirmed, s.uploaded_sha256 === s.checksum_sha256]),
        [...Array(done.stop_segment_count).keys()].map((i) => [i, true, true]),
      );
      await poll("the browser's database emptied", async () => (await stored(next)).recordings.length === 0);
      assert.equal(await next.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("sarvo.audio-v3.recording-owner.")).length), 0);
    },
  },
];
