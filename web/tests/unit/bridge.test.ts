import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke, isDesktopShell, listen, ShellUnavailableError } from "$lib/native/bridge";
import { DesktopShellAdapter, type CloseRequestedEvent, type InstallLocationStatus } from "$lib/native/shell";
import { channelFrame, CommandError, flush, installFakes, pressKey } from "./fake-shell";

afterEach(() => vi.unstubAllGlobals());

describe("bridge", () => {
  it("knows the desktop shell by its injected object", () => {
    expect(isDesktopShell()).toBe(false);
    installFakes({ desktop: true });
    expect(isDesktopShell()).toBe(true);
  });

  it("refuses native calls outside the shell", async () => {
    installFakes({ desktop: false });
    await expect(invoke("get_install_location_status")).rejects.toBeInstanceOf(ShellUnavailableError);
  });

  it("posts JSON arguments to the encoded command name and replies the JSON value", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:session-store|session_credentials_load", (args) => ({ echo: args }));
    const reply = await invoke("plugin:session-store|session_credentials_load", { apiOrigin: "https://a.test" });
    expect(reply).toEqual({ echo: { apiOrigin: "https://a.test" } });
    const url = vi.mocked(fetch).mock.calls[0][0];
    expect(url).toBe("ipc://localhost/plugin%3Asession-store%7Csession_credentials_load");
    expect(env.calls[0].contentType).toBe("application/json");
  });

  it("sends no arguments as an empty object and reads a unit reply as null", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("audio_v3_delivery_clear", () => null);
    expect(await invoke("audio_v3_delivery_clear")).toBeNull();
    expect(env.calls[0].args).toEqual({});
  });

  it("sends raw payloads as plain bytes, converting blobs, with the command's headers", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("save_export_document", () => null);
    await invoke("save_export_document", new Blob([new Uint8Array([1, 2, 3])]), { headers: { "X-Export-Filename": "sarvo-a.pdf" } });
    const init = vi.mocked(fetch).mock.calls[0][1]!;
    expect(init.body).toBeInstanceOf(ArrayBuffer);
    expect(new Uint8Array(init.body as ArrayBuffer)).toEqual(new Uint8Array([1, 2, 3]));
    expect(env.calls[0].contentType).toBe("application/octet-stream");
    expect((init.headers as Record<string, string>)["X-Export-Filename"]).toBe("sarvo-a.pdf");
    const view = new Uint8Array([9, 8, 7, 6]).subarray(1, 3);
    await invoke("save_export_document", view);
    expect(new Uint8Array(vi.mocked(fetch).mock.calls[1][1]!.body as ArrayBuffer)).toEqual(new Uint8Array([8, 7]));
  });

  it("sends a body over a mebibyte in pieces of at most one, and other calls go between them", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("save_export_document", (args) => (args as ArrayBuffer).byteLength);
    env.commands.set("recording_audio_storage_put_segment", (args) => (args as { segment: { bytes: number[] } }).segment.bytes.length);
    env.commands.set("audio_v3_recorder_level", () => 0.5);
    const raw = new Uint8Array(2.5 * 1024 * 1024);
    for (let i = 0; i < raw.length; i++) raw[i] = i % 251;
    const large = invoke("save_export_document", raw, { headers: { "X-Export-Filename": "sarvo-a.pdf" } });
    const small = invoke("audio_v3_recorder_level");
    // JSON text with characters of more than one byte, so that a cut may fall inside one.
    const segment = { segment: { id: "é".repeat(400000), bytes: Array.from({ length: 100000 }, (_, i) => i % 256) } };
    expect(await Promise.all([large, small, invoke("recording_audio_storage_put_segment", segment)])).toEqual([raw.byteLength, 0.5, 100000]);
    const posts = vi.mocked(fetch).mock.calls.map(([url, init]) => ({
      command: decodeURIComponent(String(url).slice("ipc://localhost/".length)),
      piece: (init!.headers as Record<string, string>)["X-Sarvo-Body-Piece"],
      size: (init!.body as Uint8Array).byteLength ?? String(init!.body).length,
      filename: (init!.headers as Record<string, string>)["X-Export-Filename"],
    }));
    const exportPieces = posts.filter((p) => p.command === "save_export_document");
    expect(exportPieces.map((p) => p.size)).toEqual([1 << 20, 1 << 20, raw.byteLength - (2 << 20)]);
    expect(exportPieces.map((p) => p.piece.split(";").slice(1))).toEqual([
      ["0", String(raw.byteLength)], [String(1 << 20), String(raw.byteLength)], [String(2 << 20), String(raw.byteLength)],
    ]);
    expect(new Set(exportPieces.map((p) => p.piece.split(";")[0])).size).toBe(1);
    expect(exportPieces.every((p) => p.filename === "sarvo-a.pdf")).toBe(true);
    // The small call went out before the large body's last piece.
    expect(posts.findIndex((p) => p.command === "audio_v3_recorder_level")).toBeLessThan(posts.indexOf(exportPieces[2]));
    // The command saw the whole body once, byte for byte.
    const exported = env.calls.filter((c) => c.command === "save_export_document");
    expect(exported).toHaveLength(1);
    expect(Buffer.compare(new Uint8Array(exported[0].args as ArrayBuffer), raw)).toBe(0);
    const stored = env.calls.find((c) => c.command === "recording_audio_storage_put_segment")!.args;
    expect(JSON.stringify(stored) === JSON.stringify(segment)).toBe(true);
    expect(posts.filter((p) => p.command === "recording_audio_storage_put_segment").length).toBe(2);
  });

  it("reads raw replies as bytes", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("raw", () => new Uint8Array([5, 6]).buffer);
    const reply = await invoke<ArrayBuffer>("raw");
    expect(new Uint8Array(reply)).toEqual(new Uint8Array([5, 6]));
  });

  const errors = [
    { name: "a sentence", value: "Failed to build input stream: busy" },
    { name: "a code", value: "capture_busy" },
    { name: "a code and message", value: { code: "invalid_api_origin", message: "Origin not approved." } },
  ];
  for (const e of errors) {
    it(`rejects with ${e.name} unchanged`, async () => {
      const env = installFakes({ desktop: true });
      env.commands.set("cmd", () => {
        throw new CommandError(e.value);
      });
      await expect(invoke("cmd")).rejects.toEqual(e.value);
    });
  }

  it("rejects an unknown command with the shell's sentence", async () => {
    installFakes({ desktop: true });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("channels register, deliver in order and stop after close", () => {
    const env = installFakes({ desktop: true });
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    expect(JSON.stringify({ onPcm: channel })).toBe(`{"onPcm":"__CHANNEL__:${channel.id}"}`);
    env.dispatch(channel.id, { type: "pcm", level: 0.1 });
    env.dispatch(channel.id, { type: "stopped" });
    channel.close();
    env.dispatch(channel.id, { type: "late" });
    expect(got).toEqual([{ type: "pcm", level: 0.1 }, { type: "stopped" }]);
    expect(window.__SARVO_SHELL__!._channels.has(channel.id)).toBe(false);
  });

  it("samples pushed as bytes reach the channel as a Float32Array of the same values, in order with other messages", () => {
    const env = installFakes({ desktop: true });
    const got: Array<Record<string, unknown>> = [];
    const channel = new Channel<Record<string, unknown>>((m) => got.push(m));
    // Values that a JSON number could not carry exactly: -0, the smallest subnormal, the largest
    // float, NaN and the infinities; then no samples at all.
    const values = [0.1, -0, 1.4e-45, 3.4028234663852886e38, NaN, Infinity, -Infinity, -1];
    env.dispatchSamples(channel.id, { type: "pcm", samples: null, sampleRate: 48_000, level: 0.5 }, "samples", values);
    env.dispatch(channel.id, { type: "stopped" });
    env.dispatchSamples(channel.id, { type: "pcm", samples: null, sampleRate: 16_000, level: 0 }, "samples", []);
    expect(got.map((m) => m.type)).toEqual(["pcm", "stopped", "pcm"]);
    const samples = got[0].samples as Float32Array;
    expect(samples).toBeInstanceOf(Float32Array);
    expect(Array.from(samples)).toEqual(Array.from(Float32Array.from(values)));
    expect(Object.is(samples[1], -0)).toBe(true);
    expect(Object.keys(got[0])).toEqual(["type", "samples", "sampleRate", "level"]);
    expect(got[0].sampleRate).toBe(48_000);
    expect((got[2].samples as Float32Array).length).toBe(0);
    // A closed channel gets nothing.
    channel.close();
    env.dispatchSamples(channel.id, { type: "pcm", samples: null, sampleRate: 16_000, level: 0 }, "samples", [1]);
    expect(got.length).toBe(3);
  });

  // The bytes of a streamed channel, cut anywhere: in one piece, byte by byte, in pieces that
  // straddle the frames' headers, and in pieces larger than a frame.
  it.each([0, 1, 5, 13, 2_000])("a streamed channel's frames, cut every %d bytes, arrive whole and in order", async (cut) => {
    const env = installFakes({ desktop: true });
    const got: Array<Record<string, unknown>> = [];
    const channel = await Channel.streamed<Record<string, unknown>>((m) => got.push(m));
    // The stream is the one of this channel, asked for before it was handed to any command.
    expect(env.streamsOpened).toEqual([channel.id]);
    const [url, init] = vi.mocked(fetch).mock.calls[0];
    expect(url).toBe(`ipc://localhost/channel/${channel.id}`);
    expect(init!.method).toBe("POST");
    const values = [0.1, -0, 1.4e-45, 3.4028234663852886e38, NaN, Infinity, -Infinity, -1];
    const tone = Array.from({ length: 480 }, (_, i) => Math.sin(i / 9));
    const frames = [
      channelFrame({ type: "pcm", samples: null, sampleRate: 48_000, level: 0.5 }, "samples", values),
      channelFrame({ type: "pcm", samples: null, sampleRate: 48_000, level: 0.25, note: "é ✓" }, "samples", tone),
      channelFrame({ type: "error", code: "capture_lost" }),
      channelFrame({ type: "pcm", samples: null, sampleRate: 16_000, level: 0 }, "samples", []),
      channelFrame({ type: "stopped" }),
    ];
    const all = new Uint8Array(frames.reduce((n, f) => n + f.length, 0));
    frames.reduce((at, f) => (all.set(f, at), at + f.length), 0);
    const step = cut === 0 ? all.length : cut;
    for (let at = 0; at < all.length; at += step) env.streamBytes(channel.id, all.slice(at, at + step));
    await env.delivered();
    expect(got.map((m) => m.type)).toEqual(["pcm", "pcm", "error", "pcm", "stopped"]);
    expect(Array.from(got[0].samples as Float32Array)).toEqual(Array.from(Float32Array.from(values)));
    expect(Object.is((got[0].samples as Float32Array)[1], -0)).toBe(true);
    expect(Object.keys(got[0])).toEqual(["type", "samples", "sampleRate", "level"]);
    expect(got[1].samples).toEqual(Float32Array.from(tone));
    expect(got[1].note).toBe("é ✓");
    expect(got[2]).toEqual({ type: "error", code: "capture_lost" });
    expect((got[3].samples as Float32Array).length).toBe(0);
    // Closing the channel lets go of its stream: nothing more arrives.
    channel.close();
    await env.delivered();
    expect(env.streamsClosed).toEqual([channel.id]);
    expect(env.streamsEnded).toEqual([channel.id]);
    expect(env.streamBytes(channel.id, channelFrame({ type: "stopped" }))).toBe(false);
    expect(got).toHaveLength(5);
  });

  it("a channel whose stream is refused is not made", async () => {
    const env = installFakes({ desktop: true });
    vi.mocked(fetch).mockImplementationOnce(async () => new Response(JSON.stringify("no"), { status: 400 }));
    await expect(Channel.streamed(() => undefined)).rejects.toThrow(/refused \(400\)/);
    expect(window.__SARVO_SHELL__!._channels.size).toBe(0);
    expect(env.streamsOpened).toEqual([]);
  });

  it("channels live on the shell's frozen object, with ids the native side accepts", () => {
    const env = installFakes({ desktop: true });
    const shell = window.__SARVO_SHELL__!;
    expect(Object.isFrozen(shell)).toBe(true);
    expect("_nextChannelId" in shell).toBe(false);
    const got: unknown[] = [];
    const a = new Channel((m) => got.push(["a", m]));
    const b = new Channel((m) => got.push(["b", m]));
    expect(a.id).toBeGreaterThanOrEqual(1);
    expect(b.id).not.toBe(a.id);
    a.close();
    const c = new Channel((m) => got.push(["c", m]));
    expect([a.id, b.id]).not.toContain(c.id);
    env.dispatch(a.id, 1);
    env.dispatch(b.id, 2);
    env.dispatch(c.id, 3);
    expect(got).toEqual([
      ["b", 2],
      ["c", 3],
    ]);
  });

  it("listens to events through a channel and unlistens once", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:event|listen", () => 42);
    env.commands.set("plugin:event|unlisten", () => null);
    const events: unknown[] = [];
    const stop = await listen("sarvo://close-requested", (e) => events.push(e));
    const args = env.calls[0].args as { event: string; target: string; handler: string };
    expect(args.event).toBe("sarvo://close-requested");
    expect(args.target).toBe("main");
    const id = Number(args.handler.replace("__CHANNEL__:", ""));
    env.dispatch(id, { event: "sarvo://close-requested", id: 42, payload: null });
    expect(events).toHaveLength(1);
    await stop();
    await stop();
    expect(env.calls.filter((c) => c.command === "plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "sarvo://close-requested", eventId: 42 },
    ]);
  });
});

