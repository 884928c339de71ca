// The practice settings' rules: when a practice context may be saved, the pickers' search, the
// formatting instructions' limit in code points, their stored form and their saving rhythm.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("svelte-sonner", () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

const { PracticeContextModel, searchEntries, foldForSearch, describeJurisdiction } = await import("$lib/practice-context/model.svelte");
const { FormattingInstructionsField, instructionsLength, storedInstructions, MAX_INSTRUCTIONS_LENGTH, INSTRUCTIONS_SAVE_DELAY_MS } =
  await import("$lib/settings/formatting-instructions.svelte");
const { DictationPreferences } = await import("$lib/dictation/preferences.svelte");
const { currentSection, settingsSections } = await import("$lib/settings/sections");

const referential = {
  countries: [
    { code: "FR", name: "France", subdivision_requirement: "none", subdivisions: [] },
    { code: "CA", name: "Canada", subdivision_requirement: "required", subdivisions: [{ code: "QC", name: "Québec" }, { code: "ON", name: "Ontario" }] },
    { code: "CH", name: "Suisse", subdivision_requirement: "optional", subdivisions: [{ code: "GE", name: "Genève" }] },
    { code: "CI", name: "Côte d’Ivoire", subdivision_requirement: "none", subdivisions: [] },
  ],
};

describe("practice context completeness", () => {
  type Rows = Array<[string, string[]]>;
  const cases: Array<{ name: string; rows: Rows; complete: boolean }> = [
    { name: "one country without territories", rows: [["FR", []]], complete: true },
    { name: "no row at all", rows: [], complete: false },
    { name: "a row without its country", rows: [["FR", []], ["", []]], complete: false },
    { name: "the same country twice", rows: [["FR", []], ["FR", []]], complete: false },
    { name: "a country the referential does not know", rows: [["XX", []]], complete: false },
    { name: "a required territory missing", rows: [["CA", []]], complete: false },
    { name: "a required territory given", rows: [["CA", ["QC"]]], complete: true },
    { name: "territories where none are asked for", rows: [["FR", ["QC"]]], complete: false },
    { name: "optional territories: none", rows: [["CH", []]], complete: true },
    { name: "optional territories: some", rows: [["CH", ["GE"]], ["CA", ["ON", "QC"]]], complete: true },
  ];
  it.each(cases)("$name → $complete", ({ rows, complete }) => {
    const model = new PracticeContextModel(referential);
    model.hydrate({ practice_language: "fr", practice_jurisdictions: rows.map(([country_code, subdivision_codes]) => ({ country_code, subdivision_codes })) });
    expect(model.isComplete).toBe(complete);
    expect(model.isDirty).toBe(false);
  });

  it("starts with one empty row, and a new country clears the row's territories", () => {
    const model = new PracticeContextModel(referential);
    expect(model.practiceJurisdictions).toEqual([{ id: 1, countryCode: "", subdivisionCodes: [] }]);
    expect(model.isComplete).toBe(false);
    model.setCountry(1, "CA");
    expect(model.isComplete).toBe(false);
    model.toggleSubdivision(1, "QC");
    model.toggleSubdivision(1, "ON");
    expect(model.practiceJurisdictions[0].subdivisionCodes).toEqual(["ON", "QC"]);
    expect(model.isComplete).toBe(true);
    model.setCountry(1, "CH");
    expect(model.practiceJurisdictions[0].subdivisionCodes).toEqual([]);
  });

  it("offers a row only the countries no other row holds; new rows wait for every country", () => {
    const model = new PracticeContextModel(referential);
    model.hydrate({ practice_language: "en", practice_jurisdictions: [{ country_code: "FR", subdivision_codes: [] }] });
    model.addRow();
    expect(model.practiceJurisdictions.map((r) => r.id)).toEqual([1, 2]);
    expect(model.canAddRow).toBe(false);
    expect(model.countriesFor(2).map((c) => c.code)).toEqual(["CA", "CH", "CI"]);
    model.setCountry(2, "CH");
    expect(model.countriesFor(1).map((c) => c.code)).toEqual(["FR", "CA", "CI"]);
    expect(model.isDirty).toBe(true);
    model.removeRow(2);
    expect(model.isDirty).toBe(false);
  });

  it("compares the payload with the territories sorted", () => {
    const model = new PracticeContextModel(referential);
    model.hydrate({ practice_language: "fr", practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["QC", "ON"] }] });
    expect(model.payload).toEqual({ practice_language: "fr", practice_jurisdictions: [{ country_code: "CA", subdivision_codes: ["ON", "QC"] }] });
    model.practiceLanguage = "en";
    expect(model.isDirty).toBe(true);
  });
});

