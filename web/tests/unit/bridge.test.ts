import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke, isDesktopShell, listen, ShellUnavailableError } from "$lib/native/bridge";
import { DesktopShellAdapter, type InstallLocationStatus } from "$lib/native/shell";
import { CommandError, installFakes } from "./fake-shell";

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
    env.commands.set("plugin:dialog|message", (args) => (args as { buttons: { ok: string } }).buttons.ok);
    expect(await DesktopShellAdapter.ask("Leave?", { title: "T", kind: "warning", okLabel: "Leave", cancelLabel: "Stay" })).toBe(true);
    expect(env.calls[0].args).toEqual({ message: "Leave?", title: "T", kind: "warning", buttons: { ok: "Leave", cancel: "Stay" } });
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

  it("a close request destroys the window unless the handler holds it", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:event|listen", () => 1);
    env.commands.set("plugin:window|destroy", () => null);
    let hold = true;
    await DesktopShellAdapter.onCloseRequested((event) => {
      if (hold) event.preventDefault();
    });
    const id = Number((env.calls[0].args as { handler: string }).handler.split(":")[1]);
    env.dispatch(id, { event: "sarvo://close-requested", id: 1, payload: null });
    await new Promise((r) => setTimeout(r, 0));
    expect(env.calls.some((c) => c.command === "plugin:window|destroy")).toBe(false);
    hold = false;
    env.dispatch(id, { event: "sarvo://close-requested", id: 1, payload: null });
    await new Promise((r) => setTimeout(r, 0));
    expect(env.calls.filter((c) => c.command === "plugin:window|destroy").map((c) => c.args)).toEqual([{ label: "main" }]);
  });
});
