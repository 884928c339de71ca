// The practice profile: which screens of choices the professions call for, when a screen and the
// profile will do, what is sent, what a change of professions prunes, loading a stored profile
// (one profession is stored with an empty primary), the built-in labels, and the steps of the
// editor and of the set-up wizard.
import { describe, expect, it, vi } from "vitest";
import { ProfileEditor, type ProfileEditorClient } from "$lib/profile/editor.svelte";
import { itemLabel, itemSummaryLabel, professionLabel, screenLabel, screenNotes, screenSummaryLabel, screenTitle } from "$lib/profile/labels";
import { deriveFacetScreens, ProfileModel } from "$lib/profile/model.svelte";
import { ProfileSetup, type ProfileSetupClient } from "$lib/profile/setup.svelte";
import type { Profession } from "$lib/profile/types";

const item = (slug: string, order: number, extra: { is_other?: boolean; label?: string } = {}) => ({
  slug,
  order,
  label: extra.label ?? `ref:${slug}`,
  is_other: extra.is_other ?? false,
});

const PROFESSIONS: Profession[] = [
  {
    type: "psychologue",
    name: "Psy (ref)",
    groups: [
      { type: "courant", order: 2, required: true, items: [item("tcc", 1), item("psychanalyse", 2), item("autre", 99, { is_other: true })] },
      { type: "specialite", order: 3, required: false, items: [item("adultes", 1), item("deuil", 2)] },
    ],
  },
  {
    type: "therapeute",
    name: "Thera (ref)",
    groups: [
      // Listed by its own order: "emdr" and "tcc" share order 1 and sort by slug.
      { type: "courant", order: 1, required: true, items: [item("tcc", 1), item("hypnose", 3), item("emdr", 1), item("autre", 99, { is_other: true })] },
    ],
  },
  {
    type: "neuropsychologue",
    name: "Neuro (ref)",
    groups: [
      { type: "axe", order: 1, required: true, items: [item("tdah", 1), item("autre_neuro", 9, { is_other: true })] },
      { type: "specialite", order: 5, required: false, items: [item("adultes", 1), item("personnes_agees", 3)] },
    ],
  },
  { type: "psychiatre", name: "Psychiatre (ref)", groups: [{ type: "specialite", order: 2, required: false, items: [item("psychose", 1)] }] },
];

function modelWith(...types: string[]) {
  const model = new ProfileModel(PROFESSIONS);
  for (const type of types) model.toggleProfession(type);
  return model;
}

describe("facet screens", () => {
  it("a psychologist and a therapist share one approach screen with the union of their approaches once each", () => {
    const screens = deriveFacetScreens(PROFESSIONS, ["psychologue", "therapeute"]);
    expect(screens.map((s) => s.key)).toEqual(["courant", "specialite"]);
    const [approach, specialties] = screens;
    expect(approach).toMatchObject({
      groupType: "courant",
      professionTypes: ["psychologue", "therapeute"],
      requiredProfessionTypes: ["psychologue", "therapeute"],
      required: true,
      order: 1,
    });
    expect(approach.items.map((i) => i.slug)).toEqual(["emdr", "tcc", "psychanalyse", "hypnose", "autre"]);
    expect(approach.itemProfessionTypes).toEqual({
      tcc: ["psychologue", "therapeute"],
      psychanalyse: ["psychologue"],
      autre: ["psychologue", "therapeute"],
      hypnose: ["therapeute"],
      emdr: ["therapeute"],
    });
    expect(specialties).toMatchObject({ professionTypes: ["psychologue"], required: false, requiredProfessionTypes: [] });
  });

  it("an axis is a screen of its own profession, after the shared screens, in the order met", () => {
    const screens = deriveFacetScreens(PROFESSIONS, ["neuropsychologue", "psychiatre", "psychologue"]);
    // Specialties take the smallest order of their groups (2, the psychiatrist's), which ties with
    // the approach screen: the screen met first comes first.
    expect(screens.map((s) => s.key)).toEqual(["specialite", "courant", "axe:neuropsychologue"]);
    expect(screens[0].professionTypes).toEqual(["neuropsychologue", "psychiatre", "psychologue"]);
    expect(screens[0].order).toBe(2);
    expect(screens[2]).toMatchObject({ groupType: "axe", professionTypes: ["neuropsychologue"], required: true });
  });

  it("two professions add the primary step to the editor; one profession does not", () => {
    const editor = new ProfileEditor(undefined as never);
    editor.model = modelWith("psychologue");
    expect(editor.steps.map((s) => s.kind)).toEqual(["professions", "facet", "facet", "review"]);
    editor.model.toggleProfession("therapeute");
    expect(editor.steps.map((s) => s.kind)).toEqual(["professions", "primary", "facet", "facet", "review"]);
  });
});