describe("picker search", () => {
  it.each([
    ["quebec", ["QC"]],
    ["  QUÉ ", ["QC"]],
    ["on", ["ON"]],
    ["qc", ["QC"]],
    ["", ["QC", "ON"]],
    ["x", []],
  ])("%j finds %j among the territories", (query, codes) => {
    expect(searchEntries(referential.countries[1].subdivisions, query).map((s) => s.code)).toEqual(codes);
  });

  it("folds accents and case of names and codes", () => {
    expect(foldForSearch(" Côte d’Ivoire ")).toBe("cote d’ivoire");
    expect(searchEntries(referential.countries, "cote").map((c) => c.code)).toEqual(["CI"]);
    expect(searchEntries(referential.countries, "ci").map((c) => c.code)).toEqual(["CI"]);
  });

  it("describes places by name, codes standing for unknown ones", () => {
    expect(describeJurisdiction({ country_code: "CA", subdivision_codes: ["ON", "ZZ"] }, referential)).toBe("Canada — Ontario, ZZ");
    expect(describeJurisdiction({ country_code: "XX", subdivision_codes: [] }, referential)).toBe("XX");
  });
});

describe("formatting instructions: length and stored form", () => {
  const astral = "😀"; // one code point, two UTF-16 units
  it.each([
    ["3,000 letters", "a".repeat(3000), 3000, false],
    ["3,001 letters", "a".repeat(3001), 3001, true],
    ["3,000 astral characters (6,000 UTF-16 units)", astral.repeat(3000), 3000, false],
    ["3,001 astral characters", astral.repeat(3001), 3001, true],
    ["3,000 letters with spaces around", `  ${"é".repeat(3000)}\n `, 3000, false],
  ])("%s counts %i", (_, text, count, tooLong) => {
    expect(instructionsLength(text)).toBe(count);
    expect(instructionsLength(text) > MAX_INSTRUCTIONS_LENGTH).toBe(tooLong);
  });

  it.each([
    ["the default itself", "Use paragraphs.", "Use paragraphs.", ""],
    ["the default with spaces around", "  Use paragraphs.\n", "Use paragraphs.", ""],
    ["a custom text, trimmed", "  Be brief. ", "Use paragraphs.", "Be brief."],
    ["an empty field", "   ", "Use paragraphs.", ""],
    ["no known default", "Use paragraphs.", null, "Use paragraphs."],
  ])("%s is stored as %j", (_, text, defaults, stored) => {
    expect(storedInstructions(text, defaults)).toBe(stored);
  });
});

