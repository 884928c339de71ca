// The dictation socket: which service messages pass, how audio becomes frames, and when the
// transport gives up.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseServiceMessage } from "$lib/dictation/protocol";
import { createDictationTransport, dictationSocketUrl, MAX_BUFFERED_BYTES } from "$lib/dictation/transport";
import { DictationError } from "$lib/dictation/service";
import { authorization, FakeSocket } from "./dictation-fakes";

describe("service message validation", () => {
  const id = { dictation_id: "d-1" };
  it.each([
    ["ready", { ...id, type: "ready" }, true],
    ["interim with text", { ...id, type: "interim", text: "hel" }, true],
    ["interim without text", { ...id, type: "interim" }, false],
    ["segment", { ...id, type: "segment", text: "hello", sequence: 1 }, true],
    ["segment sequence 0", { ...id, type: "segment", text: "", sequence: 0 }, true],
    ["segment negative sequence", { ...id, type: "segment", text: "x", sequence: -1 }, false],
    ["segment fractional sequence", { ...id, type: "segment", text: "x", sequence: 1.5 }, false],
    ["segment unsafe sequence", { ...id, type: "segment", text: "x", sequence: 2 ** 53 }, false],
    ["segment sequence as text", { ...id, type: "segment", text: "x", sequence: "1" }, false],
    ["finalizing", { ...id, type: "finalizing" }, true],
    ["formatting", { ...id, type: "formatting" }, true],
    ["completed without text", { ...id, type: "completed" }, true],
    ["completed with text", { ...id, type: "completed", text: "Done." }, true],
    ["completed with a number", { ...id, type: "completed", text: 3 }, false],
    ["error with code", { ...id, type: "error", code: "stt_failed" }, true],
    ["error without code", { ...id, type: "error" }, false],
    ["cancelled", { ...id, type: "cancelled" }, true],
    ["unknown type", { ...id, type: "progress" }, false],
    ["no dictation id", { type: "ready" }, false],
    ["numeric dictation id", { type: "ready", dictation_id: 1 }, false],
  ])("%s", (_, message, valid) => {
    expect(parseServiceMessage(JSON.stringify(message)) !== null).toBe(valid);
  });

  it.each([
    ["a binary frame", new ArrayBuffer(4)],
    ["an array", "[]"],
    ["not JSON", "{ready"],
    ["null", "null"],
    ["over 100,000 characters", JSON.stringify({ dictation_id: "d-1", type: "interim", text: "x".repeat(100_000) })],
  ])("refuses %s", (_, data) => {
    expect(parseServiceMessage(data)).toBeNull();
  });

  it("takes a message of exactly 100,000 characters", () => {
    const shell = JSON.stringify({ dictation_id: "d-1", type: "interim", text: "" });
    const text = "x".repeat(100_000 - shell.length);
    expect(parseServiceMessage(JSON.stringify({ dictation_id: "d-1", type: "interim", text }))).not.toBeNull();
  });
});

