// The two cards of the "Your practice" overview, each read on its own with its own failure.

import { apiClient } from "$lib/api/client";
import { ProfileModel } from "$lib/profile/model.svelte";
import { asPracticeProfile, asProfessions } from "$lib/profile/types";
import {
  describeJurisdiction,
  readPracticeContext,
  readReferential,
  type JurisdictionReferential,
  type PracticeContext,
} from "$lib/practice-context/model.svelte";

export type CardState = "loading" | "ready" | "failed";

export class PracticeOverview {
  profileState = $state<CardState>("loading");
  contextState = $state<CardState>("loading");
  /** The stored profile, read into the profile model (which names its screens and choices). */
  profile = $state<ProfileModel | null>(null);
  context = $state<PracticeContext | null>(null);
  referential = $state<JurisdictionReferential | null>(null);

  async loadProfile(): Promise<void> {
    this.profileState = "loading";
    try {
      const [professions, profile] = await Promise.all([
        apiClient.GET("/api/accounts/professions/"),
        apiClient.GET("/api/accounts/practice-profile/"),
      ]);
      const referential = asProfessions(professions.data);
      const stored = asPracticeProfile(profile.data);
      if (!referential || !stored) throw new Error("The practice profile could not be read.");
      const model = new ProfileModel(referential);
      model.hydrate(stored);
      this.profile = model;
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
