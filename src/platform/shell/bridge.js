// The page-side half of the command bridge. The shell injects this script into the top frame of
// window `main` before any page script runs (embedded at build time, see cmake/embed_text.cmake);
// the interface's tests load this same file and replace only the transport.
//
// Native code pushes channel messages by evaluating `__SARVO_SHELL__._dispatchChannel(id, json)`,
// or `_dispatchChannelSamples(id, json, field, base64)` for a message that carries float samples;
// a page hands a channel to a command as the text "__CHANNEL__:<id>". Ids start at 1 (0 is not a
// valid channel for the native side) and are never reused while the page lives.
//
// Commands are POST requests to `ipcBase` + the command's name. A body larger than PIECE bytes
// goes as pieces of at most PIECE bytes, in order, each a request of its own to the same command
// with the same headers and "X-Sarvo-Body-Piece: <body id>;<offset>;<whole length>": the native
// side answers each earlier piece with 204 and the last one with the command's reply. Other calls
// go between the pieces, and the web view never carries one huge body at once.
//
// The web view passes typed keys to the page one at a time, from a queue of its own, while a
// message goes ahead at once. A message raised by the user's input after typing (closing the
// window) comes as `_dispatchChannelAfterKeys(id, json, keys)`, with the number of key presses the
// shell has handed to the page so far: it is delivered, in its order, once the page has received
// as many keys and their handlers (the editors' included) have run, or once no key has come for
// KEY_WAIT_IDLE_MS (a key that went to a subframe is never counted here).
(function () {
  if (window.__SARVO_SHELL__) return;
  // On a loaded machine the web view's keys come seconds apart (a bound of 2 s lost typed text
  // beside a full load); only a key that never comes waits this long.
  const KEY_WAIT_IDLE_MS = 10000;
  const channels = new Map();
  let nextChannelId = 1;
  let keysReceived = 0;
  const afterKeys = []; // {id, message, keys}, in the order they came
  let deliveryScheduled = false;
  let idleTimer = null;

  function dispatch(id, message) {
    const cb = channels.get(id);
    if (cb) {
      try { cb(message); } catch (e) { console.error("[shell] channel callback failed", e); }
    }
  }

  function restartIdleTimer() {
    clearTimeout(idleTimer);
    idleTimer = null;
    if (afterKeys.length === 0) return;
    idleTimer = setTimeout(() => {
      idleTimer = null;
      // The keys awaited are not coming: they count as come (a later message does not wait for
      // them again), and what waits is delivered in order.
      keysReceived = Math.max(keysReceived, ...afterKeys.map((held) => held.keys));
      deliverDue();
    }, KEY_WAIT_IDLE_MS);
  }

  // Delivers, in a task of its own (after the last key's handlers and what they queued), every
  // waiting message whose keys have all come.
  function deliverDue() {
    if (deliveryScheduled || afterKeys.length === 0 || afterKeys[0].keys > keysReceived) return;
    deliveryScheduled = true;
    setTimeout(() => {
      deliveryScheduled = false;
      while (afterKeys.length > 0 && afterKeys[0].keys <= keysReceived) {
        const held = afterKeys.shift();
        dispatch(held.id, held.message);
      }
      restartIdleTimer();
    }, 0);
  }

  window.addEventListener(
    "keydown",
    (event) => {
      if (!event.isTrusted) return;
      keysReceived++;
      if (afterKeys.length === 0) return;
      restartIdleTimer();
      deliverDue();
    },
    true,
  );

  const PIECE = 1 << 20;
  // Body ids: this page's random prefix and a counter, so that a body left unfinished by an
  // earlier page never meets one of this page.
  const bodyPrefix = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
  let nextBodyId = 1;
  const shell = Object.freeze({
    version: 1,
    ipcBase: "ipc://localhost/",
    windowLabel: "main",
    _channels: channels,
    // Registers the callback of a new channel and returns its id.
    _registerChannel(callback) {
      if (typeof callback !== "function") throw new TypeError("a channel needs a callback function");
      while (channels.has(nextChannelId)) nextChannelId++;
      const id = nextChannelId++;
      channels.set(id, callback);
      return id;
    },
    _unregisterChannel(id) {
      channels.delete(id);
    },
    _dispatchChannel: dispatch,
    _dispatchChannelAfterKeys(id, message, keys) {
      afterKeys.push({ id, message, keys: Number(keys) || 0 });
      if (afterKeys.length === 1) restartIdleTimer();
      deliverDue();
    },
    // A message with 32-bit float samples: `base64` holds their little-endian bytes, handed to
    // the callback as a Float32Array in `message[field]`.
    _dispatchChannelSamples(id, message, field, base64) {
      if (!channels.has(id)) return;
      let bytes;
      if (typeof Uint8Array.fromBase64 === "function") {
        bytes = Uint8Array.fromBase64(base64);
      } else {
        const text = atob(base64);
        bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      }
      message[field] = new Float32Array(bytes.buffer, 0, bytes.length >> 2);
      dispatch(id, message);
    },
    // Sends one command request (`body`: a string, an ArrayBuffer or a view of one); resolves
    // with the command's Response.
    async _send(command, headers, body) {
      const url = shell.ipcBase + encodeURIComponent(command);
      let bytes = body;
      if (typeof body === "string") {
        if (body.length * 3 <= PIECE) return fetch(url, { method: "POST", headers, body });
        bytes = new TextEncoder().encode(body);
      } else if (bytes instanceof ArrayBuffer) {
        bytes = new Uint8Array(bytes);
      } else if (ArrayBuffer.isView(bytes)) {
        bytes = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      }
      if (!(bytes instanceof Uint8Array) || bytes.byteLength <= PIECE) return fetch(url, { method: "POST", headers, body });
      const id = bodyPrefix + "-" + nextBodyId++;
      const total = bytes.byteLength;
      for (let offset = 0; ; offset += PIECE) {
        const end = Math.min(offset + PIECE, total);
        const response = await fetch(url, {
          method: "POST",
          headers: { ...headers, "X-Sarvo-Body-Piece": id + ";" + offset + ";" + total },
          body: bytes.subarray(offset, end),
        });
        if (end === total || response.status !== 204) return response;
      }
    },
  });
  Object.defineProperty(window, "__SARVO_SHELL__", {
    value: shell,
    writable: false,
    configurable: false,
  });
})();