describe("formatting instructions: saving", () => {
  const DEFAULT = "Correct punctuation and split the text into paragraphs.";
  let sent: string[];
  let answer: (body: Record<string, string>) => Record<string, unknown> | null;
  let prefs: InstanceType<typeof DictationPreferences>;

  beforeEach(() => {
    vi.useFakeTimers();
    sent = [];
    let stored = "";
    answer = (body) => {
      stored = body.dictation_formatting_instructions;
      return { dictation_mode: "deferred_formatted", dictation_formatting_instructions: stored, dictation_default_formatting_instructions: DEFAULT };
    };
    prefs = new DictationPreferences(async (body) => {
      sent.push(body.dictation_formatting_instructions);
      return answer(body);
    });
    prefs.hydrate({ dictation_mode: "deferred_formatted", dictation_formatting_instructions: "", dictation_default_formatting_instructions: DEFAULT });
  });
  afterEach(() => vi.useRealTimers());

  it("saves once, 500 ms after the last keystroke", async () => {
    const field = new FormattingInstructionsField(prefs);
    expect(field.text).toBe(DEFAULT);
    field.input("B");
    await vi.advanceTimersByTimeAsync(300);
    field.input("Be");
    field.input("Be brief.");
    await vi.advanceTimersByTimeAsync(INSTRUCTIONS_SAVE_DELAY_MS - 1);
    expect(sent).toEqual([]);
    expect(field.status.status).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual(["Be brief."]);
    expect(prefs.formattingInstructions).toBe("Be brief.");
    expect(field.hasUnsavedChange).toBe(false);
  });

  it("never sends 3,001 characters; deleting one sends them 500 ms later", async () => {
    const field = new FormattingInstructionsField(prefs);
    field.input("x".repeat(3001));
    expect(field.tooLong).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    await field.blur();
    expect(sent).toEqual([]);
    expect(field.status.status).toBe("idle");
    field.input("x".repeat(3000));
    await vi.advanceTimersByTimeAsync(INSTRUCTIONS_SAVE_DELAY_MS);
    expect(sent).toEqual(["x".repeat(3000)]);
  });

  it("typing the default (spaces around it) stores an empty custom text", async () => {
    prefs.hydrate({ dictation_mode: "deferred_formatted", dictation_formatting_instructions: "Be brief.", dictation_default_formatting_instructions: DEFAULT });
    const field = new FormattingInstructionsField(prefs);
    expect(field.text).toBe("Be brief.");
    field.input(`  ${DEFAULT}  `);
    await field.blur();
    expect(sent).toEqual([""]);
    expect(prefs.formattingInstructions).toBe("");
    expect(prefs.effectiveFormattingInstructions).toBe(DEFAULT);
    expect(field.text).toBe(DEFAULT);
  });

  it("leaving the field saves at once; nothing when it equals the stored text", async () => {
    const field = new FormattingInstructionsField(prefs);
    field.input(`${DEFAULT} `);
    await field.blur();
    expect(sent).toEqual([]);
    field.input("Short.");
    await field.blur();
    expect(sent).toEqual(["Short."]);
  });

  it("a failed restore is what Retry repeats", async () => {
    prefs.hydrate({ dictation_mode: "deferred_formatted", dictation_formatting_instructions: "Be brief.", dictation_default_formatting_instructions: DEFAULT });
    const field = new FormattingInstructionsField(prefs);
    answer = () => null;
    await field.restore();
    expect(field.restoreFailed).toBe(true);
    expect(field.status.status).toBe("error");
    expect(field.text).toBe("Be brief.");
    answer = (body) => ({ dictation_formatting_instructions: body.dictation_formatting_instructions, dictation_default_formatting_instructions: DEFAULT });
    await field.retry();
    expect(sent).toEqual(["", ""]);
    expect(field.text).toBe(DEFAULT);
    expect(field.restoreDisabled).toBe(true);
  });

  it("typing during a save keeps the typed text and saves it afterwards", async () => {
    let release: () => void = () => {};
    const slow = new DictationPreferences(
      (body) =>
        new Promise((resolve) => {
          sent.push(body.dictation_formatting_instructions);
          release = () => resolve({ dictation_formatting_instructions: body.dictation_formatting_instructions, dictation_default_formatting_instructions: DEFAULT });
        }),
    );
    slow.hydrate({ dictation_mode: "deferred_formatted", dictation_formatting_instructions: "", dictation_default_formatting_instructions: DEFAULT });
    const field = new FormattingInstructionsField(slow);
    field.input("One");
    await vi.advanceTimersByTimeAsync(INSTRUCTIONS_SAVE_DELAY_MS);
    field.input("One two");
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(field.text).toBe("One two");
    await vi.advanceTimersByTimeAsync(INSTRUCTIONS_SAVE_DELAY_MS);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual(["One", "One two"]);
    expect(field.hasUnsavedChange).toBe(false);
  });
});

describe("settings sections", () => {
  it.each([
    ["/settings", "/settings"],
    ["/settings/dictation", "/settings/dictation"],
    ["/settings/security/", "/settings/security"],
    ["/settings/practice-context", "/settings"],
    ["/settings/practice-profile", "/settings"],
  ])("%s marks %s", (path, href) => {
    expect(currentSection(settingsSections(), path).href).toBe(href);
  });

  it("marks the legal documents while the status asks for an action", () => {
    expect(settingsSections({ legalActionRequired: true }).filter((s) => s.actionRequired).map((s) => s.href)).toEqual(["/settings/legal-documents"]);
  });
});