describe("satisfaction", () => {
  const approach = () => deriveFacetScreens(PROFESSIONS, ["psychologue", "therapeute"])[0];
  it.each([
    ["nothing chosen on a required screen", [], "", false],
    ["only the psychologist's approach", ["psychanalyse"], "", false],
    ["only the therapist's approach", ["hypnose"], "", false],
    ["one approach each", ["psychanalyse", "hypnose"], "", true],
    ["an approach both offer", ["tcc"], "", true],
    ["other with no text", ["autre"], "", false],
    ["other with spaces only", ["autre"], "   ", false],
    ["other with a text", ["autre"], " Logothérapie ", true],
    ["other with a text beside an approach", ["autre", "tcc"], "x", true],
  ])("%s", (_, chosen, text, satisfied) => {
    const model = modelWith("psychologue", "therapeute");
    for (const slug of chosen) model.toggleItem("courant", slug);
    model.setCustomText("courant", text);
    expect(model.isScreenSatisfied(approach())).toBe(satisfied);
  });

  it("an optional screen with nothing chosen will do; the profile is complete only with a primary among the selected", () => {
    const model = modelWith("psychologue", "therapeute");
    model.toggleItem("courant", "tcc");
    expect(model.isScreenSatisfied(model.facetScreens[1])).toBe(true);
    expect(model.isComplete).toBe(false);
    expect(() => model.setPrimaryProfession("psychiatre")).toThrow("The primary profession must be selected.");
    model.setPrimaryProfession("therapeute");
    expect(model.isComplete).toBe(true);
    expect(new ProfileModel(PROFESSIONS).isComplete).toBe(false);
    expect(() => model.toggleProfession("coach")).toThrow("Unknown profession type: coach");
  });
});

describe("payload", () => {
  it.each([
    [
      "one profession: the primary is empty",
      ["psychologue"],
      "",
      [["courant", "autre"], ["courant", "tcc"], ["specialite", "deuil"]],
      { profession_types: ["psychologue"], primary_profession_type: "" },
    ],
    [
      "two professions: the chosen primary",
      ["therapeute", "psychologue"],
      "psychologue",
      [["specialite", "adultes"], ["courant", "hypnose"], ["courant", "autre"]],
      { profession_types: ["therapeute", "psychologue"], primary_profession_type: "psychologue" },
    ],
  ])("%s", (_, types, primary, choices, head) => {
    const model = modelWith(...types);
    if (primary) model.setPrimaryProfession(primary);
    for (const [key, slug] of choices) model.toggleItem(key, slug);
    model.setCustomText("courant", "  Logothérapie  ");
    model.setCustomText("specialite", "not an other item");
    const payload = model.buildPayload();
    expect({ profession_types: payload.profession_types, primary_profession_type: payload.primary_profession_type }).toEqual(head);
    // Screen order, then the order chosen; the free text (trimmed) only on the "other" item.
    const courant = choices.filter(([key]) => key === "courant").map(([, slug]) => slug);
    const specialite = choices.filter(([key]) => key === "specialite").map(([, slug]) => slug);
    expect(payload.facet_selections).toEqual([
      ...courant.map((slug) => ({ type: "courant", slug, custom_text: slug === "autre" ? "Logothérapie" : "" })),
      ...specialite.map((slug) => ({ type: "specialite", slug, custom_text: "" })),
    ]);
    expect(model.serializePayload()).toBe(JSON.stringify(payload));
  });
});

