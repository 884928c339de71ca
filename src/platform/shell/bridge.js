// The page-side half of the command bridge. The shell injects this script into the top frame of
// window `main` before any page script runs (embedded at build time, see cmake/embed_text.cmake);
// the interface's tests load this same file and replace only the transport.
//
// Native code pushes channel messages by evaluating `__SARVO_SHELL__._dispatchChannel(id, json)`,
// or `_dispatchChannelSamples(id, json, field, base64)` for a message that carries float samples;
// a page hands a channel to a command as the text "__CHANNEL__:<id>". Ids start at 1 (0 is not a
// valid channel for the native side) and are never reused while the page lives.
(function () {
  if (window.__SARVO_SHELL__) return;
  const channels = new Map();
  let nextChannelId = 1;
  function dispatch(id, message) {
    const cb = channels.get(id);
    if (cb) {
      try { cb(message); } catch (e) { console.error("[shell] channel callback failed", e); }
    }
  }
  Object.defineProperty(window, "__SARVO_SHELL__", {
    value: Object.freeze({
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
    }),
    writable: false,
    configurable: false,
  });
})();
