import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AvailableUpdate, DownloadEvent, UpdateShell } from "$lib/updates/engine";
import { installFakes, json } from "./fake-shell";

vi.mock("$lib/navigation", () => ({ navigate: vi.fn(async () => undefined), loadPage: vi.fn(), currentUrl: () => new URL(window.location.href) }));
vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));

const { DownloadProgress, UpdateEngine, SNOOZE_MS } = await import("$lib/updates/engine");
const { compareDesktopVersions, isDesktopVersionBelow, parseDesktopVersion } = await import("$lib/updates/version");

const OFFER: AvailableUpdate = { rid: 7, currentVersion: "0.5.2", version: "0.6.0" };
const NOW = 1_700_000_000_000;

interface Script {
  check?: Array<AvailableUpdate | null | Error>;
  answers?: boolean[];
  download?: (onEvent: (event: DownloadEvent) => void) => Promise<number>;
  install?: () => Promise<void>;
  restart?: () => Promise<void>;
  policy?: { minSupportedVersion: string; downloadPageUrl: string } | null;
  onAsk?: (message: string) => void;
}

/** A scripted update service: replies in order, records every step, time stands still. */
function fakeShell(script: Script = {}) {
  const log: string[] = [];
  const waits: number[] = [];
  let now = NOW;
  const checks = [...(script.check ?? [OFFER])];
  const answers = [...(script.answers ?? [])];
  const shell: UpdateShell = {
    isDesktop: () => true,
    async check(timeout) {
      log.push(`check ${timeout}`);
      const next = checks.length > 1 ? checks.shift()! : checks[0];
      if (next instanceof Error) throw next;
      return next;
    },
    async download(update, onEvent) {
      log.push(`download ${update.rid}`);
      return script.download ? script.download(onEvent) : 11;
    },
    async install(update, bytes) {
      log.push(`install ${update.rid} ${bytes}`);
      await script.install?.();
    },
    async restart() {
      log.push("restart");
      await script.restart?.();
    },
    async ask(message, options) {
      log.push(`ask ${options.title}: ${message} [${options.okLabel}|${options.cancelLabel}]`);
      script.onAsk?.(message);
      return answers.shift() ?? false;
    },
    async openUrl(url) {
      log.push(`open ${url}`);
    },
    fetchPolicy: async () => script.policy ?? null,
    currentVersion: () => "0.5.2",
    now: () => now,
    async sleep(ms) {
      waits.push(ms);
    },
  };
  return { shell, log, waits, advance: (ms: number) => (now += ms) };
}

describe("desktop versions", () => {
  const parsed = [
    { text: "0.10.0", value: [0, 10, 0] },
    { text: "10.0.7", value: [10, 0, 7] },
    { text: "0.5", value: null },
    { text: "0.5.2.1", value: null },
    { text: "0.05.2", value: null },
    { text: "00.5.2", value: null },
    { text: "v0.5.2", value: null },
    { text: "0.5.2 ", value: null },
    { text: "0.5.-1", value: null },
  ];
  for (const row of parsed) {
    it(`parses ${JSON.stringify(row.text)}`, () => {
      if (row.value) expect(parseDesktopVersion(row.text)).toEqual(row.value);
      else expect(() => parseDesktopVersion(row.text)).toThrow(`Version desktop invalide (format attendu MAJOR.MINOR.PATCH) : ${row.text}`);
    });
  }
  const ordered = [
    { a: "0.9.9", b: "0.10.0", order: -1 },
    { a: "0.10.0", b: "0.9.9", order: 1 },
    { a: "1.0.0", b: "0.99.99", order: 1 },
    { a: "0.5.2", b: "0.5.2", order: 0 },
    { a: "0.5.2", b: "0.5.10", order: -1 },
  ];
  for (const row of ordered) {
    it(`compares ${row.a} with ${row.b}`, () => {
      expect(compareDesktopVersions(row.a, row.b)).toBe(row.order);
      expect(isDesktopVersionBelow(row.a, row.b)).toBe(row.order < 0);
    });
  }
});

