// Watches a running capture's level for a sustained lack of sound.

export interface AudioHealthIssue {
  code: "sustained_low_activity";
  confidence: "low";
}

export const ACTIVE_FLOOR_RMS = 10 ** (-55 / 20);
const BUCKET_MS = 100;
const SUSPEND_GAP_MS = 1_000;

export class AudioHealthDetector {
  readonly #windowMs: number;
  readonly #minActiveBuckets: number;
  #buckets: number[] = [];
  #startedAt: number | null = null;
  #lastAt: number | null = null;

  constructor(windowMs = 60_000, minActiveMs = 1_000) {
    if (!(windowMs > 0) || !(minActiveMs > 0)) throw new Error("Audio health detector requires positive time windows.");
    this.#windowMs = windowMs;
    this.#minActiveBuckets = Math.ceil(minActiveMs / BUCKET_MS);
  }

  reset(atMs: number | null = null): void {
    this.#buckets = [];
    this.#startedAt = atMs;
    this.#lastAt = atMs;
  }

  observe(rms: number, atMs: number): AudioHealthIssue[] {
    if (!Number.isFinite(atMs)) throw new Error("Audio health observation requires a finite monotonic time.");
    // A page that was suspended starts the count again.
    if (this.#startedAt === null || (this.#lastAt !== null && atMs - this.#lastAt > SUSPEND_GAP_MS)) this.reset(atMs);
    this.#lastAt = atMs;
    if (Number.isFinite(rms) && rms >= ACTIVE_FLOOR_RMS) {
      const bucket = Math.floor(atMs / BUCKET_MS);
      if (this.#buckets[this.#buckets.length - 1] !== bucket) this.#buckets.push(bucket);
    }
    const oldest = atMs - this.#windowMs;
    while (this.#buckets.length > 0 && this.#buckets[0] * BUCKET_MS < oldest) this.#buckets.shift();
    const elapsed = atMs - (this.#startedAt ?? atMs);
    if (elapsed >= this.#windowMs && this.#buckets.length < this.#minActiveBuckets) {
      return [{ code: "sustained_low_activity", confidence: "low" }];
    }
    return [];
  }
}

function sameIssues(a: readonly AudioHealthIssue[], b: readonly AudioHealthIssue[]): boolean {
  return a.length === b.length && a.every((x, i) => x.code === b[i].code && x.confidence === b[i].confidence);
}

/** Samples `level` every 100 ms while started; `issues` changes only when the list changes. */
export class AudioHealthMonitor {
  issues = $state<AudioHealthIssue[]>([]);
  readonly #level: () => number;
  readonly #detector = new AudioHealthDetector();
  #timer: ReturnType<typeof setInterval> | null = null;

  constructor(level: () => number) {
    this.#level = level;
  }

  start(): void {
    this.stop();
    this.#detector.reset();
    this.#timer = setInterval(() => {
      const next = this.#detector.observe(this.#level(), performance.now());
      if (!sameIssues(next, this.issues)) this.issues = next;
    }, BUCKET_MS);
  }

  stop(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    if (this.issues.length > 0) this.issues = [];
  }
}
