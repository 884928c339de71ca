// 10-second WAV segments of the 16 kHz mono 16-bit signal a browser recording captures.

export const SAMPLE_RATE = 16_000;
export const SEGMENT_SAMPLES = 160_000;
export const WAV_HEADER_BYTES = 44;

export interface Segment {
  index: number;
  wav: Uint8Array;
  sampleCount: number;
  durationMs: number;
}

/** A WAV file: the 44-byte header, then the samples as signed 16-bit little-endian. */
export function wavFile(samples: Int16Array): Uint8Array {
  const dataBytes = samples.length * 2;
  const bytes = new Uint8Array(WAV_HEADER_BYTES + dataBytes);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => {
    for (let i = 0; i < text.length; i++) bytes[at + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(WAV_HEADER_BYTES + i * 2, samples[i], true);
  return bytes;
}

/** Cuts the arriving samples into full segments, in arrival order across chunk boundaries. */
export class Segmenter {
  #chunks: Int16Array[] = [];
  #pending = 0;
  #nextIndex = 0;

  get pendingSamples(): number {
    return this.#pending;
  }

  /** Adds a chunk; returns the segments it completed. */
  push(chunk: Int16Array): Segment[] {
    if (chunk.length === 0) return [];
    this.#chunks.push(chunk);
    this.#pending += chunk.length;
    const out: Segment[] = [];
    while (this.#pending >= SEGMENT_SAMPLES) out.push(this.#seal(SEGMENT_SAMPLES));
    return out;
  }

  /** Seals what is left as the last segment (none when nothing is left). */
  flush(): Segment[] {
    return this.#pending > 0 ? [this.#seal(this.#pending)] : [];
  }

  #seal(count: number): Segment {
    const samples = new Int16Array(count);
    let filled = 0;
    while (filled < count) {
      const chunk = this.#chunks[0];
      const take = Math.min(chunk.length, count - filled);
      samples.set(chunk.subarray(0, take), filled);
      filled += take;
      if (take === chunk.length) this.#chunks.shift();
      else this.#chunks[0] = chunk.subarray(take);
    }
    this.#pending -= count;
    return { index: this.#nextIndex++, wav: wavFile(samples), sampleCount: count, durationMs: Math.round((count / SAMPLE_RATE) * 1000) };
  }
}
