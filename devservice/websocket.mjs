// A small server side of the WebSocket protocol (RFC 6455) on Node's own HTTP upgrade: the
// handshake, masked client frames (fragmented messages, ping, close) and unmasked server frames.
// Enough for the dictation socket; no extensions are negotiated.
import crypto from "node:crypto";
import { EventEmitter } from "node:events";
import http from "node:http";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A message larger than this (after reassembly) closes the connection with 1009.
const MAX_MESSAGE_BYTES = 4 * 1024 * 1024;

function frame(opcode, payload) {
  const length = payload.length;
  let header;
  if (length < 126) {
    header = Buffer.from([0x80 | opcode, length]);
  } else if (length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([header, payload]);
}

/** One accepted connection: emits "message" (data, isBinary) and "close" (code). */
export class WebSocketConnection extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.open = true;
    this.buffer = Buffer.alloc(0);
    this.fragments = null; // {opcode, parts, size}
    socket.on("data", (chunk) => this.#receive(chunk));
    socket.on("close", () => this.#closed(1006));
    socket.on("error", () => this.#closed(1006));
  }

  send(data) {
    if (!this.open) return false;
    const binary = Buffer.isBuffer(data);
    this.socket.write(frame(binary ? 0x2 : 0x1, binary ? data : Buffer.from(String(data), "utf8")));
    return true;
  }

  close(code = 1000, reason = "") {
    if (!this.open) return;
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.socket.write(frame(0x8, payload));
    this.socket.end();
    this.#closed(code);
  }

  #closed(code) {
    if (!this.open) return;
    this.open = false;
    this.emit("close", code);
  }

  #fail(code) {
    this.close(code);
    this.socket.destroy();
  }

  #receive(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (this.open) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        const big = b.readBigUInt64BE(2);
        if (big > BigInt(MAX_MESSAGE_BYTES)) return this.#fail(1009);
        length = Number(big);
        at = 10;
      }
      // Client frames must be masked.
      if (!masked) return this.#fail(1002);
      if (b.length < at + 4 + length) return;
      const mask = b.subarray(at, at + 4);
      const payload = Buffer.from(b.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      this.buffer = b.subarray(at + 4 + length);
      this.#frame(fin, opcode, payload);
    }
  }

  #frame(fin, opcode, payload) {
    if (opcode === 0x8) {
      const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1000;
      this.close(code === 1005 || code === 1006 ? 1000 : code);
      return;
    }
    if (opcode === 0x9) {
      this.socket.write(frame(0xa, payload));
      return;
    }
    if (opcode === 0xa) return;
    if (opcode === 0x0) {
      if (!this.fragments) return this.#fail(1002);
      this.fragments.parts.push(payload);
      this.fragments.size += payload.length;
    } else if (opcode === 0x1 || opcode === 0x2) {
      if (this.fragments) return this.#fail(1002);
      this.fragments = { opcode, parts: [payload], size: payload.length };
    } else {
      return this.#fail(1002);
    }
    if (this.fragments.size > MAX_MESSAGE_BYTES) return this.#fail(1009);
    if (!fin) return;
    const { opcode: kind, parts } = this.fragments;
    this.fragments = null;
    const data = parts.length === 1 ? parts[0] : Buffer.concat(parts);
    this.emit("message", kind === 0x2 ? data : data.toString("utf8"), kind === 0x2);
  }
}

