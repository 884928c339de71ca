// "pcm-processor": runs on the audio rendering thread. It reports the level of each render block,
// brings the block to 16,000 Hz by linear interpolation (each block on its own), and posts
// 4,096-sample chunks of signed 16-bit little-endian PCM to the page.

const TARGET_RATE = 16000;
const CHUNK_SAMPLES = 4096;

/**
 * The block at 16 kHz: output length floor(n / ratio), interpolated between neighbours.
 * @param {Float32Array} block
 * @param {number} inputRate
 * @returns {Float32Array}
 */
export function downsampleBlock(block, inputRate) {
  if (Math.abs(inputRate - TARGET_RATE) < 1) return Float32Array.from(block);
  const ratio = inputRate / TARGET_RATE;
  const length = Math.floor(block.length / ratio);
  const out = new Float32Array(length);
  const last = block.length - 1;
  for (let i = 0; i < length; i++) {
    const pos = i * ratio;
    const index = Math.floor(pos);
    const frac = pos - index;
    out[i] = block[index] * (1 - frac) + block[Math.min(index + 1, last)] * frac;
  }
  return out;
}

/** @param {Float32Array} block */
export function rms(block) {
  let sum = 0;
  for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
  return block.length ? Math.sqrt(sum / block.length) : 0;
}

/**
 * Signed 16-bit little-endian bytes of float samples (clamped; negatives × 32,768).
 * @param {Float32Array} samples
 * @returns {ArrayBuffer}
 */
export function toPcm16(samples) {
  const buffer = new ArrayBuffer(samples.length * 2);
  const view = new DataView(buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return buffer;
}

/** The processor's work without the audio thread: feed blocks, get posted messages. */
export class PcmAccumulator {
  /**
   * @param {number} inputRate
   * @param {(message: object, transfer: ArrayBuffer[]) => void} post
   */
  constructor(inputRate, post) {
    this.inputRate = inputRate;
    this.post = post;
    this.pending = new Float32Array(0);
  }

  /** @param {Float32Array} block */
  push(block) {
    if (!block || block.length === 0) return;
    this.post({ type: "level", level: rms(block) }, []);
    const down = downsampleBlock(block, this.inputRate);
    const joined = new Float32Array(this.pending.length + down.length);
    joined.set(this.pending, 0);
    joined.set(down, this.pending.length);
    let offset = 0;
    while (joined.length - offset >= CHUNK_SAMPLES) {
      const pcm = toPcm16(joined.subarray(offset, offset + CHUNK_SAMPLES));
      this.post({ type: "audio", pcm }, [pcm]);
      offset += CHUNK_SAMPLES;
    }
    this.pending = joined.slice(offset);
  }
}

/** @type {any} */
const scope = globalThis;
/** @type {new () => { port: MessagePort }} */
const Base = scope.AudioWorkletProcessor ?? class {};

class PcmProcessor extends Base {
  /** @param {{ processorOptions?: { sampleRate?: number } }} [options] */
  constructor(options) {
    super();
    const rate = options?.processorOptions?.sampleRate ?? scope.sampleRate ?? TARGET_RATE;
    this.accumulator = new PcmAccumulator(rate, (message, transfer) => this.port.postMessage(message, transfer));
  }

  /** @param {Float32Array[][]} inputs */
  process(inputs) {
    const channel = inputs?.[0]?.[0];
    if (channel && channel.length) this.accumulator.push(channel);
    return true;
  }
}

if (typeof scope.registerProcessor === "function") scope.registerProcessor("pcm-processor", PcmProcessor);
