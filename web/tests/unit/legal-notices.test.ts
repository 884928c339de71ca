// Legal documents and notices: the change summary's sentences, a review whose language changes
// apply only the reply to the latest, the acceptance, the bell's badge and postponing a reminder.
import { fireEvent, render } from "@testing-library/svelte";
import { tick } from "svelte";
import { describe, expect, it, vi } from "vitest";
import LegalDocumentsReview from "$lib/legal/LegalDocumentsReview.svelte";
import { changeSummary, changeSummaryLines, type SummaryDocument } from "$lib/legal/change-summary";
import { jurisdictionsLabel } from "$lib/legal/format";
import { changeLabel } from "$lib/legal/labels";
import { LegalReviewState, type LegalReviewClient } from "$lib/legal/review.svelte";
import type { LegalReview, ReviewBlock } from "$lib/legal/types";
import { badgeText, dashboardAlerts, knownAlerts, readNotices } from "$lib/notices/model";
import { SnoozeAction } from "$lib/notices/snooze.svelte";

const doc = (name: string, kind: string | null, previous: string | null = "1"): SummaryDocument => ({
  name,
  change: kind ? { kind, previous_version: previous } : null,
});

describe("change summary", () => {
  const COVERS = { en: "Your confirmation covers all documents presented for acceptance.", fr: "La validation porte sur tous les documents présentés pour acceptation." };
  it.each([
    ["only first acceptances", [doc("Terms", "first_acceptance")], "en", null],
    ["no change at all", [doc("Terms", null)], "en", null],
    ["one updated", [doc("Terms", "updated")], "en", ["Updated: Terms.", COVERS.en]],
    [
      "updated and unchanged",
      [doc("Terms", "updated"), doc("Privacy", "unchanged")],
      "en",
      ["Updated: Terms.", "The other documents to accept retain their previous version.", COVERS.en],
    ],
    [
      "all unchanged",
      [doc("Terms", "unchanged"), doc("Privacy", "unchanged")],
      "en",
      ["The documents to accept are the same versions you previously accepted.", COVERS.en],
    ],
    [
      "unchanged beside a first acceptance",
      [doc("Terms", "unchanged"), doc("Addendum", "first_acceptance")],
      "en",
      ["Some documents to accept retain their previous version.", COVERS.en],
    ],
    [
      "updated, unchanged and a first acceptance",
      [doc("Terms", "updated"), doc("Privacy", "unchanged"), doc("Addendum", "first_acceptance")],
      "en",
      ["Updated: Terms.", "Some documents to accept retain their previous version.", COVERS.en],
    ],
    [
      "three updated, one name twice (two blocks)",
      [doc("Terms", "updated"), doc("Addendum", "updated"), doc("Terms", "updated"), doc("Notice", "updated")],
      "en",
      ["Updated: Terms, Addendum, and Notice.", COVERS.en],
    ],
    [
      "French: two updated and one unchanged",
      [doc("CGU", "updated"), doc("Avenant", "updated"), doc("Accord", "unchanged")],
      "fr",
      ["Mise à jour de : CGU et Avenant.", "Les autres documents à accepter conservent leur version précédente.", COVERS.fr],
    ],
  ] as const)("%s", (_, documents, locale, lines) => {
    const summary = changeSummary(documents);
    if (lines === null) expect(summary).toBeNull();
    else expect(changeSummaryLines(summary!, locale)).toEqual(lines);
  });

  it("labels a change, and an updated document without its previous version is an error, not a label", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(changeLabel({ kind: "updated", previous_version: "3" }, "4")).toBe("New version: 3 → 4");
    expect(changeLabel({ kind: "unavailable", previous_version: null }, "1")).toBe("Document to review");
    expect(changeLabel({ kind: "updated", previous_version: null }, "4")).toBeNull();
    expect(error).toHaveBeenCalledOnce();
  });

  it("names places as a list of the language, with codes where the referential does not know them", () => {
    const referential = { countries: [{ code: "CA", name: "Canada", subdivision_requirement: "required", subdivisions: [{ code: "QC", name: "Québec" }] }] };
    const places = [
      { country_code: "CA", subdivision_code: "QC" },
      { country_code: "CA", subdivision_code: "NU" },
      { country_code: "XX", subdivision_code: null },
    ];
    expect(jurisdictionsLabel(places, referential, "en")).toBe("Canada — Québec, Canada — NU, and XX");
    expect(jurisdictionsLabel(places, referential, "fr")).toBe("Canada — Québec, Canada — NU et XX");
  });
});

