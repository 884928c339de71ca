// The page-side half of the command bridge. The shell injects this script into the top frame of
// window `main` before any page script runs (embedded at build time, see cmake/embed_text.cmake);
// the interface's tests load this same file and replace only the transport.
//
// Native code pushes channel messages by evaluating `__SARVO_SHELL__._dispatchChannel(id, json)`,
// or `_dispatchChannelSamples(id, json, field, base64)` for a message that carries float samples;
// a page hands a channel to a command as the text "__CHANNEL__:<id>". Ids start at 1 (0 is not a
// valid channel for the native side) and are never reused while the page lives.
//
// A channel that carries many messages (a dictation's samples) can have them come as frames of one
// byte stream instead, `_openChannelStream(id)`: the body of a request to `ipcBase` +
// "channel/<id>", which the native side keeps open and writes every message of the channel into,
// in order (src/platform/shell/channel_stream.h has the frame). The stream is open, and every
// later message of the channel comes through it, once its opening frame has arrived; it ends when
// the channel is unregistered ("channel/<id>/end" tells the native side).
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
  const streams = new Map(); // channel id -> the AbortController of its stream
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

  // The frames of one channel's stream, from the pieces of its body as they come: three 32-bit
  // little-endian lengths (the message's JSON text, the samples' field name, the samples' bytes),
  // then those three parts; three zero lengths open the stream.
  const FRAME_HEADER = 12;
  const text = new TextDecoder();
  function frameReader(id, opened) {
    let pending = null; // the bytes of a frame not yet whole
    return (piece) => {
      let bytes = piece;
      if (pending) {
        bytes = new Uint8Array(pending.length + piece.length);
        bytes.set(pending);
        bytes.set(piece, pending.length);
        pending = null;
      }
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      let at = 0;
      while (bytes.length - at >= FRAME_HEADER) {
        const textLength = view.getUint32(at, true);
        const fieldLength = view.getUint32(at + 4, true);
        const sampleBytes = view.getUint32(at + 8, true);
        const body = at + FRAME_HEADER;
        const end = body + textLength + fieldLength + sampleBytes;
        if (end > bytes.length) break;
        at = end;
        if (textLength === 0) {
          opened();
          continue;
        }
        const message = JSON.parse(text.decode(bytes.subarray(body, body + textLength)));
        if (fieldLength > 0) {
          const field = text.decode(bytes.subarray(body + textLength, body + textLength + fieldLength));
          const from = body + textLength + fieldLength;
          message[field] = new Float32Array(bytes.slice(from, from + sampleBytes).buffer);
        }
        dispatch(id, message);
      }
      if (at < bytes.length) pending = bytes.slice(at);
    };
  }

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
      const stream = streams.get(id);
      streams.delete(id);
      if (stream) {
        stream.abort();
        // The native side learns that nobody reads the stream any more (an aborted body is not
        // closed at its end), and its sender that its recipient has gone.
        fetch(shell.ipcBase + "channel/" + id + "/end", { method: "POST" }).catch(() => {});
      }
    },
    // Opens the byte stream of channel `id`; resolves once the native side writes the channel's
    // messages there (hand the channel to a command after that), rejects when it cannot.
    _openChannelStream(id) {
      if (!channels.has(id)) return Promise.reject(new Error("no channel " + id));
      if (streams.has(id)) return Promise.reject(new Error("channel " + id + " has its stream already"));
      const abort = new AbortController();
      streams.set(id, abort);
      return new Promise((resolve, reject) => {
        const receive = frameReader(id, resolve);
        (async () => {
          const response = await fetch(shell.ipcBase + "channel/" + id, { method: "POST", signal: abort.signal });
          if (!response.ok || !response.body) throw new Error("the stream of channel " + id + " was refused (" + response.status + ")");
          const reader = response.body.getReader();
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            receive(value);
          }
        })().then(
          () => reject(new Error("the stream of channel " + id + " ended before it opened")),
          (error) => {
            if (!abort.signal.aborted) console.error("[shell] channel stream failed", error);
            // Nobody reads it any more: as when the channel is unregistered.
            if (streams.get(id) === abort) {
              streams.delete(id);
              abort.abort();
              fetch(shell.ipcBase + "channel/" + id + "/end", { method: "POST" }).catch(() => {});
            }
            reject(error);
          },
        );
      });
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
