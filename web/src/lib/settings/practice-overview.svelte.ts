// The two cards of the "Your practice" overview, each read on its own with its own failure.

import { apiClient } from "$lib/api/client";
import {
  describeJurisdiction,
  readPracticeContext,
  readReferential,
  type JurisdictionReferential,
  type PracticeContext,
} from "$lib/practice-context/model.svelte";

export type CardState = "loading" | "ready" | "failed";

interface ProfessionEntry {
  type: string;
  name: string;
}

export interface ProfileSummary {
  professions: unknown;
  profile: { profession_types?: unknown; primary_profession_type?: unknown; [key: string]: unknown };
}

export class PracticeOverview {
  profileState = $state<CardState>("loading");
  contextState = $state<CardState>("loading");
  profile = $state<ProfileSummary | null>(null);
  context = $state<PracticeContext | null>(null);
  referential = $state<JurisdictionReferential | null>(null);

  async loadProfile(): Promise<void> {
    this.profileState = "loading";
    try {
      const [professions, profile] = await Promise.all([
        apiClient.GET("/api/accounts/professions/"),
        apiClient.GET("/api/accounts/practice-profile/"),
      ]);
      if (!professions.data || !profile.data || typeof profile.data !== "object") throw new Error("The practice profile could not be read.");
      this.profile = { professions: professions.data, profile: profile.data as ProfileSummary["profile"] };
      this.profileState = "ready";
    } catch (failure) {
      console.error("Failed to load practice settings:", failure);
      this.profileState = "failed";
    }
  }

  async loadContext(): Promise<void> {
    this.contextState = "loading";
    try {
      const [context, referential] = await Promise.all([
        apiClient.GET("/api/accounts/practice-context/"),
        // The referential is read once per page: kept after its first success.
        this.referential ? Promise.resolve(null) : apiClient.GET("/api/legal/jurisdictions/"),
      ]);
      const parsed = readPracticeContext(context.data);
      const countries = referential ? readReferential(referential.data) : this.referential;
      if (!parsed || !countries) throw new Error("The practice context could not be read.");
      this.referential = countries;
      this.context = parsed;
      this.contextState = "ready";
    } catch (failure) {
      console.error("Failed to load practice settings:", failure);
      this.contextState = "failed";
    }
  }

  /** "Countries and territories": every place of practice, joined by ", ". */
  get placesLine(): string {
    return (this.context?.practice_jurisdictions ?? []).map((place) => describeJurisdiction(place, this.referential)).join(", ");
  }
}

/** The names of profession types in the referential (the type itself when unknown). */
export function professionNames(referential: unknown, types: readonly string[]): string[] {
  const list = Array.isArray(referential) ? (referential as ProfessionEntry[]) : [];
  return types.map((type) => list.find((p) => p && p.type === type)?.name ?? type);
}
