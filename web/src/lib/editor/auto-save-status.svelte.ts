// The save status of one inline editor: what its indicator shows, and the runner that makes sure
// one save at a time runs and that every failure is told once (one toast that replaces itself).
import { toast } from "svelte-sonner";
import { m } from "$lib/paraglide/messages";

export type AutoSaveState = "idle" | "pending" | "saving" | "saved" | "error";

/** What a save answers: a reply that carries `error` when the service refused it. */
export interface SaveReply {
  error?: unknown;
}

export type SaveOperation = () => Promise<SaveReply | void | undefined | null>;

export const AUTOSAVE_TOAST_ID = "autosave-error";
const DEFAULT_SAVED_FLASH_MS = 1_500;

export class AutoSaveStatus {
  status = $state<AutoSaveState>("idle");
  readonly savedFlashMs: number;
  #running = false;
  #destroyed = false;
  #resetTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(options: { savedFlashMs?: number } = {}) {
    this.savedFlashMs = options.savedFlashMs ?? DEFAULT_SAVED_FLASH_MS;
  }

  get running(): boolean {
    return this.#running;
  }

  get destroyed(): boolean {
    return this.#destroyed;
  }

  #set(status: AutoSaveState): void {
    if (this.#destroyed) return;
    this.#clearReset();
    this.status = status;
  }

  #clearReset(): void {
    if (this.#resetTimer !== null) clearTimeout(this.#resetTimer);
    this.#resetTimer = null;
  }

  markPending(): void {
    this.#set("pending");
  }

  clearPending(): void {
    if (this.status === "pending") this.#set("idle");
  }

  clearUncommitted(): void {
    if (this.status === "pending" || this.status === "error") this.#set("idle");
  }

  /** Runs one save; answers true on success, false on a failure or while another run is in flight. */
  async run(save: SaveOperation): Promise<boolean> {
    if (this.#running) return false;
    this.#running = true;
    this.#set("saving");
    try {
      let reply: Awaited<ReturnType<SaveOperation>>;
      try {
        reply = await save();
      } catch (error) {
        console.error("AutoSave network error:", error);
        this.#fail();
        return false;
      }
      if (reply && reply.error !== undefined && reply.error !== null) {
        console.error("AutoSave API error:", reply.error);
        this.#fail();
        return false;
      }
      this.#set("saved");
      if (!this.#destroyed) {
        this.#resetTimer = setTimeout(() => {
          this.#resetTimer = null;
          if (this.status === "saved" && !this.#destroyed) this.status = "idle";
        }, this.savedFlashMs);
      }
      return true;
    } finally {
      this.#running = false;
    }
  }

  #fail(): void {
    if (this.#destroyed) return;
    toast.error(m.autosave_failed(), { id: AUTOSAVE_TOAST_ID });
    this.#set("error");
  }

  destroy(): void {
    this.#clearReset();
    this.#destroyed = true;
  }
}
