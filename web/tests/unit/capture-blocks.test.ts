// The audio building blocks the capture features share: the claim, the resampler, the browser
// capture pipeline and the PCM watchdog.
import { afterEach, describe, expect, it, vi } from "vitest";
import { captureClaim } from "$lib/capture/claim.svelte";
import { floatToInt16, PcmResampler } from "$lib/capture/pcm-resampler";
import { PcmWatchdog } from "$lib/capture/pcm-watchdog.svelte";
import { startBrowserCapture } from "$lib/capture/browser-capture";

describe("PcmResampler", () => {
  it.each([
    { rate: 48_000, ratio: 3, halfWidth: 48, cutoff: 0.46 / 3, processed: 15_984, flushed: 32 },
    { rate: 16_000, ratio: 1, halfWidth: 16, cutoff: 0.46, processed: 15_984, flushed: 32 },
    { rate: 8_000, ratio: 0.5, halfWidth: 16, cutoff: 0.46, processed: 15_967, flushed: 64 },
  ])("one second at $rate Hz in one call gives $processed, then $flushed on flush", (c) => {
    const r = new PcmResampler(c.rate);
    expect(r.ratio).toBe(c.ratio);
    expect(r.halfWidth).toBe(c.halfWidth);
    expect(r.cutoff).toBeCloseTo(c.cutoff, 12);
    expect(r.process(new Float32Array(c.rate)).length).toBe(c.processed);
    expect(r.flush().length).toBe(c.flushed);
    expect(r.flush().length).toBe(0);
  });

  it("gives the same samples whatever the chunking, and keeps only a window of history", () => {
    const input = Float32Array.from({ length: 44_100 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / 44_100));
    const whole = new PcmResampler(44_100);
    const once = [...whole.process(input), ...whole.flush()];
    const chunked = new PcmResampler(44_100);
    const parts: number[] = [];
    for (let at = 0; at < input.length; at += 128) parts.push(...chunked.process(input.subarray(at, at + 128)));
    parts.push(...chunked.process(new Float32Array(0)), ...chunked.flush());
    expect(parts).toEqual(once);
    // 16,000 outputs for the second plus the half window that the flush runs past its end.
    expect(once.length).toBe(16_016);
    // The tone survives at its amplitude and frequency.
    const middle = once.slice(4_000, 12_000);
    const peak = Math.max(...middle.map(Math.abs));
    expect(peak / 32_767).toBeCloseTo(0.5, 2);
    let rising = 0;
    for (let i = 1; i < middle.length; i++) if (middle[i - 1] < 0 && middle[i] >= 0) rising++;
    expect(rising / (middle.length / 16_000)).toBeCloseTo(440, -1);
  });

  // The windowed sinc evaluated tap by tap for every output, over the whole input at once: what
  // the resampler gives must be exactly this, whatever shortcut it takes for its weights.
  function tapByTap(rate: number, input: Float32Array): Int16Array {
    const r = new PcmResampler(rate);
    const hw = r.halfWidth;
    const out: number[] = [];
    for (let pos = 0; pos - hw <= input.length - 1; pos += r.ratio) {
      let sum = 0;
      let weights = 0;
      for (let i = Math.ceil(pos - hw); i <= Math.floor(pos + hw); i++) {
        const w = r.kernel(pos - i);
        sum += (i >= 0 && i < input.length ? input[i] : 0) * w;
        weights += w;
      }
      out.push(floatToInt16(weights === 0 ? 0 : sum / weights));
    }
    return Int16Array.from(out);
  }

  it.each([48_000, 96_000, 32_000, 16_000, 44_100, 22_050, 8_000])("gives at %d Hz, in 10 ms blocks, exactly the tap-by-tap samples", (rate) => {
    // A tone under a noise of its own (a fixed sequence), loud enough to clip now and then.
    let seed = 1;
    const input = Float32Array.from({ length: Math.round(rate * 0.75) }, (_, i) => {
      seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
      return 0.9 * Math.sin((2 * Math.PI * 330 * i) / rate) + 0.4 * (seed / 2_147_483_648 - 0.5);
    });
    const r = new PcmResampler(rate);
    const got: number[] = [];
    const block = Math.round(rate / 100);
    for (let at = 0; at < input.length; at += block) got.push(...r.process(input.subarray(at, at + block)));
    got.push(...r.flush());
    expect(Int16Array.from(got)).toEqual(tapByTap(rate, input));
  });

  it.each([
    [1.0, 32_767],
    [-1.0, -32_768],
    [2.5, 32_767],
    [-7, -32_768],
    [0, 0],
    [0.5, 16_384], // 16383.5 rounds upward
    [-0.5, -16_384],
    [1 / 65_534, 1], // 0.5 rounds upward
  ])("converts %d to %d", (value, expected) => {
    expect(floatToInt16(value)).toBe(expected);
  });

  it("turns a constant full-scale input into full-scale samples", () => {
    const r = new PcmResampler(16_000);
    const out = r.process(new Float32Array(1_000).fill(1));
    expect(out.slice(20, 900).every((v) => v === 32_767)).toBe(true);
    const neg = new PcmResampler(48_000).process(new Float32Array(3_000).fill(-1));
    expect(neg.slice(20, 900).every((v) => v === -32_768)).toBe(true);
  });

  it.each([0, -16_000, Number.NaN, Number.POSITIVE_INFINITY, "48000", undefined])("refuses the input rate %s", (rate) => {
    expect(() => new PcmResampler(rate as number)).toThrow(`PcmResampler: sample rate d'entrée invalide (${String(rate)}).`);
  });
});

