// The page-wide capture claim: at most one feature captures audio at a time in this page
// ("recording" or "dictation"). Views that read the owner update when it changes.

export type CaptureOwner = "recording" | "dictation";

let current = $state<{ owner: CaptureOwner | null; identity: symbol | null }>({ owner: null, identity: null });

export const captureClaim = {
  /** The owner of the current claim, or null when none is held. */
  get owner(): CaptureOwner | null {
    return current.owner;
  },

  /**
   * Takes the claim for `owner`. Returns the release, or null when a claim is already held. A
   * release clears the claim only while it is still the one it took, so releasing twice, or after
   * a newer claim was taken, does nothing.
   */
  take(owner: CaptureOwner): (() => void) | null {
    if (current.owner !== null) return null;
    const identity = Symbol(owner);
    current = { owner, identity };
    return () => {
      if (current.identity === identity) current = { owner: null, identity: null };
    };
  },
};
