// Evaluated in the program's page through WebKit's remote inspector (inspector.mjs eval=...): the
// moment each marked block of a dictation's samples reaches the page's handler. It wraps every
// channel callback that the page registers from now on, before the interface's own handler runs.
// A marked block's samples are zero but for its first, 0.25 + its sequence number / 65536.
// `__benchPcm.start()` clears and starts the record, `stop()` ends it, `take()` gives
// [[sequence number, epoch ms], ...]. Installed once.
(() => {
  if (window.__benchPcm) return true;
  const channels = window.__SARVO_SHELL__._channels;
  const set = channels.set.bind(channels);
  const probe = { on: false, arrivals: [] };
  channels.set = (id, callback) =>
    set(
      id,
      typeof callback !== "function"
        ? callback
        : (message) => {
            if (probe.on && message?.type === "pcm" && message.samples) {
              const at = Date.now();
              const samples = message.samples;
              for (let i = 0; i < samples.length; i++)
                if (samples[i] >= 0.25) probe.arrivals.push([Math.round((samples[i] - 0.25) * 65536), at]);
            }
            return callback(message);
          },
    );
  probe.start = () => {
    probe.on = true;
    probe.arrivals = [];
    return true;
  };
  probe.stop = () => {
    probe.on = false;
    return true;
  };
  probe.take = () => probe.arrivals;
  window.__benchPcm = probe;
  return true;
})()