describe("captureClaim", () => {
  it("is held by one owner at a time and released only by its own identity", () => {
    const release = captureClaim.take("recording");
    expect(release).toBeTypeOf("function");
    expect(captureClaim.owner).toBe("recording");
    expect(captureClaim.take("dictation")).toBeNull();
    expect(captureClaim.take("recording")).toBeNull();
    release!();
    expect(captureClaim.owner).toBeNull();
    const newer = captureClaim.take("dictation");
    expect(captureClaim.owner).toBe("dictation");
    // The old release, run again after a newer claim, keeps the newer one.
    release!();
    expect(captureClaim.owner).toBe("dictation");
    newer!();
    newer!();
    expect(captureClaim.owner).toBeNull();
  });
});

describe("PcmWatchdog", () => {
  afterEach(() => {
    vi.useRealTimers();
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
  });

  function setVisibility(state: "visible" | "hidden") {
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  }

  it("reports loss only while visible and more than 3 s after the last samples", () => {
    vi.useFakeTimers();
    setVisibility("visible");
    const dog = new PcmWatchdog();
    dog.start();
    vi.advanceTimersByTime(3_000);
    expect(dog.lost).toBe(false); // exactly 3 s is not more than 3 s
    vi.advanceTimersByTime(1_000);
    expect(dog.lost).toBe(true);
    dog.notePcm();
    expect(dog.lost).toBe(false);
    setVisibility("hidden");
    vi.advanceTimersByTime(10_000);
    expect(dog.lost).toBe(false);
    setVisibility("visible");
    vi.advanceTimersByTime(1_000);
    expect(dog.lost).toBe(true);
    dog.stop();
    expect(dog.lost).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(dog.lost).toBe(false);
  });
});