describe("download progress", () => {
  const runs = [
    {
      name: "with a content length",
      events: [
        { event: "Started", data: { contentLength: 400 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 200 } },
        { event: "Progress", data: { chunkLength: 300 } },
        { event: "Finished" },
      ],
      reported: [0, 0.25, 0.75, 1, null],
    },
    {
      name: "without a content length",
      events: [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 100 } }, { event: "Finished" }],
      reported: [null, null, null],
    },
    {
      name: "restarted: the count starts again",
      events: [
        { event: "Started", data: { contentLength: 100 } },
        { event: "Progress", data: { chunkLength: 80 } },
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
      ],
      reported: [0, 0.8, 0, 0.25],
    },
  ] as const;
  for (const run of runs) {
    it(run.name, () => {
      const reported: Array<number | null> = [];
      const progress = new DownloadProgress((fraction) => reported.push(fraction));
      for (const event of run.events) progress.handle(event as DownloadEvent);
      expect(reported).toEqual(run.reported);
    });
  }
});

describe("update engine", () => {
  beforeEach(() => {
    window.localStorage.clear();
  });

  it("retries a failing check after 0, 2,000 and 10,000 ms, then fails and pauses", async () => {
    const { shell, waits, log } = fakeShell({ check: [new Error("offline")] });
    const engine = new UpdateEngine(shell);
    expect(await engine.runUpdateCheck()).toBe(false);
    expect(waits).toEqual([0, 2_000, 10_000]);
    expect(log).toEqual(["check 15000", "check 15000", "check 15000"]);
    expect(engine.lastFailedAt).toBe(NOW);
    expect(engine.lastCompletedAt).toBe(0);
  });

  it("a check that succeeds on its second attempt completes", async () => {
    const { shell, waits } = fakeShell({ check: [new Error("offline"), null] });
    const engine = new UpdateEngine(shell);
    expect(await engine.runUpdateCheck()).toBe(false);
    expect(waits).toEqual([0, 2_000]);
    expect(engine.lastCompletedAt).toBe(NOW);
    expect(engine.lastFailedAt).toBe(0);
  });

  it("'Later' snoozes the offered version for 24 hours; the next offer of it stays silent, a newer one is asked", async () => {
    const { shell, log, advance } = fakeShell({ answers: [false, false] });
    const engine = new UpdateEngine(shell);
    expect(await engine.runUpdateCheck()).toBe(false);
    expect(log).toEqual([
      "check 15000",
      "ask Update available: A new version of Sarvo (0.6.0) is available. [Install|Later]",
    ]);
    expect(window.localStorage.getItem("sarvo.desktop.update.snoozedUntil.0.6.0")).toBe(String(NOW + SNOOZE_MS));
    log.length = 0;
    advance(SNOOZE_MS - 1);
    expect(await engine.runUpdateCheck()).toBe(false);
    expect(log).toEqual(["check 15000"]);
    OFFER.version = "0.6.1";
    try {
      log.length = 0;
      await engine.runUpdateCheck();
      expect(log[1]).toContain("(0.6.1)");
    } finally {
      OFFER.version = "0.6.0";
    }
  });

  const snoozeValues = [
    { stored: null, snoozed: false },
    { stored: "not a number", snoozed: false },
    { stored: "", snoozed: false },
    { stored: String(NOW - 1), snoozed: false },
    { stored: String(NOW), snoozed: false },
    { stored: String(NOW + 1), snoozed: true },
    { stored: "Infinity", snoozed: false },
  ];
  for (const row of snoozeValues) {
    it(`a stored snooze of ${JSON.stringify(row.stored)} ${row.snoozed ? "silences" : "does not silence"} the offer`, async () => {
      if (row.stored !== null) window.localStorage.setItem("sarvo.desktop.update.snoozedUntil.0.6.0", row.stored);
      const { shell, log } = fakeShell({ answers: [false] });
      await new UpdateEngine(shell).runUpdateCheck();
      expect(log.some((line) => line.startsWith("ask"))).toBe(!row.snoozed);
    });
  }

  it("'Install' removes the snooze, downloads, installs and restarts", async () => {
    window.localStorage.setItem("sarvo.desktop.update.snoozedUntil.0.6.0", String(NOW - 5));
    const { shell, log } = fakeShell({ answers: [true] });
    expect(await new UpdateEngine(shell).runUpdateCheck()).toBe(true);
    expect(log.slice(2)).toEqual(["download 7", "install 7 11", "restart"]);
    expect(window.localStorage.getItem("sarvo.desktop.update.snoozedUntil.0.6.0")).toBeNull();
  });

  it("a capture that starts while the question is open aborts the check: nothing is installed", async () => {
    let capturing = false;
    const { shell, log } = fakeShell({ answers: [true], onAsk: () => (capturing = true) });
    const engine = new UpdateEngine(shell);
    expect(await engine.runUpdateCheck({ canCheck: () => !capturing })).toBe(false);
    expect(log.filter((line) => line.startsWith("download") || line.startsWith("install"))).toEqual([]);
    // Aborted: neither a completion nor a failure is counted.
    expect(engine.lastCompletedAt).toBe(0);
    expect(engine.lastFailedAt).toBe(0);
  });

  it("a capture that starts during the download keeps the package from being installed", async () => {
    let capturing = false;
    const { shell, log } = fakeShell({
      answers: [true],
      download: async () => {
        capturing = true;
        return 12;
      },
    });
    expect(await new UpdateEngine(shell).runUpdateCheck({ canCheck: () => !capturing })).toBe(false);
    expect(log).toContain("download 7");
    expect(log.some((line) => line.startsWith("install"))).toBe(false);
  });

  it("a required check supersedes a recommended one in flight, which ends aborted at its next step", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { shell, log } = fakeShell({ answers: [true] });
    const check = shell.check.bind(shell);
    let first = true;
    shell.check = async (timeout) => {
      if (first) {
        first = false;
        await gate;
      }
      return check(timeout);
    };
    const engine = new UpdateEngine(shell);
    const recommended = engine.runUpdateCheck();
    const progress: Array<number | null> = [];
    const required = engine.runUpdateCheck({ required: true, onDownloadProgress: (p) => progress.push(p) });
    release();
    expect(await required).toBe(true);
    expect(await recommended).toBe(false);
    // One question was never asked: the required check installs without one.
    expect(log.filter((line) => line.startsWith("ask"))).toEqual([]);
    expect(log.filter((line) => line.startsWith("install"))).toEqual(["install 7 11"]);
  });

  it("a second trigger joins the check in flight", async () => {
    const { shell, log } = fakeShell({ check: [null] });
    const engine = new UpdateEngine(shell);
    await Promise.all([engine.runUpdateCheck(), engine.runUpdateCheck(), engine.requestUpdateCheck({ force: true })]);
    expect(log).toEqual(["check 15000"]);
  });

  it("a required check without an update says so", async () => {
    const { shell } = fakeShell({ check: [null] });
    const missing = vi.fn();
    expect(await new UpdateEngine(shell).runUpdateCheck({ required: true, onNoUpdateAvailable: missing })).toBe(false);
    expect(missing).toHaveBeenCalledOnce();
  });

  it("a restart that fails after a required install reports that the installed update needs a restart", async () => {
    const { shell } = fakeShell({ restart: () => Promise.reject("no restart") });
    const needsRestart = vi.fn();
    expect(await new UpdateEngine(shell).runUpdateCheck({ required: true, onInstalledNeedsRestart: needsRestart })).toBe(true);
    expect(needsRestart).toHaveBeenCalledOnce();
  });

  it("a restart that fails after a recommended install snoozes the version", async () => {
    const { shell } = fakeShell({ answers: [true], restart: () => Promise.reject("no restart") });
    expect(await new UpdateEngine(shell).runUpdateCheck()).toBe(true);
    expect(window.localStorage.getItem("sarvo.desktop.update.snoozedUntil.0.6.0")).toBe(String(NOW + SNOOZE_MS));
  });

  it("a failed recommended install offers the download page; 'Later' there snoozes", async () => {
    const failing = fakeShell({ answers: [true, true], install: () => Promise.reject("signature does not verify") });
    expect(await new UpdateEngine(failing.shell).runUpdateCheck()).toBe(false);
    expect(failing.log.slice(-2)).toEqual([
      "ask Update failed: The automatic update could not be installed. You can try again later, or download the latest version from the Sarvo download page. [Open the download page|Later]",
      "open https://sarvo.example/desktop/download/",
    ]);
    const later = fakeShell({ answers: [true, false], install: () => Promise.reject("signature does not verify") });
    await new UpdateEngine(later.shell).runUpdateCheck();
    expect(window.localStorage.getItem("sarvo.desktop.update.snoozedUntil.0.6.0")).toBe(String(NOW + SNOOZE_MS));
  });

  it("a failed required install is retried with the check's attempts", async () => {
    let installs = 0;
    const { shell, waits } = fakeShell();
    shell.install = async () => {
      installs++;
      if (installs === 1) throw new Error("disk full");
    };
    expect(await new UpdateEngine(shell).runUpdateCheck({ required: true })).toBe(true);
    expect(installs).toBe(2);
    expect(waits).toEqual([0, 2_000]);
  });

  it("the recommended question is left to the upgrade flow below the version floor", async () => {
    const { shell, log } = fakeShell({ policy: { minSupportedVersion: "0.5.3", downloadPageUrl: "https://sarvo.example/" } });
    expect(await new UpdateEngine(shell).runUpdateCheck()).toBe(false);
    expect(log).toEqual(["check 15000"]);
  });

  it("two installs never overlap: the second waits for the first", async () => {
    let finishFirst!: () => void;
    const firstDone = new Promise<void>((resolve) => (finishFirst = resolve));
    const { shell, log } = fakeShell({ answers: [true] });
    let downloads = 0;
    shell.download = async (update) => {
      downloads++;
      log.push(`download ${update.rid}`);
      if (downloads === 1) await firstDone;
      return downloads;
    };
    const engine = new UpdateEngine(shell);
    const recommended = engine.runUpdateCheck();
    await vi.waitFor(() => expect(downloads).toBe(1));
    const required = engine.runUpdateCheck({ required: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(downloads).toBe(1);
    finishFirst();
    await Promise.all([recommended, required]);
    expect(log.filter((line) => /^(download|install)/.test(line))).toEqual(["download 7", "download 7", "install 7 2"]);
  });
});

describe("requestUpdateCheck", () => {
  const MIN = 60_000;
  const rows = [
    { name: "never checked", completedAgo: null, failedAgo: null, options: {}, runs: true },
    { name: "completed 10 min ago, 15 min interval", completedAgo: 600_000, failedAgo: null, options: { minIntervalMs: 900_000 }, runs: false },
    { name: "completed 10 min ago, forced", completedAgo: 600_000, failedAgo: null, options: { minIntervalMs: 900_000, force: true }, runs: true },
    { name: "completed 31 min ago, default interval", completedAgo: 31 * MIN, failedAgo: null, options: {}, runs: true },
    { name: "completed 29 min ago, default interval", completedAgo: 29 * MIN, failedAgo: null, options: {}, runs: false },
    { name: "failed 4 min ago, 2 h interval: paused 5 min", completedAgo: null, failedAgo: 4 * MIN, options: { minIntervalMs: 7_200_000 }, runs: false },
    { name: "failed 6 min ago, 2 h interval: pause over", completedAgo: null, failedAgo: 6 * MIN, options: { minIntervalMs: 7_200_000 }, runs: true },
    { name: "failed 90 s ago, 1 min interval: the interval is the pause", completedAgo: null, failedAgo: 90_000, options: { minIntervalMs: MIN }, runs: true },
    { name: "failed 1 min ago, forced", completedAgo: null, failedAgo: MIN, options: { force: true }, runs: true },
    { name: "a capture runs", completedAgo: null, failedAgo: null, options: { canCheck: () => false }, runs: false },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { shell, log } = fakeShell({ check: [null] });
      const engine = new UpdateEngine(shell);
      if (row.completedAgo !== null) engine.lastCompletedAt = NOW - row.completedAgo;
      if (row.failedAgo !== null) engine.lastFailedAt = NOW - row.failedAgo;
      await engine.requestUpdateCheck(row.options);
      expect(log.length > 0).toBe(row.runs);
    });
  }

  it("does nothing outside the desktop shell", async () => {
    const { shell, log } = fakeShell();
    shell.isDesktop = () => false;
    expect(await new UpdateEngine(shell).requestUpdateCheck({ force: true })).toBe(false);
    expect(log).toEqual([]);
  });
});