/** Completes the opening handshake of an upgrade request; returns the connection, or null. */
export function acceptWebSocket(req, socket, head) {
  const key = req.headers["sec-websocket-key"];
  const upgrade = (req.headers.upgrade || "").toLowerCase();
  if (req.method !== "GET" || upgrade !== "websocket" || typeof key !== "string" || req.headers["sec-websocket-version"] !== "13") {
    refuseUpgrade(socket, 400, "Bad Request");
    return null;
  }
  const accept = crypto.createHash("sha1").update(key + GUID).digest("base64");
  socket.write(
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
  if (head && head.length) socket.unshift(head);
  return new WebSocketConnection(socket);
}

export function refuseUpgrade(socket, status, text) {
  socket.write(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  socket.destroy();
}

/**
 * A client connection (tests and benches): resolves with {send, close, messages, next(), closed}
 * once the handshake is done, or rejects with the refusing HTTP status.
 */
export function connectWebSocket(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const key = crypto.randomBytes(16).toString("base64");
    const request = http.request({
      host: target.hostname,
      port: target.port,
      path: target.pathname + target.search,
      headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13", ...headers },
    });
    request.on("response", (response) => reject(Object.assign(new Error(`upgrade refused: ${response.statusCode}`), { status: response.statusCode })));
    request.on("error", reject);
    request.on("upgrade", (response, socket, head) => {
      const messages = [];
      const waiters = [];
      let buffer = head && head.length ? Buffer.from(head) : Buffer.alloc(0);
      // A message sent in several frames: its first frame's opcode and the pieces so far.
      let pieces = [];
      let pieceOpcode = 0x1;
      let closedResolve;
      const closed = new Promise((r) => (closedResolve = r));
      const deliver = (m) => {
        const w = waiters.shift();
        if (w) w(m);
        else messages.push(m);
      };
      const parse = () => {
        for (;;) {
          if (buffer.length < 2) return;
          const fin = (buffer[0] & 0x80) !== 0;
          const opcode = buffer[0] & 0x0f;
          let length = buffer[1] & 0x7f;
          let at = 2;
          if (length === 126) {
            if (buffer.length < 4) return;
            length = buffer.readUInt16BE(2);
            at = 4;
          } else if (length === 127) {
            if (buffer.length < 10) return;
            length = Number(buffer.readBigUInt64BE(2));
            at = 10;
          }
          if (buffer.length < at + length) return;
          const payload = buffer.subarray(at, at + length);
          buffer = buffer.subarray(at + length);
          if (opcode === 0x0 || opcode === 0x1 || opcode === 0x2) {
            if (opcode !== 0x0) {
              pieces = [];
              pieceOpcode = opcode;
            }
            pieces.push(Buffer.from(payload));
            if (!fin) continue;
            const whole = Buffer.concat(pieces);
            pieces = [];
            deliver(pieceOpcode === 0x1 ? whole.toString("utf8") : whole);
          } else if (opcode === 0x8) {
            const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
            closedResolve(code);
            socket.end();
          }
        }
      };
      socket.on("data", (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        parse();
      });
      socket.on("close", () => closedResolve(1006));
      const write = (opcode, payload) => {
        const mask = crypto.randomBytes(4);
        const masked = Buffer.from(payload);
        for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i & 3];
        let header;
        if (masked.length < 126) header = Buffer.from([0x80 | opcode, 0x80 | masked.length]);
        else if (masked.length < 65536) {
          header = Buffer.alloc(4);
          header[0] = 0x80 | opcode;
          header[1] = 0x80 | 126;
          header.writeUInt16BE(masked.length, 2);
        } else {
          header = Buffer.alloc(10);
          header[0] = 0x80 | opcode;
          header[1] = 0x80 | 127;
          header.writeBigUInt64BE(BigInt(masked.length), 2);
        }
        socket.write(Buffer.concat([header, mask, masked]));
      };
      parse();
      resolve({
        status: response.statusCode,
        send(data) {
          if (Buffer.isBuffer(data)) write(0x2, data);
          else write(0x1, Buffer.from(String(data), "utf8"));
        },
        close(code = 1000) {
          const p = Buffer.alloc(2);
          p.writeUInt16BE(code, 0);
          write(0x8, p);
        },
        next() {
          const m = messages.shift();
          return m !== undefined ? Promise.resolve(m) : new Promise((r) => waiters.push(r));
        },
        closed,
      });
    });
    request.end();
  });
}
