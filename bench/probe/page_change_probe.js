// Evaluated in the program's page through WebKit's remote inspector (inspector.mjs eval=...):
// where a page change's time goes. `__benchPageChange.start()` clears and starts the record,
// `take()` gives the moments (epoch ms) of the press, of every request and script load that ran
// since (its address, start and end, from the page's resource timing), of the address change, of
// the first change under the page's main element and of the frame after it.
// Installed once; evaluating it again changes nothing.
(() => {
  if (window.__benchPageChange) return true;
  const origin = performance.timeOrigin;
  const probe = { on: false, press: null, loads: [], pushed: null, mutated: null, frame: null };
  const now = () => origin + performance.now();
  for (const type of ["pointerdown", "mousedown"])
    window.addEventListener(
      type,
      () => {
        if (probe.on && probe.press === null) probe.press = now();
      },
      true,
    );
  new PerformanceObserver((list) => {
    if (!probe.on) return;
    for (const e of list.getEntries())
      probe.loads.push([e.name.replace(/^[a-z]+:\/\/[^/]+/, ""), origin + e.startTime, origin + e.responseEnd]);
  }).observe({ type: "resource", buffered: false });
  const push = history.pushState;
  history.pushState = function (...args) {
    if (probe.on && probe.pushed === null) probe.pushed = now();
    return push.apply(this, args);
  };
  new MutationObserver(() => {
    if (!probe.on || probe.mutated !== null) return;
    probe.mutated = now();
    requestAnimationFrame(() => {
      probe.frame = now();
    });
  }).observe(document.body, { childList: true, subtree: true, characterData: true });
  window.__benchPageChange = {
    start() {
      Object.assign(probe, { on: true, press: null, loads: [], pushed: null, mutated: null, frame: null });
      return true;
    },
    take() {
      probe.on = false;
      return { press: probe.press, loads: probe.loads, pushed: probe.pushed, mutated: probe.mutated, frame: probe.frame };
    },
  };
  return true;
})();
