// A stand-in for the native shell in unit tests: the shell's own bridge script (the object it
// defines is the real, frozen one) with its transport, the fetch to "ipc://localhost/", answered
// from a command table, plus a recorder for service requests.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { vi } from "vitest";

/** The script the native shell injects into window `main`, read from the shell's sources. */
export const bridgeScriptSource = fs.readFileSync(
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../src/platform/shell/bridge.js"),
  "utf8",
);

/**
 * Runs the shell's bridge script as the window does. The script makes its property of the window
 * permanent; here it runs against a scratch global and its object is then put on the window as a
 * deletable property, so that every test can start as a fresh page.
 */
export function injectBridgeScript(): NonNullable<Window["__SARVO_SHELL__"]> {
  // The script counts the window's key presses: its listener goes on the real window.
  const scratch: { __SARVO_SHELL__?: Window["__SARVO_SHELL__"]; addEventListener: Window["addEventListener"] } = {
    addEventListener: window.addEventListener.bind(window),
  };
  new Function("window", bridgeScriptSource)(scratch);
  const bridge = scratch.__SARVO_SHELL__!;
  Object.defineProperty(window, "__SARVO_SHELL__", { value: bridge, writable: false, configurable: true, enumerable: true });
  return bridge;
}

export type CommandHandler = (args: unknown, request: Request) => unknown | Promise<unknown>;

export class CommandError {
  constructor(readonly value: unknown) {}
}

export interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  credentials: RequestCredentials | undefined;
  redirect: RequestRedirect | undefined;
  cache: RequestCache | undefined;
  body: string | null;
}

export type ServiceHandler = (request: Recorded) => Response | Promise<Response>;

export interface FakeEnvironment {
  commands: Map<string, CommandHandler>;
  calls: Array<{ command: string; args: unknown; contentType: string | null }>;
  requests: Recorded[];
  service: ServiceHandler;
  /**
   * A channel's message, pushed as the native side pushes one: into the channel's stream when the
   * page opened one (it arrives once the page has read it, see `delivered`), else as a script.
   */
  dispatch(id: number, message: unknown): void;
  /** A message with float samples, the same way (as a script: their bytes in base64). */
  dispatchSamples(id: number, message: Record<string, unknown>, field: string, samples: ArrayLike<number>): void;
  /** Raw bytes into channel `id`'s open stream (false when the page has let go of it). */
  streamBytes(id: number, bytes: Uint8Array): boolean;
  /** The channels whose stream the page opened, those it let go of since, and those it said so of. */
  streamsOpened: number[];
  streamsClosed: number[];
  streamsEnded: number[];
  /** Resolves once the page has read what was pushed into the streams so far. */
  delivered(): Promise<void>;
  /** Window `main`'s close request on channel `id`, as the shell raises it: behind `keysHanded` keys. */
  requestClose(id: number, keysHanded?: number): void;
}

/** One frame of a channel's stream, as the native side writes it (channel_stream.h). */
export function channelFrame(message: unknown, field = "", samples: ArrayLike<number> = []): Uint8Array {
  const encoder = new TextEncoder();
  const text = encoder.encode(JSON.stringify(message));
  const name = encoder.encode(field);
  const floats = new Uint8Array(Float32Array.from(samples).buffer);
  const frame = new Uint8Array(12 + text.length + name.length + floats.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, text.length, true);
  view.setUint32(4, name.length, true);
  view.setUint32(8, floats.length, true);
  frame.set(text, 12);
  frame.set(name, 12 + text.length);
  frame.set(floats, 12 + text.length + name.length);
  return frame;
}

/** The base64 text of 32-bit float samples' little-endian bytes, as the native side writes it. */
export function samplesBase64(samples: ArrayLike<number>): string {
  const bytes = new Uint8Array(Float32Array.from(samples).buffer);
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

export function json(status: number, body?: unknown, headers: Record<string, string> = {}): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json", ...headers },
  });
}