describe("pruning", () => {
  it("removing the therapist drops the approaches only the therapist offered and clears a therapist primary", () => {
    const model = modelWith("psychologue", "therapeute");
    model.setPrimaryProfession("therapeute");
    for (const slug of ["hypnose", "tcc", "autre"]) model.toggleItem("courant", slug);
    model.setCustomText("courant", "Logothérapie");
    model.toggleItem("specialite", "deuil");
    model.toggleProfession("therapeute");
    expect(model.primaryProfessionType).toBe("");
    expect(model.selections).toEqual({ courant: ["tcc", "autre"], specialite: ["deuil"] });
    expect(model.customTexts).toEqual({ courant: "Logothérapie" });
  });

  it("a screen left with no choice loses its entry and its free text; a kept primary stays", () => {
    const model = modelWith("psychologue", "neuropsychologue");
    model.setPrimaryProfession("psychologue");
    model.toggleItem("axe:neuropsychologue", "autre_neuro");
    model.setCustomText("axe:neuropsychologue", "Sommeil");
    model.toggleItem("specialite", "personnes_agees");
    model.toggleItem("specialite", "adultes");
    model.toggleProfession("neuropsychologue");
    expect(model.primaryProfessionType).toBe("psychologue");
    expect(model.selections).toEqual({ specialite: ["adultes"] });
    expect(model.customTexts).toEqual({});
  });
});

describe("loading a stored profile", () => {
  it("takes a single profession stored with an empty primary, and sends it back as it came", () => {
    const stored = {
      profession_types: ["psychologue"],
      primary_profession_type: "",
      facet_selections: [
        { type: "courant", slug: "tcc", custom_text: "" },
        { type: "courant", slug: "autre", custom_text: "Logothérapie" },
      ],
    };
    const model = new ProfileModel(PROFESSIONS);
    model.hydrate(stored);
    expect(model.isDirty).toBe(false);
    expect(model.isComplete).toBe(true);
    expect(model.resolvedPrimaryProfession()).toBe("psychologue");
    expect(model.buildPayload()).toEqual(stored);
  });

  it.each([
    ["no profession", { profession_types: [], primary_profession_type: "" }],
    ["two professions and no primary", { profession_types: ["psychologue", "therapeute"], primary_profession_type: "" }],
    ["a primary not among the professions", { profession_types: ["psychologue"], primary_profession_type: "therapeute" }],
  ])("refuses %s", (_, profile) => {
    const model = new ProfileModel(PROFESSIONS);
    expect(() => model.hydrate({ ...profile, facet_selections: [] })).toThrow("Practice profile response violates the primary profession invariant.");
  });

  it("counts stored choices no screen offers, is changed by them, and does not send them back", () => {
    const model = new ProfileModel(PROFESSIONS);
    model.hydrate({
      profession_types: ["psychologue", "therapeute"],
      primary_profession_type: "therapeute",
      facet_selections: [
        { type: "courant", slug: "hypnose", custom_text: "" },
        { type: "courant", slug: "gone", custom_text: "" },
        { type: "axe", slug: "tdah", custom_text: "" },
      ],
    });
    expect(model.unavailableSelectionCount).toBe(2);
    expect(model.isDirty).toBe(true);
    expect(model.buildPayload().facet_selections).toEqual([{ type: "courant", slug: "hypnose", custom_text: "" }]);
  });
});

describe("labels", () => {
  it("uses the built-in labels, else the referential's, and fails on inconsistent data", () => {
    expect(professionLabel(PROFESSIONS, "psychologue")).toBe("Psychologist");
    expect(() => professionLabel(PROFESSIONS, "coach")).toThrow("Profession is missing from the API referential: coach");
    expect(itemLabel("courant", item("tcc", 1))).toBe("CBT");
    expect(itemLabel("axe", item("autre_neuro", 1))).toBe("Other (specify)");
    expect(itemLabel("courant", item("logotherapie", 1, { label: "Logothérapie" }))).toBe("Logothérapie");
    expect(itemSummaryLabel("courant", item("autre", 1, { is_other: true }), "  Logothérapie ")).toBe("Other (specify) — Logothérapie");
    const [approach, specialties, axis] = deriveFacetScreens(PROFESSIONS, ["therapeute", "psychiatre", "neuropsychologue"]);
    expect([screenLabel(approach), screenTitle(approach), screenNotes(approach, ["therapeute"])]).toEqual([
      "Approach",
      "What is your therapeutic approach?",
      ["Psychopractitioner approaches — distinct from those of psychologists."],
    ]);
    expect(screenNotes(specialties, ["psychiatre"])).toHaveLength(2);
    expect([screenLabel(axis), screenTitle(axis), screenSummaryLabel(axis, PROFESSIONS)]).toEqual([
      "Domains",
      "Your intervention domains",
      "Domains · Neuropsychologist",
    ]);
    expect(() => screenLabel({ ...axis, key: "axe:" })).toThrow("Axe screen is missing its profession type: axe:");
    expect(() => screenLabel({ ...axis, key: "axe:psychologue" })).toThrow("Missing axe presentation for profession: psychologue");
  });
});

