// The fields of one page that must be stored before the page exports: each registers how to
// flush itself, and the page waits for all of them at once.
import { getContext, hasContext, setContext } from "svelte";

export type FlushOperation = () => Promise<boolean>;

export const EXPORT_SAVE_SCOPE_KEY = "export-save-scope";

export class ExportSaveScope {
  #flushes = new Set<{ flush: FlushOperation }>();

  /** Adds a field's flush; returns the operation that removes it again. */
  register(flush: FlushOperation): () => void {
    const entry = { flush };
    this.#flushes.add(entry);
    return () => {
      this.#flushes.delete(entry);
    };
  }

  /** Flushes every registered field at the same time; true only when every one is stored. */
  async flush(): Promise<boolean> {
    const runs = [...this.#flushes].map(async ({ flush }) => {
      try {
        return await flush();
      } catch (error) {
        console.error("AutoSave flush failed:", error);
        return false;
      }
    });
    const results = await Promise.all(runs);
    return results.every(Boolean);
  }
}

/** Publishes a new scope to the components of the calling page; call while it initialises. */
export function provideExportSaveScope(scope = new ExportSaveScope()): ExportSaveScope {
  setContext(EXPORT_SAVE_SCOPE_KEY, scope);
  return scope;
}

/** The scope of the enclosing page, if it published one; call while a component initialises. */
export function findExportSaveScope(): ExportSaveScope | undefined {
  return hasContext(EXPORT_SAVE_SCOPE_KEY) ? getContext<ExportSaveScope>(EXPORT_SAVE_SCOPE_KEY) : undefined;
}
