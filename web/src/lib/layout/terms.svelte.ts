// The subject terms of the signed-in account, for every page under the application layout.
import { page } from "$app/state";
import { localeStore } from "$lib/i18n/locale.svelte";
import { subjectTerms, type SubjectTerms } from "./vocabulary";

/** Reactive: reads the layout's account data and the interface language when used. */
export const terms: SubjectTerms = {
  get singular() {
    return subjectTerms(page.data.me, localeStore.locale).singular;
  },
  get plural() {
    return subjectTerms(page.data.me, localeStore.locale).plural;
  },
  get lower() {
    return subjectTerms(page.data.me, localeStore.locale).lower;
  },
};