/** A client answering each path from a table (a function receives the body). */
function tableClient(table: Record<string, (body?: unknown) => { data?: unknown; error?: unknown; status?: number }>) {
  const calls: Array<{ method: string; path: string; body?: unknown }> = [];
  const answer = async (method: string, path: string, body?: unknown) => {
    calls.push({ method, path, body });
    const reply = table[`${method} ${path}`]?.(body) ?? { error: { code: "not_found" }, status: 404 };
    return { ...reply, response: new Response(null, { status: reply.status ?? (reply.error ? 400 : 200) }) };
  };
  return {
    calls,
    client: {
      GET: (path: string) => answer("GET", path),
      POST: (path: string, options: { body: unknown }) => answer("POST", path, options.body),
      PUT: (path: string, options: { body: unknown }) => answer("PUT", path, options.body),
    },
  };
}

const REFERENTIAL = {
  countries: [
    { code: "FR", name: "France", subdivision_requirement: "none", subdivisions: [] },
    { code: "CA", name: "Canada", subdivision_requirement: "required", subdivisions: [{ code: "QC", name: "Québec" }] },
  ],
};
const PREVIEW = {
  acceptance_token: "tok",
  requires_action: false,
  is_up_to_date: false,
  acceptance_deadline_at: null,
  blocks: [
    {
      block_id: "common",
      kind: "common",
      jurisdictions: [],
      available_legal_locales: ["en", "fr"],
      selected_legal_locale: "en",
      previous_legal_locale: null,
      documents: [{ code: "terms", version: "1", name: "Terms", url: "https://x", change: { kind: "first_acceptance", previous_version: null } }],
      informational_documents: [],
    },
  ],
};

