// The dictation's WebSocket: opens on the service's "ready", checks every message it receives,
// and streams 16 kHz mono 16-bit PCM as binary frames without queuing audio of its own.
import { serviceSocketOrigin } from "$lib/api/origins";
import { DictationError, type DictationAuthorization } from "./service";
import { parseServiceMessage, TERMINAL_TYPES, type ServiceMessage } from "./protocol";

export const CONNECTION_TIMEOUT_MS = 10_000;
export const MAX_FRAME_BYTES = 32_768;
export const MAX_BUFFERED_BYTES = 256_000;

/** The part of a WebSocket the transport uses (tests hand in their own). */
export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;

export interface DictationTransport {
  open(): Promise<void>;
  send(samples: Int16Array): void;
  stop(): void;
  close(cancel: boolean): void;
}

export interface TransportOptions {
  authorization: DictationAuthorization;
  onMessage: (message: ServiceMessage) => void;
  onFailure: (code: string) => void;
  socketFactory?: SocketFactory;
  socketOrigin?: () => string;
}

// An absolute path: one leading slash, then no query, fragment, backslash, space or control
// character. "//host/..." and "@host/..." would name another host once joined to the origin.
const ABSOLUTE_PATH = /^\/(?!\/)[^?#\\\s\u0000-\u001f\u007f]*$/;

/** Whether `path` may follow the socket origin: an absolute path that keeps the origin's host. */
export function isSocketPath(path: unknown, origin: string): boolean {
  if (typeof path !== "string" || !ABSOLUTE_PATH.test(path)) return false;
  try {
    const base = new URL(origin);
    const joined = new URL(`${origin}${path}`);
    return joined.protocol === base.protocol && joined.host === base.host && joined.username === "" && joined.password === "";
  } catch {
    return false;
  }
}

/**
 * The socket address of an authorization: origin, path, then the token as a query value. A path
 * that is not absolute is refused ("authorization_failed"): the token never leaves for another host.
 */
export function dictationSocketUrl(authorization: DictationAuthorization, origin: string = serviceSocketOrigin()): string {
  if (!isSocketPath(authorization.ws_path, origin)) throw new DictationError("authorization_failed");
  return `${origin}${authorization.ws_path}?token=${encodeURIComponent(authorization.token)}`;
}

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/** The samples as signed 16-bit little-endian bytes. */
export function pcmBytes(samples: Int16Array): Uint8Array {
  if (littleEndian) return new Uint8Array(samples.buffer.slice(samples.byteOffset, samples.byteOffset + samples.byteLength));
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) view.setInt16(i * 2, samples[i], true);
  return bytes;
}

export function createDictationTransport(options: TransportOptions): DictationTransport {
  const { authorization } = options;
  const factory: SocketFactory = options.socketFactory ?? ((url) => new WebSocket(url) as unknown as SocketLike);
  let socket: SocketLike | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let clientClosed = false;
  let terminal = false;
  let failed = false;
  let pending: { resolve: () => void; reject: (error: Error) => void } | null = null;

  function clearTimer(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function fail(code: string): void {
    clearTimer();
    const waiting = pending;
    pending = null;
    waiting?.reject(new DictationError(code));
    if (failed || clientClosed || terminal) return;
    failed = true;
    options.onFailure(code);
  }

  function onMessage(data: unknown): void {
    if (clientClosed || terminal || failed) return;
    const message = parseServiceMessage(data);
    if (!message || message.dictation_id !== authorization.dictation_id) {
      fail("invalid_result");
      return;
    }
    if (message.type === "ready") {
      clearTimer();
      const waiting = pending;
      pending = null;
      waiting?.resolve();
    }
    if (TERMINAL_TYPES.has(message.type)) terminal = true;
    options.onMessage(message);
  }

  return {
    open() {
      return new Promise<void>((resolve, reject) => {
        pending = { resolve, reject };
        timer = setTimeout(() => fail("connection_timeout"), CONNECTION_TIMEOUT_MS);
        try {
          const origin = options.socketOrigin?.() ?? serviceSocketOrigin();
          socket = factory(dictationSocketUrl(authorization, origin));
          socket.binaryType = "arraybuffer";
        } catch (error) {
          fail(error instanceof DictationError ? error.code : "connection_lost");
          return;
        }
        socket.onmessage = (event) => onMessage(event.data);
        socket.onerror = () => fail("connection_lost");
        socket.onclose = () => fail("connection_lost");
      });
    },

    send(samples) {
      if (!socket || socket.readyState !== OPEN) throw new DictationError("connection_lost");
      const size = samples.length * 2;
      if (socket.bufferedAmount + size > MAX_BUFFERED_BYTES) throw new DictationError("audio_backpressure");
      const bytes = pcmBytes(samples);
      for (let at = 0; at < bytes.length; at += MAX_FRAME_BYTES) {
        socket.send(bytes.subarray(at, Math.min(at + MAX_FRAME_BYTES, bytes.length)));
      }
    },

    stop() {
      if (!socket || socket.readyState !== OPEN) throw new DictationError("connection_lost");
      socket.send(JSON.stringify({ type: "stop" }));
    },

    close(cancel) {
      clientClosed = true;
      clearTimer();
      const waiting = pending;
      pending = null;
      waiting?.reject(new DictationError("connection_lost"));
      const current = socket;
      socket = null;
      if (!current) return;
      try {
        if (cancel && current.readyState === OPEN) current.send(JSON.stringify({ type: "cancel" }));
      } finally {
        current.onmessage = current.onerror = current.onclose = current.onopen = null;
        current.close();
      }
    },
  };
}