// The web view passes typed keys to the page from a queue of its own; a close request raised
// after typing comes with the number of keys handed over before it and must not overtake them.
describe("messages behind typed keys", () => {
  function page() {
    installFakes({ desktop: true });
    const shell = window.__SARVO_SHELL__!;
    const field = document.createElement("div");
    document.body.append(field);
    // The editor's part: each key is taken in by a handler of the page and what it queued.
    const typed: string[] = [];
    const taken: string[] = [];
    field.addEventListener("keydown", (event) => {
      typed.push(event.key);
      queueMicrotask(() => taken.push(event.key));
    });
    const delivered: Array<{ message: unknown; taken: string[] }> = [];
    const id = shell._registerChannel((message) => delivered.push({ message, taken: [...taken] }));
    return { shell, field, typed, delivered, send: (message: unknown, keys: number) => shell._dispatchChannelAfterKeys(id, message, keys) };
  }

  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it("come after every key handed before them, once the page has taken the last one in", async () => {
    const p = page();
    pressKey(p.field, "a");
    p.send("close", 3);
    await flush();
    // A key the page made itself is not one the shell handed over.
    p.field.dispatchEvent(new KeyboardEvent("keydown", { key: "x", bubbles: true }));
    pressKey(p.field, "b");
    await flush();
    expect(p.delivered).toEqual([]);
    pressKey(p.field, "c");
    expect(p.delivered).toEqual([]);
    await flush();
    expect(p.delivered).toEqual([{ message: "close", taken: ["a", "x", "b", "c"] }]);
    // Keys already in: the next one comes in a task of its own, still after what is queued now.
    p.send("again", 3);
    expect(p.delivered).toHaveLength(1);
    await flush();
    expect(p.delivered.map((d) => d.message)).toEqual(["close", "again"]);
  });

  it("keep their order, and go once no key has come for ten seconds; keys given up on are not awaited again", async () => {
    vi.useFakeTimers();
    const p = page();
    p.send("first", 2);
    p.send("second", 1);
    await vi.advanceTimersByTimeAsync(7500);
    // A key that comes starts the wait again; "second" waits behind "first", whose key has not come.
    pressKey(p.field, "a");
    await vi.advanceTimersByTimeAsync(9999);
    expect(p.delivered).toEqual([]);
    // The bound, then the task of the delivery.
    await vi.advanceTimersByTimeAsync(2);
    expect(p.delivered.map((d) => d.message)).toEqual(["first", "second"]);
    p.send("third", 2);
    await vi.advanceTimersByTimeAsync(1);
    expect(p.delivered.map((d) => d.message)).toEqual(["first", "second", "third"]);
  });
});

