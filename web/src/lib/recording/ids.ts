// Identifiers of the recordings this page makes.

function randomSuffix(): number {
  return Math.floor(Math.random() * 1_000_000_001);
}

function randomUuid(): string | null {
  const c = typeof crypto === "undefined" ? undefined : crypto;
  return c && typeof c.randomUUID === "function" ? c.randomUUID() : null;
}

/** A random UUID, or "c-{ms}-{n}" where the page has no UUID source. */
export function makeClientInstanceId(): string {
  return randomUuid() ?? `c-${Date.now()}-${randomSuffix()}`;
}

/** A random UUID, or "r-{ms}-{n}": at once the native folder name and the service's recording UUID. */
export function makeRecordingId(): string {
  return randomUuid() ?? `r-${Date.now()}-${randomSuffix()}`;
}

/** Made once per page load and sent with every declaration, heartbeat, stop and cancel. */
export const clientInstanceId: string = makeClientInstanceId();