describe("update scheduler", () => {
  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  };
  // The real engine behind the scheduler; every trigger is tried once after the start-up step.
  it.each([
    { name: "a supported install location: start-up, navigation, focus and timer", supported: true, checks: 4 },
    { name: "an unsupported install location: none", supported: false, checks: 0 },
  ])("$name", async ({ supported, checks }) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { startUpdateScheduler, PERIODIC_CHECK_MS } = await import("$lib/updates/scheduler");
    const { shell, log, advance } = fakeShell({ check: [null] });
    const engine = new UpdateEngine(shell);
    const scheduler = startUpdateScheduler(() => true, engine);
    try {
      scheduler.startupCheck(supported);
      await settle();
      advance(PERIODIC_CHECK_MS);
      scheduler.navigated();
      await settle();
      advance(PERIODIC_CHECK_MS);
      window.dispatchEvent(new Event("focus"));
      await settle();
      advance(PERIODIC_CHECK_MS);
      vi.advanceTimersByTime(PERIODIC_CHECK_MS);
      await settle();
      expect(log.filter((entry) => entry.startsWith("check"))).toHaveLength(checks);
    } finally {
      scheduler.dispose();
      vi.useRealTimers();
    }
  });
});

describe("update engine over the shell's update commands", () => {
  it("passes the check limit, follows the download channel and installs the downloaded bytes", async () => {
    const env = installFakes({ desktop: true });
    env.service = () => json(404, {});
    env.commands.set("plugin:updater|check", () => ({ ...OFFER, date: null, body: "", rawJson: {} }));
    env.commands.set("plugin:updater|download", (args) => {
      const channel = Number(String((args as { onEvent: string }).onEvent).split(":")[1]);
      env.dispatch(channel, { event: "Started", data: { contentLength: 10 } });
      env.dispatch(channel, { event: "Progress", data: { chunkLength: 5 } });
      env.dispatch(channel, { event: "Progress", data: { chunkLength: 5 } });
      env.dispatch(channel, { event: "Finished" });
      return 42;
    });
    env.commands.set("plugin:updater|install", () => null);
    env.commands.set("plugin:process|restart", () => null);
    const { runUpdateCheck } = await import("$lib/updates/engine");
    const progress: Array<number | null> = [];
    expect(await runUpdateCheck({ required: true, onDownloadProgress: (p) => progress.push(p) })).toBe(true);
    expect(progress).toEqual([0, 0.5, 1, null]);
    expect(env.calls.map((c) => c.command)).toEqual([
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:process|restart",
    ]);
    expect(env.calls[0].args).toEqual({ timeout: 15_000 });
    expect(env.calls[1].args).toMatchObject({ rid: 7, onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/) });
    expect(env.calls[2].args).toEqual({ updateRid: 7, bytesRid: 42 });
  });
});