describe("DesktopShellAdapter", () => {
  const status = (patch: Partial<InstallLocationStatus>): InstallLocationStatus => ({
    isSupported: false,
    isDebugBuild: false,
    platform: "windows",
    currentExe: null,
    appPath: null,
    reasonCodes: [],
    ...patch,
  });
  const categories = [
    { status: status({ isDebugBuild: true, isSupported: true }), expect: "debug_build" },
    { status: status({ isSupported: true }), expect: "supported" },
    { status: status({ reasonCodes: ["unknown", "windows_downloads", "windows_temp"] }), expect: "windows_downloads" },
    { status: status({ reasonCodes: ["macos_app_translocation"] }), expect: "macos_app_translocation" },
    { status: status({ reasonCodes: ["linux_tmp"] }), expect: "unsupported_other" },
  ];
  for (const c of categories) {
    it(`categorises ${JSON.stringify(c.status.reasonCodes)} as ${c.expect}`, () => {
      expect(DesktopShellAdapter.installLocationCategory(c.status)).toBe(c.expect);
    });
  }

  it("ask answers yes exactly when the OK label comes back", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:dialog|message", (args) => (args as { buttons: { OkCancelCustom: string[] } }).buttons.OkCancelCustom[0]);
    expect(await DesktopShellAdapter.ask("Leave?", { title: "T", kind: "warning", okLabel: "Leave", cancelLabel: "Stay" })).toBe(true);
    expect(env.calls[0].args).toEqual({ message: "Leave?", title: "T", kind: "warning", buttons: { OkCancelCustom: ["Leave", "Stay"] } });
    env.commands.set("plugin:dialog|message", () => "Stay");
    expect(await DesktopShellAdapter.ask("Leave?", { okLabel: "Leave", cancelLabel: "Stay" })).toBe(false);
  });

  it("exitApp sends the explicit code; openUrl hands over the address", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:process|exit", () => null);
    env.commands.set("plugin:opener|open_url", () => null);
    await DesktopShellAdapter.exitApp();
    await DesktopShellAdapter.openUrl("https://sarvo.example/help/");
    expect(env.calls.map((c) => [c.command, c.args])).toEqual([
      ["plugin:process|exit", { code: 0 }],
      ["plugin:opener|open_url", { url: "https://sarvo.example/help/" }],
    ]);
  });

});

