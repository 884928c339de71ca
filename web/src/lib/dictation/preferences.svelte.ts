// The account's dictation preferences, one store per page load shared by every caller: the
// application layout hydrates it from the account record, the dictation settings page after its
// own load.
import { apiClient, type ApiClient } from "$lib/api/client";
import { isDictationMode, type DictationMode } from "./modes";

export interface DictationAccountFields {
  dictation_mode?: unknown;
  dictation_formatting_instructions?: unknown;
  dictation_default_formatting_instructions?: unknown;
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

export class DictationPreferences {
  mode = $state<DictationMode | null>(null);
  formattingInstructions = $state<string | null>(null);
  defaultFormattingInstructions = $state<string | null>(null);
  readonly #client: () => Pick<ApiClient, "PATCH">;

  constructor(client: () => Pick<ApiClient, "PATCH"> = () => apiClient) {
    this.#client = client;
  }

  /** The instructions when non-empty, else the service's default. */
  get effectiveFormattingInstructions(): string | null {
    return this.formattingInstructions ? this.formattingInstructions : this.defaultFormattingInstructions;
  }

  hydrate(record: DictationAccountFields | Record<string, unknown> | null | undefined): void {
    if (!record) return;
    const account = record as DictationAccountFields;
    this.mode = isDictationMode(account.dictation_mode) ? account.dictation_mode : null;
    this.formattingInstructions = textOrNull(account.dictation_formatting_instructions);
    this.defaultFormattingInstructions = textOrNull(account.dictation_default_formatting_instructions);
  }

  async save(mode: DictationMode): Promise<boolean> {
    const { data } = await this.#client().PATCH("/api/accounts/me/", { body: { dictation_mode: mode } });
    if (!data) return false;
    const saved = (data as DictationAccountFields).dictation_mode;
    this.mode = isDictationMode(saved) ? saved : null;
    return true;
  }

  async saveFormattingInstructions(text: string): Promise<boolean> {
    const { data } = await this.#client().PATCH("/api/accounts/me/", { body: { dictation_formatting_instructions: text } });
    if (!data) return false;
    const account = data as DictationAccountFields;
    this.formattingInstructions = textOrNull(account.dictation_formatting_instructions);
    this.defaultFormattingInstructions = textOrNull(account.dictation_default_formatting_instructions);
    return true;
  }
}

export const dictationPreferences = new DictationPreferences();