function block(id: string, locale: string): ReviewBlock {
  return {
    block_id: id,
    kind: id === "common" ? "common" : "jurisdiction",
    jurisdictions: [],
    available_legal_locales: ["en", "fr"],
    selected_legal_locale: locale,
    previous_legal_locale: null,
    documents: [{ code: `${id}-doc`, version: "2", name: `${id} ${locale}`, url: "https://sarvo.example/x", change: null }],
    informational_documents: [],
  };
}
const review = (token: string, common: string, other = "en"): LegalReview => ({
  acceptance_token: token,
  requires_action: true,
  is_up_to_date: false,
  acceptance_deadline_at: null,
  blocks: [block("common", common), block("jurisdiction:CA", other)],
});

/** A client whose replies the test hands out, in any order. */
function scriptedClient() {
  const pending: Array<{ path: string; body: unknown; resolve: (reply: { data?: unknown }) => void; reject: (e: unknown) => void }> = [];
  const client: LegalReviewClient = {
    POST: (path, { body }) => new Promise((resolve, reject) => pending.push({ path, body, resolve, reject })),
    GET: (path) => new Promise((resolve, reject) => pending.push({ path, body: undefined, resolve, reject })),
  };
  return { client, pending };
}

describe("legal review", () => {
  async function loaded() {
    const { client, pending } = scriptedClient();
    const state = new LegalReviewState(client);
    const loading = state.load();
    pending[0].resolve({ data: review("t0", "en") });
    pending[1].resolve({ data: { countries: [] } });
    await loading;
    pending.length = 0;
    return { state, pending };
  }

  it("applies only the reply to the latest language change, and leaves the acceptance box unticked", async () => {
    const { state, pending } = await loaded();
    state.accepted = true;
    const first = state.changeLanguage("common", "fr");
    expect(state.accepted).toBe(false);
    state.accepted = true;
    const second = state.changeLanguage("jurisdiction:CA", "fr");
    expect(pending.map((p) => p.body)).toEqual([
      { requested_legal_locales: [{ block_id: "common", locale: "fr" }, { block_id: "jurisdiction:CA", locale: "en" }] },
      { requested_legal_locales: [{ block_id: "common", locale: "en" }, { block_id: "jurisdiction:CA", locale: "fr" }] },
    ]);
    // The second reply comes first; the first one, arriving later, is dropped.
    pending[1].resolve({ data: review("t2", "en", "fr") });
    await second;
    pending[0].resolve({ data: review("t1", "fr", "en") });
    await first;
    expect(state.review?.acceptance_token).toBe("t2");
    expect(state.review?.blocks.map((b) => b.selected_legal_locale)).toEqual(["en", "fr"]);
    expect(state.accepted).toBe(false);
    expect(state.changingLanguage).toBe(false);
    expect(state.languageFailed).toBe(false);
  });

  it("a failed language change of an older request says nothing; the latest one's failure is shown", async () => {
    const { state, pending } = await loaded();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const first = state.changeLanguage("common", "fr");
    const second = state.changeLanguage("common", "en");
    pending[0].reject(new Error("network"));
    await first;
    expect(state.languageFailed).toBe(false);
    pending[1].resolve({ data: null });
    await second;
    expect(state.languageFailed).toBe(true);
    expect(state.review?.acceptance_token).toBe("t0");
    // The outdated request's failure is not even logged.
    expect(error).not.toHaveBeenCalled();
  });

  it.each([
    ["up to date", { is_up_to_date: true }, true],
    ["not up to date", { is_up_to_date: false }, false],
    ["no field", {}, false],
    ["no reply", undefined, false],
  ])("acceptance answered %s: %s", async (_, data, done) => {
    const { state, pending } = await loaded();
    expect(await state.accept()).toBe(false); // the box is not ticked: nothing is sent
    expect(pending).toHaveLength(0);
    state.accepted = true;
    const accepting = state.accept();
    expect(pending[0].path).toBe("/api/legal/review/accept/");
    expect(pending[0].body).toEqual({
      accepted_legal_terms: true,
      legal_acceptance_token: "t0",
      legal_locale_selections: [
        { block_id: "common", locale: "en" },
        { block_id: "jurisdiction:CA", locale: "en" },
      ],
    });
    pending[0].resolve({ data });
    expect(await accepting).toBe(done);
    expect(state.acceptFailed).toBe(!done);
  });

  it("once the acceptance is recorded it cannot be sent again while the page moves on", async () => {
    const { state, pending } = await loaded();
    state.accepted = true;
    const accepting = state.accept();
    pending[0].resolve({ data: { is_up_to_date: true } });
    expect(await accepting).toBe(true);
    expect(state.canAccept).toBe(false);
    expect(await state.accept()).toBe(false);
    expect(pending).toHaveLength(1);
  });

  it("after a failed language change the drop-down shows the language that the review still uses", async () => {
    const asked: string[] = [];
    const base = { referential: { countries: [] }, onLanguageChange: (_: string, locale: string) => void asked.push(locale) };
    const view = render(LegalDocumentsReview, { ...base, review: review("t0", "en"), busy: false });
    // The drop-down shows the language the review uses; choosing another goes to its owner.
    const trigger = () => view.container.querySelector<HTMLElement>('section[data-block="common"] [data-testid="legal-language"]')!;
    const settle = async () => {
      for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
      await tick();
    };
    expect(trigger().dataset.value).toBe("en");
    trigger().focus();
    await fireEvent.keyDown(trigger(), { key: "Enter" });
    await settle();
    const french = [...document.querySelectorAll<HTMLElement>('[role="option"]')].find((option) => option.dataset.value === "fr");
    expect(french).toBeDefined();
    await fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    await settle();
    expect(asked).toEqual(["fr"]);
    await view.rerender({ ...base, review: review("t0", "en"), busy: true });
    // The service did not answer: the review stays in English, and so does its drop-down.
    await view.rerender({ ...base, review: review("t0", "en"), busy: false });
    await tick();
    expect(trigger().dataset.value).toBe("en");
    expect(trigger().textContent).toContain("English");
    // A later success moves it.
    await view.rerender({ ...base, review: review("t1", "fr"), busy: false });
    await tick();
    expect(trigger().dataset.value).toBe("fr");
    view.unmount();
  });
});