describe("close requests", () => {
  type Step = (event: CloseRequestedEvent) => void | Promise<void>;
  interface Case {
    name: string;
    handlers: Step[];
    /** Indexes of handlers unregistered before the request. */
    unregister?: number[];
    destroyed: boolean;
  }
  let releaseLate: () => void = () => {};
  const prevent: Step = (event) => event.preventDefault();
  const pass: Step = () => {};
  const cases: Case[] = [
    { name: "no handler holds it: destroyed once", handlers: [pass, pass], destroyed: true },
    { name: "the first prevents: kept open", handlers: [prevent, pass], destroyed: false },
    {
      name: "the second prevents later, after the first resolved: kept open",
      handlers: [
        pass,
        async (event) => {
          await new Promise<void>((resolve) => (releaseLate = resolve));
          event.preventDefault();
        },
      ],
      destroyed: false,
    },
    {
      name: "a throwing handler that did not prevent does not hold it",
      handlers: [
        () => {
          throw new Error("guard broke");
        },
        pass,
      ],
      destroyed: true,
    },
    {
      name: "a handler that prevented and then failed still holds it",
      handlers: [
        async (event) => {
          event.preventDefault();
          throw new Error("question failed");
        },
        pass,
      ],
      destroyed: false,
    },
    { name: "an unregistered holder no longer holds it", handlers: [prevent, pass], unregister: [0], destroyed: true },
    { name: "unregistering one leaves the other holding", handlers: [pass, prevent], unregister: [0], destroyed: false },
  ];

  async function setUp(handlers: Step[]) {
    const env = installFakes({ desktop: true });
    let nextListener = 1;
    env.commands.set("plugin:event|listen", () => nextListener++);
    env.commands.set("plugin:event|unlisten", () => null);
    env.commands.set("plugin:window|destroy", () => null);
    const order: number[] = [];
    const unregister = [];
    for (const [index, step] of handlers.entries()) {
      unregister.push(
        await DesktopShellAdapter.onCloseRequested((event) => {
          order.push(index);
          return step(event);
        }),
      );
    }
    const listens = () => env.calls.filter((c) => c.command === "plugin:event|listen");
    const request = () => {
      const active = env.calls
        .filter((c) => c.command === "plugin:event|listen")
        .map((c) => Number((c.args as { handler: string }).handler.split(":")[1]));
      for (const id of active) env.requestClose(id);
    };
    const destroys = () => env.calls.filter((c) => c.command === "plugin:window|destroy").map((c) => c.args);
    return { env, order, unregister, listens, request, destroys };
  }

  for (const c of cases) {
    it(c.name, async () => {
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      const t = await setUp(c.handlers);
      expect(t.listens()).toHaveLength(1);
      for (const index of c.unregister ?? []) await t.unregister[index]();
      t.request();
      await flush();
      releaseLate();
      await flush();
      await flush();
      const remaining = c.handlers.map((_, i) => i).filter((i) => !(c.unregister ?? []).includes(i));
      expect(t.order).toEqual(remaining);
      expect(t.destroys()).toEqual(c.destroyed ? [{ label: "main" }] : []);
      errors.mockRestore();
    });
  }

  it("every handler gets the request at once, in registration order, each with its own event", async () => {
    let answer: (yes: boolean) => void = () => {};
    const seen: string[] = [];
    const t = await setUp([
      async (event) => {
        seen.push(`asking ${event.defaultPrevented}`);
        event.preventDefault();
        const yes = await new Promise<boolean>((resolve) => (answer = resolve));
        seen.push(`answered ${yes}`);
      },
      (event) => {
        seen.push(`second sees ${event.defaultPrevented}`);
      },
    ]);
    t.request();
    await flush();
    expect(seen).toEqual(["asking false", "second sees false"]);
    answer(false);
    await flush();
    expect(seen).toEqual(["asking false", "second sees false", "answered false"]);
    expect(t.destroys()).toEqual([]);
  });

  it("the listener is shared, released with the last handler and taken again for a new one", async () => {
    const t = await setUp([pass, pass]);
    await t.unregister[0]();
    await t.unregister[0]();
    expect(t.env.calls.filter((c) => c.command === "plugin:event|unlisten")).toHaveLength(0);
    await t.unregister[1]();
    expect(t.env.calls.filter((c) => c.command === "plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "sarvo://close-requested", eventId: 1 },
    ]);
    let calls = 0;
    await DesktopShellAdapter.onCloseRequested((event) => {
      calls++;
      event.preventDefault();
    });
    expect(t.listens()).toHaveLength(2);
    // Pushed onto both channels, the request is handled once: the released one is closed.
    t.request();
    await flush();
    expect(calls).toBe(1);
    expect(t.order).toEqual([]);
    expect(t.destroys()).toEqual([]);
  });

  it("a failed listen rejects the registration, and the next one tries again", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:event|listen", () => {
      throw new CommandError("Command plugin:event|listen not allowed by ACL");
    });
    await expect(DesktopShellAdapter.onCloseRequested(prevent)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    env.commands.set("plugin:event|listen", () => 5);
    env.commands.set("plugin:window|destroy", () => null);
    await DesktopShellAdapter.onCloseRequested(pass);
    const id = Number((env.calls[1].args as { handler: string }).handler.split(":")[1]);
    env.dispatch(id, { event: "sarvo://close-requested", id: 5, payload: null });
    await flush();
    await flush();
    // The failed registration's holder is not part of the composition.
    expect(env.calls.filter((c) => c.command === "plugin:window|destroy")).toHaveLength(1);
  });

  it("outside the shell there are no close requests", async () => {
    installFakes({ desktop: false });
    await expect(DesktopShellAdapter.onCloseRequested(pass)).rejects.toBeInstanceOf(ShellUnavailableError);
  });
});