/** Installs fetch (and, with `desktop`, the shell's bridge object). */
export function installFakes(options: { desktop: boolean }): FakeEnvironment {
  const env: FakeEnvironment = {
    commands: new Map(),
    calls: [],
    requests: [],
    service: () => json(404, { code: "not_found" }),
    dispatch(id, message) {
      if (streams.has(id)) env.streamBytes(id, channelFrame(message));
      else window.__SARVO_SHELL__?._dispatchChannel(id, message);
    },
    dispatchSamples(id, message, field, samples) {
      if (streams.has(id)) env.streamBytes(id, channelFrame({ ...message, [field]: null }, field, samples));
      else window.__SARVO_SHELL__?._dispatchChannelSamples(id, message, field, samplesBase64(samples));
    },
    streamBytes(id, bytes) {
      const stream = streams.get(id);
      if (!stream) return false;
      stream.enqueue(bytes);
      return true;
    },
    streamsOpened: [],
    streamsClosed: [],
    streamsEnded: [],
    async delivered() {
      for (let i = 0; i < 20; i++) await flush();
    },
    requestClose(id, keysHanded = 0) {
      window.__SARVO_SHELL__?._dispatchChannelAfterKeys(id, { event: "sarvo://close-requested", id: 1, payload: null }, keysHanded);
    },
  };
  if (options.desktop) injectBridgeScript();
  const pieces = new Map<string, Uint8Array[]>();
  // The open channel streams: the body of each stays open, as the native side keeps it.
  const streams = new Map<number, ReadableStreamDefaultController<Uint8Array>>();
  const openStream = (id: number, signal: AbortSignal | null | undefined): Response => {
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const letGo = () => {
      if (streams.get(id) !== controller) return;
      streams.delete(id);
      env.streamsClosed.push(id);
    };
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        controller = c;
        c.enqueue(new Uint8Array(12)); // the opening frame
      },
      cancel: letGo,
    });
    streams.set(id, controller);
    env.streamsOpened.push(id);
    signal?.addEventListener("abort", () => {
      letGo();
      controller.error(new DOMException("The operation was aborted.", "AbortError"));
    });
    return new Response(body, { status: 200, headers: { "Content-Type": "application/octet-stream" } });
  };
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const headers: Record<string, string> = {};
    const given = init.headers as { forEach?: (fn: (value: string, name: string) => void) => void } | undefined;
    if (given && typeof given.forEach === "function") given.forEach((value, name) => (headers[name.toLowerCase()] = value));
    else for (const [name, value] of Object.entries((given ?? {}) as Record<string, string>)) headers[name.toLowerCase()] = value;
    const stream = /^ipc:\/\/localhost\/channel\/(\d+)(\/end)?$/.exec(url);
    if (stream && stream[2]) {
      env.streamsEnded.push(Number(stream[1]));
      return new Response(null, { status: 204 });
    }
    if (stream) return openStream(Number(stream[1]), init.signal);
    if (url.startsWith("ipc://localhost/")) {
      const command = decodeURIComponent(url.slice("ipc://localhost/".length));
      const contentType = headers["content-type"] ?? null;
      let body = init.body;
      const piece = headers["x-sarvo-body-piece"];
      if (piece) {
        // A large body in pieces: kept until the last one, as the native side keeps them.
        const [id, offset, length] = piece.split(";");
        const parts = Number(offset) === 0 ? [] : (pieces.get(id) ?? []);
        parts.push(new Uint8Array(body as Uint8Array));
        const size = parts.reduce((n, p) => n + p.byteLength, 0);
        if (size < Number(length)) {
          pieces.set(id, parts);
          return new Response(null, { status: 204 });
        }
        pieces.delete(id);
        const whole = new Uint8Array(size);
        parts.reduce((at, p) => (whole.set(p, at), at + p.byteLength), 0);
        body = contentType?.startsWith("application/json") ? new TextDecoder().decode(whole) : whole.buffer;
      }
      let args: unknown;
      if (contentType?.startsWith("application/json")) args = JSON.parse(String(body));
      else args = body;
      env.calls.push({ command, args, contentType });
      const handler = env.commands.get(command);
      if (!handler) return json(400, `Command ${command} not found`);
      try {
        const result = await handler(args, new Request("http://ipc.test/", { method: "POST" }));
        if (result instanceof ArrayBuffer) {
          return new Response(result, { status: 200, headers: { "Content-Type": "application/octet-stream" } });
        }
        return json(200, result ?? null);
      } catch (error) {
        return json(400, error instanceof CommandError ? error.value : String(error));
      }
    }
    const recorded: Recorded = {
      url,
      method: init.method ?? "GET",
      headers,
      credentials: init.credentials,
      redirect: init.redirect,
      cache: init.cache,
      body: typeof init.body === "string" ? init.body : init.body == null ? null : "[binary]",
    };
    env.requests.push(recorded);
    return env.service(recorded);
  });
  vi.stubGlobal("fetch", fetchMock);
  return env;
}

/** A key press as the web view hands it to the page (a trusted keydown). */
export function pressKey(target: EventTarget, key: string): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
  Object.defineProperty(event, "isTrusted", { value: true });
  target.dispatchEvent(event);
  return event;
}

export function flush(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