describe("transport", () => {
  beforeEach(() => {
    FakeSocket.reset();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  function open(onMessage = vi.fn(), onFailure = vi.fn()) {
    const transport = createDictationTransport({
      authorization: authorization(),
      onMessage,
      onFailure,
      socketFactory: (url) => new FakeSocket(url),
      socketOrigin: () => "wss://service.example",
    });
    const opened = transport.open();
    const socket = FakeSocket.last!;
    return { transport, opened, socket, onMessage, onFailure };
  }

  it("connects to the origin, path and encoded token, and opens on ready", async () => {
    const { opened, socket, onMessage } = open();
    expect(socket.url).toBe("wss://service.example/ws/dictations/d-1/?token=t%2Bk%2F%3D");
    expect(socket.binaryType).toBe("arraybuffer");
    socket.accept();
    socket.receive({ dictation_id: "d-1", type: "ready" });
    await expect(opened).resolves.toBeUndefined();
    expect(onMessage).toHaveBeenCalledWith({ dictation_id: "d-1", type: "ready" });
  });

  it("fails with connection_timeout when ready does not come within 10 s", async () => {
    const { opened, socket, onFailure } = open();
    socket.accept();
    const outcome = opened.catch((e: DictationError) => e.code);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(onFailure).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("connection_timeout");
    expect(onFailure).toHaveBeenCalledWith("connection_timeout");
  });

  it.each([
    ["an invalid message", "{oops", "invalid_result"],
    ["another dictation's message", JSON.stringify({ dictation_id: "d-2", type: "ready" }), "invalid_result"],
    ["a binary message", new ArrayBuffer(2), "invalid_result"],
  ])("fails on %s", async (_, data, code) => {
    const { opened, socket, onFailure, onMessage } = open();
    socket.accept();
    socket.receive(data);
    await expect(opened).rejects.toMatchObject({ code });
    expect(onFailure).toHaveBeenCalledWith(code);
    expect(onMessage).not.toHaveBeenCalled();
  });

  it("reports a lost socket once, and nothing after a terminal message or a client close", async () => {
    const first = open();
    first.socket.accept();
    first.socket.receive({ dictation_id: "d-1", type: "ready" });
    await first.opened;
    first.socket.drop();
    first.socket.drop();
    expect(first.onFailure.mock.calls).toEqual([["connection_lost"]]);

    const second = open();
    second.socket.accept();
    second.socket.receive({ dictation_id: "d-1", type: "ready" });
    second.socket.receive({ dictation_id: "d-1", type: "completed", text: "x" });
    second.socket.receive({ dictation_id: "d-1", type: "interim", text: "late" });
    second.socket.drop();
    expect(second.onFailure).not.toHaveBeenCalled();
    expect(second.onMessage.mock.calls.map(([m]) => m.type)).toEqual(["ready", "completed"]);

    const third = open();
    third.socket.accept();
    third.socket.receive({ dictation_id: "d-1", type: "ready" });
    third.transport.close(true);
    third.socket.drop();
    expect(third.onFailure).not.toHaveBeenCalled();
    expect(third.socket.texts()).toEqual([{ type: "cancel" }]);
    expect(third.socket.closed).toBe(true);
  });

  it.each([
    [1, [2]],
    [16_384, [32_768]],
    [16_385, [32_768, 2]],
    [40_000, [32_768, 32_768, 14_464]],
  ])("sends %i samples as frames of %j bytes", async (count, sizes) => {
    const { transport, socket } = open();
    socket.accept();
    const samples = new Int16Array(count);
    for (let i = 0; i < count; i++) samples[i] = (i % 65_536) - 32_768;
    transport.send(samples);
    const frames = socket.binaries();
    expect(frames.map((f) => f.length)).toEqual(sizes);
    const joined = new DataView(new Uint8Array(frames.flatMap((f) => [...f])).buffer);
    for (const i of [0, count - 1]) expect(joined.getInt16(i * 2, true)).toBe(samples[i]);
  });

  it("refuses a send that would buffer more than 256,000 bytes, and one on a closed socket", () => {
    const { transport, socket } = open();
    socket.accept();
    socket.bufferedAmount = MAX_BUFFERED_BYTES - 3_200;
    expect(() => transport.send(new Int16Array(1_600))).not.toThrow();
    socket.bufferedAmount = MAX_BUFFERED_BYTES - 3_199;
    expect(() => transport.send(new Int16Array(1_600))).toThrow(expect.objectContaining({ code: "audio_backpressure" }));
    socket.readyState = 3;
    expect(() => transport.send(new Int16Array(1))).toThrow(expect.objectContaining({ code: "connection_lost" }));
  });

  it.each([
    ["/ws", "wss://service.example/ws?token=t%2Bk%2F%3D"],
    ["/ws/dictations/d-1/", "wss://service.example/ws/dictations/d-1/?token=t%2Bk%2F%3D"],
    ["/ws/%40evil.example", "wss://service.example/ws/%40evil.example?token=t%2Bk%2F%3D"],
    ["@evil.example/ws", null],
    ["//evil.example/ws", null],
    ["ws", null],
    ["http://x/ws", null],
    [":8443/ws", null],
    ["/\\evil.example/ws", null],
    ["\\/evil.example/ws", null],
    ["/ws?x=1", null],
    ["/ws#x", null],
    ["/ws\n", null],
    ["", null],
    [undefined, null],
  ])("takes ws_path %j only as an absolute path", async (wsPath, url) => {
    const onFailure = vi.fn();
    const factory = vi.fn((address: string) => new FakeSocket(address));
    const transport = createDictationTransport({
      authorization: authorization({ ws_path: wsPath as string }),
      onMessage: vi.fn(),
      onFailure,
      socketFactory: factory,
      socketOrigin: () => "wss://service.example",
    });
    const opened = transport.open();
    if (url === null) {
      await expect(opened).rejects.toMatchObject({ code: "authorization_failed" });
      expect(factory).not.toHaveBeenCalled();
      expect(onFailure).toHaveBeenCalledWith("authorization_failed");
    } else {
      expect(factory).toHaveBeenCalledWith(url);
      expect(new URL(url).host).toBe("service.example");
    }
  });

  it("builds the address of a browser page from its own host", () => {
    expect(dictationSocketUrl(authorization({ token: "a b" }), "ws://127.0.0.1:5173")).toBe(
      "ws://127.0.0.1:5173/ws/dictations/d-1/?token=a%20b",
    );
  });
});
