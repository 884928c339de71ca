// The one module that speaks the native command bridge. Every native call of the interface goes
// through `invoke`; pushes from the native side arrive on channels registered here.

/** The frozen object the shell's bridge script (src/platform/shell/bridge.js) defines. */
export interface ShellBridge {
  readonly version: number;
  readonly ipcBase: string;
  readonly windowLabel: string;
  readonly _channels: Map<number, (message: unknown) => void>;
  /** Registers a channel's callback; returns the id that native code sends to. */
  _registerChannel(callback: (message: unknown) => void): number;
  _unregisterChannel(id: number): void;
  _dispatchChannel(id: number, message: unknown): void;
  /** Sends one command request, a large body in pieces; resolves with the command's reply. */
  _send(command: string, headers: Record<string, string>, body: string | ArrayBuffer): Promise<Response>;
  _dispatchChannelSamples(id: number, message: Record<string, unknown>, field: string, base64: string): void;
  /** Opens the byte stream of a channel; resolves once its messages come through it. */
  _openChannelStream(id: number): Promise<void>;
  /** Delivers the message once the page has received `keys` key presses (the shell's count). */
  _dispatchChannelAfterKeys(id: number, message: unknown, keys: number): void;
}

const CHANNEL_PREFIX = "__CHANNEL__:";

function bridgeObject(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__SARVO_SHELL__;
}

/** The page's bridge object, or undefined outside the shell (one object per page load). */
export function shellBridge(): ShellBridge | undefined {
  return bridgeObject();
}

/** True exactly when the page runs inside the desktop shell. */
export function isDesktopShell(): boolean {
  return bridgeObject() !== undefined;
}

export class ShellUnavailableError extends Error {
  constructor(command: string) {
    super(`Desktop shell is not available for ${command}.`);
    this.name = "ShellUnavailableError";
  }
}

/** A native → page channel; pass it as an argument value and it serialises to its reference. */
export class Channel<T = unknown> {
  readonly id: number;
  #closed = false;

  constructor(onMessage: (message: T) => void) {
    const shell = bridgeObject();
    if (!shell) throw new ShellUnavailableError("a channel");
    this.id = shell._registerChannel((message) => {
      if (!this.#closed) onMessage(message as T);
    });
  }

  /**
   * A channel whose messages come as frames of one byte stream rather than one script each (for a
   * channel of many messages, such as a dictation's samples): resolves once the stream is open,
   * before the channel is handed to a command.
   */
  static async streamed<T>(onMessage: (message: T) => void): Promise<Channel<T>> {
    const channel = new Channel<T>(onMessage);
    try {
      await bridgeObject()!._openChannelStream(channel.id);
    } catch (error) {
      channel.close();
      throw error;
    }
    return channel;
  }

  close(): void {
    this.#closed = true;
    bridgeObject()?._unregisterChannel(this.id);
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  toString(): string {
    return this.toJSON();
  }
}

export type RawBody = ArrayBuffer | ArrayBufferView | Blob;

export interface InvokeOptions {
  /** Extra request headers (raw payloads carry their command's own headers). */
  headers?: Record<string, string>;
}

function isRaw(value: unknown): value is RawBody {
  return (
    value instanceof ArrayBuffer ||
    ArrayBuffer.isView(value) ||
    (typeof Blob !== "undefined" && value instanceof Blob)
  );
}

async function rawBody(value: RawBody): Promise<ArrayBuffer> {
  // Blobs, files and form data must never reach the native side as such: send plain bytes.
  if (typeof Blob !== "undefined" && value instanceof Blob) return value.arrayBuffer();
  if (value instanceof ArrayBuffer) return value;
  const view = value as ArrayBufferView;
  const copy = new Uint8Array(view.byteLength);
  copy.set(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));
  return copy.buffer;
}

async function readError(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/**
 * Calls a native command. Resolves with the reply (JSON value, or an ArrayBuffer for raw replies);
 * rejects with the command's error value exactly as the native side sent it.
 */
export async function invoke<T = unknown>(command: string, args?: unknown, options: InvokeOptions = {}): Promise<T> {
  const shell = bridgeObject();
  if (!shell) throw new ShellUnavailableError(command);
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  let body: string | ArrayBuffer;
  if (isRaw(args)) {
    headers["Content-Type"] = "application/octet-stream";
    body = await rawBody(args);
  } else {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(args ?? {});
  }
  const response = await shell._send(command, headers, body);
  if (response.status !== 200) throw await readError(response);
  const type = response.headers.get("Content-Type") ?? "";
  if (type.startsWith("application/octet-stream")) return (await response.arrayBuffer()) as T;
  const text = await response.text();
  return (text === "" ? null : JSON.parse(text)) as T;
}

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** Listens to a shell event of window `main`; resolves with the function that stops listening. */
export async function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => Promise<void>> {
  const channel = new Channel<ShellEvent<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: "main", handler: channel.toJSON() });
  } catch (error) {
    channel.close();
    throw error;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    channel.close();
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}
