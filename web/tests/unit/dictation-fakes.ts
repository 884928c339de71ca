// Stand-ins for the dictation's socket and capture in unit tests: a socket that records what is
// sent and lets a test answer as the service, and a capture that a test feeds by hand.
import type { SocketLike } from "$lib/dictation/transport";
import type { CaptureCallbacks, DictationCapture } from "$lib/dictation/controller.svelte";
import type { DictationAuthorization } from "$lib/dictation/service";

export class FakeSocket implements SocketLike {
  static last: FakeSocket | null = null;
  static all: FakeSocket[] = [];
  binaryType = "blob";
  readyState = 0;
  bufferedAmount = 0;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  sent: Array<string | Uint8Array> = [];
  closed = false;

  constructor(readonly url: string) {
    FakeSocket.last = this;
    FakeSocket.all.push(this);
  }

  static reset(): void {
    FakeSocket.last = null;
    FakeSocket.all = [];
  }

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (typeof data === "string") this.sent.push(data);
    else if (data instanceof ArrayBuffer) this.sent.push(new Uint8Array(data.slice(0)));
    else this.sent.push(new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength)));
  }

  close(): void {
    this.closed = true;
    this.readyState = 3;
  }

  /** The service accepts the connection. */
  accept(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  /** A text frame from the service. */
  receive(data: unknown): void {
    this.onmessage?.({ data: typeof data === "string" || data instanceof ArrayBuffer ? data : JSON.stringify(data) });
  }

  drop(): void {
    this.readyState = 3;
    this.onclose?.({});
  }

  texts(): unknown[] {
    return this.sent.filter((d): d is string => typeof d === "string").map((d) => JSON.parse(d));
  }

  binaries(): Uint8Array[] {
    return this.sent.filter((d): d is Uint8Array => typeof d !== "string");
  }
}

export function authorization(fields: Partial<DictationAuthorization> = {}): DictationAuthorization {
  return {
    dictation_id: "d-1",
    ws_path: "/ws/dictations/d-1/",
    token: "t+k/=",
    mode: "live_raw",
    max_duration_seconds: 300,
    result_timeout_seconds: 45,
    ...fields,
  };
}

/** A capture the test drives: `feed` calls onPcm, `end` the track's end. */
export class ManualCapture implements DictationCapture {
  static last: ManualCapture | null = null;
  /** What the next capture's start answers, and its error name. */
  static next: { start: boolean; errorName: string | null } = { start: true, errorName: null };
  level: number | null = null;
  errorName: string | null = null;
  started = false;
  stopped = 0;
  cancelled = 0;
  startResult: boolean | Promise<boolean> = true;
  stopResult: Promise<void> = Promise.resolve();

  constructor(readonly callbacks: CaptureCallbacks) {
    ManualCapture.last = this;
    this.startResult = ManualCapture.next.start;
    this.errorName = ManualCapture.next.errorName;
    ManualCapture.next = { start: true, errorName: null };
  }

  start(): Promise<boolean> {
    this.started = true;
    return Promise.resolve(this.startResult);
  }

  stop(): Promise<void> {
    this.stopped++;
    return this.stopResult;
  }

  cancel(): Promise<void> {
    this.cancelled++;
    return Promise.resolve();
  }

  feed(count = 1600, value = 1000): void {
    this.callbacks.onPcm(new Int16Array(count).fill(value));
  }
}