describe("startBrowserCapture", () => {
  // A minimal Web Audio and media stand-in: a node port that the test drives as the worklet would.
  function installAudio(options: { failWorklet?: boolean; answerStop?: boolean } = {}) {
    const log: string[] = [];
    const track = {
      stop: vi.fn(() => log.push("track.stop")),
      addEventListener: vi.fn(),
    };
    const stream = { getAudioTracks: () => [track], getTracks: () => [track] };
    const getUserMedia = vi.fn(async () => stream);
    Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia }, configurable: true });
    const port: { onmessage: ((e: { data: unknown }) => void) | null; postMessage: (m: unknown) => void } = {
      onmessage: null,
      postMessage: (message) => {
        log.push(`post:${(message as { type: string }).type}`);
        if (options.answerStop !== false) {
          queueMicrotask(() => {
            port.onmessage?.({ data: { type: "audio", samples: new Float32Array(480).fill(0.25).buffer } });
            port.onmessage?.({ data: { type: "stopped" } });
          });
        }
      },
    };
    class FakeContext {
      sampleRate = 48_000;
      state = "running";
      audioWorklet = {
        addModule: vi.fn(async (url: string) => {
          log.push(`addModule:${url.split("/").pop()}`);
          if (options.failWorklet) throw Object.assign(new Error("no worklet"), { name: "AbortError" });
        }),
      };
      resume = vi.fn(async () => {});
      close = vi.fn(async () => log.push("context.close"));
      addEventListener = vi.fn();
      removeEventListener = vi.fn();
      createMediaStreamSource() {
        return { connect: () => log.push("source.connect"), disconnect: () => log.push("source.disconnect") };
      }
    }
    class FakeNode {
      port = port;
      constructor(_ctx: unknown, name: string) {
        log.push(`node:${name}`);
      }
      disconnect() {
        log.push("node.disconnect");
      }
    }
    vi.stubGlobal("AudioContext", FakeContext);
    vi.stubGlobal("AudioWorkletNode", FakeNode);
    return { log, port, getUserMedia };
  }

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("resamples the worklet's audio, drains on stop and closes once", async () => {
    const { log, port, getUserMedia } = installAudio();
    const pcm: number[] = [];
    const levels: number[] = [];
    const capture = await startBrowserCapture(
      "mic-1",
      { onLevel: (l) => levels.push(l), onPcm: (s) => pcm.push(s.length) },
      { drainWorklet: true },
    );
    expect(getUserMedia).toHaveBeenCalledWith({
      audio: {
        channelCount: { ideal: 1 },
        echoCancellation: false,
        noiseSuppression: false,
        autoGainControl: false,
        deviceId: { exact: "mic-1" },
      },
    });
    expect(capture.inputSampleRate).toBe(48_000);
    expect(log.some((l) => /^addModule:audio-v3-capture\.worklet/.test(l))).toBe(true);
    port.onmessage!({ data: { type: "level", level: 0.3 } });
    port.onmessage!({ data: { type: "audio", samples: new Float32Array(48_000).buffer } });
    expect(levels).toEqual([0.3]);
    expect(pcm).toEqual([15_984]);
    const first = capture.stop();
    const second = capture.stop();
    expect(second).toBe(first);
    await first;
    // The drained block (480 samples, 160 out) and the flush run before the capture closes.
    expect(pcm.reduce((a, b) => a + b, 0)).toBe(16_016 + 160);
    expect(log.filter((l) => l === "context.close")).toHaveLength(1);
    expect(log.indexOf("track.stop")).toBeLessThan(log.indexOf("post:stop"));
    expect(port.onmessage).toBeNull();
  });

  it("fails a drain after 2 s with AudioDrainTimeout and still closes", async () => {
    const { log } = installAudio({ answerStop: false });
    const pcm: number[] = [];
    const capture = await startBrowserCapture(null, { onLevel: () => {}, onPcm: (s) => pcm.push(s.length) }, { drainWorklet: true });
    vi.useFakeTimers();
    const stopped = capture.stop();
    const outcome = expect(stopped).rejects.toThrow("AudioDrainTimeout");
    await vi.advanceTimersByTimeAsync(2_000);
    await outcome;
    expect(pcm).toEqual([]);
    expect(log.filter((l) => l === "context.close")).toHaveLength(1);
    await expect(capture.stop()).rejects.toThrow("AudioDrainTimeout");
  });

  it("gives the failing step's error and cleans up when the worklet cannot load", async () => {
    const { log } = installAudio({ failWorklet: true });
    await expect(startBrowserCapture(null, { onLevel: () => {}, onPcm: () => {} })).rejects.toMatchObject({ name: "AbortError" });
    expect(log).toContain("track.stop");
    expect(log).toContain("context.close");
  });
});
