// Converts mono float samples at the device's rate to 16,000 Hz signed 16-bit samples with a
// windowed-sinc filter (Blackman window, normalised by the sum of its taps).

export const OUTPUT_SAMPLE_RATE = 16_000;

function sinc(t: number): number {
  if (t === 0) return 1;
  const x = Math.PI * t;
  return Math.sin(x) / x;
}

/** Clamps to [-1, 1] and scales to 16 bits (negative × 32,768, others × 32,767, halves upward). */
export function floatToInt16(value: number): number {
  const v = Math.min(1, Math.max(-1, value));
  return Math.round(v < 0 ? v * 32_768 : v * 32_767);
}

export class PcmResampler {
  readonly ratio: number;
  readonly cutoff: number;
  readonly halfWidth: number;
  #history = new Float32Array(4096);
  #length = 0;
  #historyStart = 0;
  #nextPos = 0;

  constructor(inputSampleRate: number) {
    if (typeof inputSampleRate !== "number" || !Number.isFinite(inputSampleRate) || inputSampleRate <= 0) {
      throw new Error(`PcmResampler: sample rate d'entrée invalide (${inputSampleRate}).`);
    }
    this.ratio = inputSampleRate / OUTPUT_SAMPLE_RATE;
    // Below 16 kHz the same formulas give a cutoff of 0.46 and a half width of 16.
    this.cutoff = (0.92 * 0.5) / Math.max(1, this.ratio);
    this.halfWidth = 16 * Math.max(1, this.ratio);
  }

  /** Appends a chunk and returns the samples it completes. */
  process(chunk: ArrayLike<number>): Int16Array {
    if (chunk.length > 0) this.#append(chunk);
    return this.#emit(false);
  }

  /** Runs the filter half a window past the last input (over silence) and returns the rest. */
  flush(): Int16Array {
    return this.#emit(true);
  }

  kernel(x: number): number {
    const hw = this.halfWidth;
    if (Math.abs(x) > hw) return 0;
    const window = 0.42 + 0.5 * Math.cos((Math.PI * x) / hw) + 0.08 * Math.cos((2 * Math.PI * x) / hw);
    return sinc(2 * this.cutoff * x) * window;
  }

  #append(chunk: ArrayLike<number>): void {
    const needed = this.#length + chunk.length;
    if (needed > this.#history.length) {
      const grown = new Float32Array(Math.max(needed, this.#history.length * 2));
      grown.set(this.#history.subarray(0, this.#length));
      this.#history = grown;
    }
    if (chunk instanceof Float32Array) this.#history.set(chunk, this.#length);
    else for (let i = 0; i < chunk.length; i++) this.#history[this.#length + i] = chunk[i];
    this.#length = needed;
  }

  // The kernel at the whole offsets floor(hw), floor(hw) - 1, ..., -floor(hw), in the order an
  // output at a whole position reads them, and their sum in that order: such an output (every
  // output when the ratio is whole, as from 48 kHz) takes its weights from here instead of three
  // trigonometric functions per tap, with the very same values and sums.
  #wholeTaps: Float64Array | null = null;
  #wholeTapsSum = 0;

  #taps(): Float64Array {
    if (this.#wholeTaps) return this.#wholeTaps;
    const reach = Math.floor(this.halfWidth);
    const taps = new Float64Array(2 * reach + 1);
    let sum = 0;
    for (let j = 0; j < taps.length; j++) {
      taps[j] = this.kernel(reach - j);
      sum += taps[j];
    }
    this.#wholeTapsSum = sum;
    return (this.#wholeTaps = taps);
  }

  #emit(flushing: boolean): Int16Array {
    const hw = this.halfWidth;
    const start = this.#historyStart;
    const last = start + this.#length - 1;
    const history = this.#history;
    const length = this.#length;
    const out: number[] = [];
    for (;;) {
      const pos = this.#nextPos;
      if (!flushing && pos + hw > last) break;
      if (flushing && pos - hw > last) break;
      let sum = 0;
      let weights = 0;
      const from = Math.ceil(pos - hw);
      const to = Math.floor(pos + hw);
      const taps = Number.isInteger(pos) ? this.#taps() : null;
      if (taps && to - from + 1 === taps.length && pos - from === (taps.length - 1) / 2) {
        // Taps outside the history read silence: they add nothing to the sum.
        const base = from - start;
        const end = Math.min(taps.length, length - base);
        for (let j = Math.max(0, -base); j < end; j++) sum += history[base + j] * taps[j];
        weights = this.#wholeTapsSum;
      } else {
        for (let i = from; i <= to; i++) {
          const w = this.kernel(pos - i);
          const at = i - start;
          const sample = at >= 0 && at < length ? history[at] : 0;
          sum += sample * w;
          weights += w;
        }
      }
      out.push(floatToInt16(weights === 0 ? 0 : sum / weights));
      this.#nextPos += this.ratio;
    }
    // Keep only what later outputs still read: about a half window behind the next position.
    const drop = Math.min(this.#length, Math.max(0, Math.floor(this.#nextPos - hw) - start));
    if (drop > 0) {
      history.copyWithin(0, drop, this.#length);
      this.#length -= drop;
      this.#historyStart += drop;
    }
    return Int16Array.from(out);
  }
}