describe("notices", () => {
  it.each([
    [0, null],
    [-1, null],
    [1, "1"],
    [99, "99"],
    [100, "99+"],
    [150, "99+"],
  ])("a count of %s shows the badge %s", (count, badge) => {
    expect(badgeText(count)).toBe(badge);
  });

  it("reads a failed or empty reply as nothing, and shows only known alerts", () => {
    expect(readNotices(undefined)).toEqual({ alerts: [], notifications: [], total_active_count: 0 });
    expect(readNotices("Bad gateway")).toEqual({ alerts: [], notifications: [], total_active_count: 0 });
    const notices = readNotices({
      alerts: [
        { id: "a", alert_type: "mfa_setup_recommended" },
        { id: "b", alert_type: "billing_overdue" },
        { id: 3, alert_type: "mfa_setup_recommended" },
      ],
      notifications: [{ title: "T", message: "M" }],
      total_active_count: 150,
    });
    expect(knownAlerts(notices.alerts).map((a) => a.id)).toEqual(["a"]);
    // The dashboard lists the known alerts other than the two-factor reminder: none today.
    expect(dashboardAlerts(notices.alerts)).toEqual([]);
    expect(notices.total_active_count).toBe(150);
  });

  it.each([
    ["the snooze is refused", [{ status: 500, error: { message: "Server down" } }], "fail", "The reminder could not be postponed. Please try again.", 1],
    ["the list cannot be read again", [{ status: 204, error: undefined }], "fail", "The reminder was postponed, but the list could not be refreshed. Please try again.", 1],
    ["all goes well", [{ status: 204, error: undefined }], "ok", null, 1],
  ] as const)("postponing when %s", async (_, replies, reload, message, posts) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const post = vi.fn(async () => replies[0]);
    const reloads = vi.fn(async () => {
      if (reload === "fail") throw new Error("offline");
    });
    const action = new SnoozeAction("alert-1", { post, reload: reloads });
    expect(action.label).toBe("Remind me in 30 days");
    await action.run();
    expect(action.message).toBe(message);
    expect(post).toHaveBeenCalledTimes(posts);
    expect(post).toHaveBeenCalledWith("alert-1");
    if (message) {
      expect(action.label).toBe("Try again");
      expect(error.mock.calls[0][0]).toBe("Could not postpone the MFA reminder or refresh notices:");
    }
  });

  it("after a postponement that was recorded, trying again only reads the list again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const post = vi.fn(async () => ({ status: 204, error: undefined }));
    let failReload = true;
    const reload = vi.fn(async () => {
      if (failReload) throw new Error("offline");
    });
    const action = new SnoozeAction("alert-1", { post, reload });
    await action.run();
    failReload = false;
    await action.run();
    expect(post).toHaveBeenCalledTimes(1);
    expect(reload).toHaveBeenCalledTimes(2);
    expect(action.message).toBeNull();
    expect(action.label).toBe("Remind me in 30 days");
  });
});
