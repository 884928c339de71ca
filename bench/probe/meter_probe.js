// Evaluated in a window's page through WebKit's remote inspector (inspector.mjs eval=...), in the
// program's page as in the reference window's: the moments of the level meter's changes, each
// with the moment the level reply that led to it arrived. A level reply is the reply to the
// page's own request for the level (the bridge's "audio_v3_recorder_level" in the program,
// "/level" of its scheme in the reference window). `__benchMeter.start()` clears and starts the
// record, `stop()` ends it, `take()` gives [[reply epoch ms, change epoch ms], ...] and the count
// of replies, and how often the page asked for each address while on ({address: count}).
// Installed once; evaluating it again changes nothing.
(() => {
  if (window.__benchMeter) return true;
  const original = window.fetch;
  const now = () => Date.now();
  const probe = { on: false, lastReply: null, replies: 0, changes: [], calls: {} };
  window.fetch = function (input, init) {
    const reply = original.call(window, input, init);
    const url = typeof input === "string" ? input : (input?.url ?? "");
    if (probe.on) probe.calls[url] = (probe.calls[url] ?? 0) + 1;
    if (probe.on && /\/audio_v3_recorder_level$|^reference:\/\/localhost\/level$/.test(url))
      reply.then(
        () => {
          probe.lastReply = now();
          probe.replies++;
        },
        () => {},
      );
    return reply;
  };
  const observer = new MutationObserver((records) => {
    if (!records.some((r) => r.target instanceof Element && r.target.matches("[data-testid=level-meter]"))) return;
    if (probe.lastReply !== null) probe.changes.push([probe.lastReply, now()]);
  });
  probe.start = () => {
    probe.on = true;
    probe.lastReply = null;
    probe.replies = 0;
    probe.changes = [];
    probe.calls = {};
    observer.observe(document, { subtree: true, attributes: true, attributeFilter: ["style"] });
    return true;
  };
  probe.stop = () => {
    probe.on = false;
    observer.disconnect();
    return true;
  };
  probe.take = () => ({ changes: probe.changes, replies: probe.replies, calls: probe.calls });
  window.__benchMeter = probe;
  return true;
})()
