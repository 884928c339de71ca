// Loaded first on every page by bench/capture_window.mjs: the page-side times of the capture
// panel's level meter in the real window. Each change of the meter's fill is matched with the last
// recorder level reply that arrived before it (the ipc:// reply of "audio_v3_recorder_level") and
// timed to the next frame; as the reference, a bare ipc:// reply to the next frame. Once a second
// the times collected are printed as "[bench-probe] {meter, reference}".
// The probe times the first `window.__benchProbeMs` of each time the meter is shown (the bench
// sets it) and is then quiet, so that its own calls and frames do not count in the CPU the bench
// measures afterwards.
(() => {
  const original = window.fetch.bind(window);
  let lastReply = null;
  window.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input.url;
    const reply = original(input, init);
    if (url.includes("audio_v3_recorder_level")) reply.then(() => (lastReply = performance.now()), () => {});
    return reply;
  };
  let meter = [];
  let reference = [];
  const meterShown = () => document.querySelector("[data-testid=level-meter]") !== null;
  let shownSince = null;
  const timing = () => {
    if (!meterShown()) {
      shownSince = null;
      return false;
    }
    shownSince ??= performance.now();
    return performance.now() - shownSince < (window.__benchProbeMs ?? Infinity);
  };
  new MutationObserver((records) => {
    if (!timing()) return;
    if (!records.some((r) => r.target instanceof Element && r.target.closest("[data-testid=level-meter]"))) return;
    const reply = lastReply;
    if (reply === null || performance.now() - reply > 1000) return;
    requestAnimationFrame(() => meter.push(performance.now() - reply));
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["style", "aria-valuenow"] });
  setInterval(async () => {
    if (!timing()) return;
    await original("ipc://localhost/bench_ping", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).catch(() => null);
    const arrived = performance.now();
    requestAnimationFrame(() => reference.push(performance.now() - arrived));
  }, 250);
  setInterval(() => {
    if (meter.length === 0 && reference.length === 0) return;
    console.log(`[bench-probe] ${JSON.stringify({ meter: meter.map((v) => Math.round(v * 10) / 10), reference: reference.map((v) => Math.round(v * 10) / 10) })}`);
    meter = [];
    reference = [];
  }, 1000);
})();