describe("profile set-up wizard", () => {
  async function wizard(submit: (body?: unknown) => { data?: unknown; error?: unknown; status?: number }) {
    const { client, calls } = tableClient({
      "GET /api/accounts/professions/": () => ({ data: PROFESSIONS }),
      "GET /api/legal/jurisdictions/": () => ({ data: REFERENTIAL }),
      "POST /api/legal/requirements/preview/": () => ({ data: PREVIEW }),
      "POST /api/accounts/profile-setup/": submit,
    });
    const setup = new ProfileSetup(client as unknown as ProfileSetupClient);
    await setup.load();
    return { setup, calls };
  }
  const done = vi.fn(async () => {});

  it("recomputes its steps with the professions and keeps the current step within them", async () => {
    const { setup } = await wizard(() => ({ data: {} }));
    const kinds = () => setup.steps.map((s) => (s.kind === "facet" ? s.screen.key : s.kind));
    expect(kinds()).toEqual(["identity", "places", "professions", "legal"]);
    setup.toggleProfession("psychologue");
    expect(kinds()).toEqual(["identity", "places", "professions", "courant", "specialite", "legal"]);
    setup.toggleProfession("neuropsychologue");
    expect(kinds()).toEqual(["identity", "places", "professions", "primary", "courant", "specialite", "axe:neuropsychologue", "legal"]);
    setup.stepIndex = 7;
    setup.toggleProfession("neuropsychologue");
    expect(setup.stepIndex).toBe(5);
    expect(setup.step.kind).toBe("legal");
  });

  async function filledIn(setup: ProfileSetup) {
    setup.firstName = " Ana ";
    setup.lastName = " Silva ";
    setup.places.setCountry(1, "CA");
    expect(setup.places.isComplete).toBe(false);
    setup.places.toggleSubdivision(1, "QC");
    setup.toggleProfession("psychologue");
    setup.model!.toggleItem("courant", "tcc");
    for (let i = 0; i < 5; i++) await setup.forward(done);
    expect(setup.step.kind).toBe("legal");
    expect(setup.canLeave).toBe(false);
    setup.preview.accepted = true;
  }

  it("sends the whole set-up, with an empty primary for one profession, and a conflict counts as done", async () => {
    const { setup, calls } = await wizard(() => ({ error: { code: "conflict", message: "Already set up." }, status: 409 }));
    await filledIn(setup);
    expect(calls.find((c) => c.path === "/api/legal/requirements/preview/")?.body).toEqual({
      practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["QC"] }],
      profession_codes: ["psychologue"],
      requested_legal_locales: [],
    });
    await setup.forward(done);
    expect(calls.at(-1)?.body).toEqual({
      profession_types: ["psychologue"],
      primary_profession_type: "",
      facet_selections: [{ type: "courant", slug: "tcc", custom_text: "" }],
      first_name: "Ana",
      last_name: "Silva",
      practice_language: "fr",
      practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["QC"] }],
      accepted_legal_terms: true,
      legal_acceptance_token: "tok",
      legal_locale_selections: [{ block_id: "common", locale: "en" }],
    });
    expect(done).toHaveBeenCalledOnce();
  });

  it("a refusal naming the last name goes back to the identity step with the service's message", async () => {
    const { setup } = await wizard(() => ({
      error: { code: "validation_error", message: "Invalid input.", errors: [{ field: "facet_selections", message: "x" }, { field: "last_name", message: "Too long." }] },
      status: 400,
    }));
    await filledIn(setup);
    await setup.forward(done);
    expect(setup.step.kind).toBe("identity");
    expect(setup.errorsOf("last_name")).toEqual(["Too long."]);
    expect(setup.message).toBeNull();
  });

  it("a submission without a preview is a programming error", async () => {
    const { setup } = await wizard(() => ({ data: {} }));
    expect(() => setup.submissionBody()).toThrow("Legal requirements must be previewed before submission.");
  });
});

describe("practice profile editor", () => {
  it("a save refused on the facet choices returns to the first facet step", async () => {
    const { client, calls } = tableClient({
      "GET /api/accounts/professions/": () => ({ data: PROFESSIONS }),
      "GET /api/accounts/practice-profile/": () => ({
        data: { profession_types: ["psychologue"], primary_profession_type: "", facet_selections: [{ type: "courant", slug: "tcc", custom_text: "" }] },
      }),
      "GET /api/accounts/practice-context/": () => ({ data: { practice_language: "fr", practice_jurisdictions: [{ country_code: "FR", subdivision_codes: [] }] } }),
      "GET /api/legal/jurisdictions/": () => ({ data: REFERENTIAL }),
      "POST /api/legal/requirements/preview/": () => ({ data: { ...PREVIEW, blocks: [{ ...PREVIEW.blocks[0], documents: [] }] } }),
      "PUT /api/accounts/practice-profile/": () => ({
        error: { code: "validation_error", errors: [{ field: "facet_selections", message: "Not offered." }] },
        status: 400,
      }),
    });
    const editor = new ProfileEditor(client as unknown as ProfileEditorClient);
    await editor.load();
    expect(editor.model?.isDirty).toBe(false);
    editor.stepIndex = editor.steps.length - 1;
    expect(editor.step?.kind).toBe("review");
    expect(editor.forwardLabel).toBe("Save");
    const saved = vi.fn(async () => {});
    // No document to accept: the review step saves at once.
    await editor.forward(saved);
    expect(calls.find((c) => c.method === "PUT")?.body).toMatchObject({ primary_profession_type: "", legal_acceptance_token: "tok", accepted_legal_terms: true });
    expect(saved).not.toHaveBeenCalled();
    expect(editor.step?.kind).toBe("facet");
    expect(editor.stepIndex).toBe(1);
    expect(editor.errorsOf("facet_selections")).toEqual(["Not offered."]);
  });
});
