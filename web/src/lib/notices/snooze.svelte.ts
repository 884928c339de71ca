// Postponing a reminder: the service is told once, then the notices are read again; a failure
// says whether the postponement itself was recorded.

import { invalidate } from "$app/navigation";
import { apiClient } from "$lib/api/client";
import { authSnapshot, isAuthCurrent, isStaleAuthError } from "$lib/auth/context";
import { m } from "$lib/paraglide/messages";

export interface SnoozeDependencies {
  /** POSTs the snooze; resolves to the reply's status and body error. */
  post(alertId: string): Promise<{ status: number; error: unknown }>;
  /** Reads the notices again (the application layout's data). */
  reload(): Promise<void>;
}

export const serviceSnooze: SnoozeDependencies = {
  async post(alertId) {
    const { response, error } = await apiClient.POST("/api/notices/alerts/{alert_id}/snooze/", { params: { path: { alert_id: alertId } } });
    return { status: response.status, error };
  },
  reload: () => invalidate("app:notices"),
};

function serverMessage(error: unknown): string | null {
  if (typeof error === "object" && error !== null) {
    const body = error as { message?: unknown; errors?: Array<{ message?: unknown }> };
    const first = Array.isArray(body.errors) ? body.errors[0]?.message : undefined;
    if (typeof first === "string" && first) return first;
    if (typeof body.message === "string" && body.message) return body.message;
  }
  return null;
}

export class SnoozeAction {
  busy = $state(false);
  failed = $state(false);
  /** The failure message shown under the button. */
  message = $state<string | null>(null);
  #postponed = false;
  readonly #alertId: string;
  readonly #deps: SnoozeDependencies;

  constructor(alertId: string, deps: SnoozeDependencies = serviceSnooze) {
    this.#alertId = alertId;
    this.#deps = deps;
  }

  get label(): string {
    if (this.busy) return m.notices_snoozing();
    return this.failed ? m.notices_snooze_retry() : m.notices_snooze();
  }

  async run(): Promise<void> {
    if (this.busy) return;
    const snapshot = authSnapshot();
    this.busy = true;
    this.failed = false;
    this.message = null;
    try {
      if (!this.#postponed) {
        const { status, error } = await this.#deps.post(this.#alertId);
        if (status !== 204) throw new Error(serverMessage(error) ?? "Reminder postponement was not confirmed.");
        this.#postponed = true;
      }
      await this.#deps.reload();
    } catch (error) {
      if (!isAuthCurrent(snapshot) || isStaleAuthError(error)) return;
      console.error("Could not postpone the MFA reminder or refresh notices:", error);
      this.failed = true;
      this.message = this.#postponed ? m.notices_snooze_refresh_failed() : m.notices_snooze_failed();
    } finally {
      this.busy = false;
    }
  }
}
