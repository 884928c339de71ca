// The browser's screen wake lock while a recording wants it: requested again each time the page
// becomes visible while wanted, released when no longer wanted. Without support nothing happens.

interface WakeLockSentinelLike {
  release(): Promise<void>;
  readonly released?: boolean;
}

export function createScreenWakeLock() {
  let wanted = false;
  let sentinel: WakeLockSentinelLike | null = null;
  const api = () =>
    typeof navigator === "undefined" ? undefined : (navigator as { wakeLock?: { request(type: "screen"): Promise<WakeLockSentinelLike> } }).wakeLock;

  async function request(): Promise<void> {
    const wakeLock = api();
    if (!wakeLock || !wanted || document.visibilityState !== "visible") return;
    if (sentinel && !sentinel.released) return;
    try {
      const got = await wakeLock.request("screen");
      if (wanted) sentinel = got;
      else await got.release().catch(() => {});
    } catch (error) {
      console.warn("[audio-v3] screen wake lock request failed:", error);
    }
  }

  async function release(): Promise<void> {
    const held = sentinel;
    sentinel = null;
    if (!held) return;
    try {
      await held.release();
    } catch (error) {
      console.warn("[audio-v3] screen wake lock release failed:", error);
    }
  }

  const onVisible = () => {
    if (wanted && document.visibilityState === "visible") void request();
  };

  return {
    set(want: boolean): void {
      if (!api()) return;
      if (want === wanted) return;
      wanted = want;
      if (want) {
        document.addEventListener("visibilitychange", onVisible);
        void request();
      } else {
        document.removeEventListener("visibilitychange", onVisible);
        void release();
      }
    },
    dispose(): void {
      wanted = false;
      document.removeEventListener("visibilitychange", onVisible);
      void release();
    },
  };
}
