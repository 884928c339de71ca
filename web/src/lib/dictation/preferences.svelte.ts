// The practitioner's dictation preferences as the service keeps them on the account: the mode and
// the formatting instructions. One instance per page load, shared by the dictation control and the
// dictation settings page; the application layout fills it from "/api/accounts/me/".

import { apiClient } from "$lib/api/client";

export const DICTATION_MODES = ["live_raw", "deferred_raw", "deferred_formatted"] as const;
export type DictationMode = (typeof DICTATION_MODES)[number];

export function isDictationMode(value: unknown): value is DictationMode {
  return typeof value === "string" && (DICTATION_MODES as readonly string[]).includes(value);
}

/** The account fields the store reads. */
export interface DictationAccountFields {
  dictation_mode?: unknown;
  dictation_formatting_instructions?: unknown;
  dictation_default_formatting_instructions?: unknown;
  [key: string]: unknown;
}

export type PatchAccount = (body: Record<string, string>) => Promise<DictationAccountFields | null | undefined>;

const patchAccount: PatchAccount = async (body) => {
  const { data } = await apiClient.PATCH("/api/accounts/me/", { body });
  return (data as DictationAccountFields | undefined) ?? null;
};

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

export class DictationPreferences {
  mode = $state<DictationMode | null>(null);
  formattingInstructions = $state<string | null>(null);
  defaultFormattingInstructions = $state<string | null>(null);
  readonly effectiveFormattingInstructions = $derived(
    this.formattingInstructions ? this.formattingInstructions : this.defaultFormattingInstructions,
  );

  readonly #patch: PatchAccount;

  constructor(patch: PatchAccount = patchAccount) {
    this.#patch = patch;
  }

  hydrate(account: DictationAccountFields | null | undefined): void {
    if (!account) return;
    this.mode = isDictationMode(account.dictation_mode) ? account.dictation_mode : null;
    this.formattingInstructions = textOrNull(account.dictation_formatting_instructions);
    this.defaultFormattingInstructions = textOrNull(account.dictation_default_formatting_instructions);
  }

  /** Saves the mode; true when the service answered with the account. */
  async save(mode: DictationMode): Promise<boolean> {
    const reply = await this.#patch({ dictation_mode: mode });
    if (!reply) return false;
    this.mode = isDictationMode(reply.dictation_mode) ? reply.dictation_mode : null;
    return true;
  }

  /** Saves the custom instructions (an empty text: the default ones); true on success. */
  async saveFormattingInstructions(text: string): Promise<boolean> {
    const reply = await this.#patch({ dictation_formatting_instructions: text });
    if (!reply) return false;
    this.formattingInstructions = textOrNull(reply.dictation_formatting_instructions);
    this.defaultFormattingInstructions = textOrNull(reply.dictation_default_formatting_instructions);
    return true;
  }
}

export const dictationPreferences = new DictationPreferences();
