// Every auto-saving field alive in the page, for what must have them all stored before the page
// or the signed-in session goes (closing the window, signing out): each field registers how to
// tell whether it holds text the service does not have yet and how to store it. A removed field
// stays registered while its last save runs.

export interface UnsavedFieldEntry {
  /** The field holds text the service does not have yet (typed, waiting, saving or refused). */
  unsaved(): boolean;
  /** Stores it now (waiting for a save in flight); true once everything typed is stored. */
  flush(): Promise<boolean>;
}

const fields = new Set<UnsavedFieldEntry>();

/** Adds a field; returns the function that removes it. */
export function registerUnsavedField(entry: UnsavedFieldEntry): () => void {
  fields.add(entry);
  return () => {
    fields.delete(entry);
  };
}

/** Some field holds text the service does not have yet. */
export function hasUnsavedFields(): boolean {
  for (const entry of fields) if (entry.unsaved()) return true;
  return false;
}

/**
 * Stores every field that holds unsaved text, all at the same time; true only when each of them
 * is stored (a field that fails shows "Not saved" with its text still there).
 */
export async function flushUnsavedFields(): Promise<boolean> {
  const runs = [...fields]
    .filter((entry) => entry.unsaved())
    .map(async (entry) => {
      try {
        return await entry.flush();
      } catch (error) {
        console.error("AutoSave flush failed:", error);
        return false;
      }
    });
  return (await Promise.all(runs)).every(Boolean);
}
