// Refusals of the patient form and of the practice context editor that name no field the user
// sees still say something, and a stored context is unchanged until the user changes it.
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { tick } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { emptyPatientForm } from "$lib/patients/patient-body";
import PatientForm from "$lib/patients/PatientForm.svelte";
import { PracticeContextEditor, type PracticeContextServices } from "$lib/practice-context/editor.svelte";
import { LegalPreview, type LegalPreviewClient } from "$lib/legal/preview.svelte";
import type { LegalReview } from "$lib/legal/types";

afterEach(() => cleanup());

const FAILURE = "Unable to update. Please try again.";
const refusal = (...errors: Array<[string, string]>) => ({
  error: { code: "validation_error", message: "Invalid input.", errors: errors.map(([field, message]) => ({ field, message })) },
});

describe("patient form refusals", () => {
  async function submitted(reply: { data?: unknown; error?: unknown }) {
    const view = render(PatientForm, {
      initial: { ...emptyPatientForm(), firstName: "Léa", lastName: "Roux" },
      submitLabel: "Save",
      busyLabel: "Saving…",
      cancelLabel: "Cancel",
      failureMessage: FAILURE,
      submit: async () => reply,
      ondone: vi.fn(),
      oncancel: vi.fn(),
    });
    await fireEvent.submit(view.container.querySelector("form")!);
    await tick();
    await tick();
    return view;
  }

  it.each([
    ["a field the form does not have", refusal(["non_field_errors", "A patient with this name already exists."])],
    ["no field at all", refusal()],
  ])("a validation error on %s shows the general failure text", async (_, reply) => {
    await submitted(reply);
    expect(screen.getByRole("alert").textContent).toBe(FAILURE);
  });

  it("a message on a folded optional field unfolds the details to show it under its field", async () => {
    const view = await submitted(refusal(["email", "Enter a valid e-mail address."]));
    const email = view.container.querySelector<HTMLInputElement>('input[name="email"]');
    expect(email).not.toBeNull();
    expect(email!.closest("label")!.textContent).toContain("Enter a valid e-mail address.");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a message on a name stays under the name, with no general text", async () => {
    const view = await submitted(refusal(["last_name", "Too long."]));
    expect(view.container.querySelector('input[name="last_name"]')!.closest("label")!.textContent).toContain("Too long.");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

const preview: LegalReview = {
  acceptance_token: "tok",
  requires_action: true,
  is_up_to_date: false,
  acceptance_deadline_at: null,
  blocks: [
    {
      block_id: "common",
      kind: "common",
      jurisdictions: [],
      available_legal_locales: ["en"],
      selected_legal_locale: "en",
      previous_legal_locale: null,
      documents: [{ code: "terms", version: "2", name: "Terms", url: "https://sarvo.example/terms", change: null }],
      informational_documents: [],
    },
  ],
};
const referential = { countries: [{ code: "FR", name: "France", subdivision_requirement: "none", subdivisions: [] }] };

function editorWith(stored: unknown, put: PracticeContextServices["put"]) {
  const services: PracticeContextServices = {
    async get(path) {
      if (path === "/api/accounts/practice-context/") return stored;
      if (path === "/api/accounts/practice-profile/") return { profession_types: ["psychologist"] };
      return referential;
    },
    put,
    reloadAll: vi.fn(async () => {}),
    saved: vi.fn(async () => {}),
  };
  const client: LegalPreviewClient = { POST: async () => ({ data: preview }) };
  return { editor: new PracticeContextEditor(services, new LegalPreview(client)), services };
}

describe("practice context editor", () => {
  it("a stored context with no places is unchanged until the user changes it", async () => {
    const { editor } = editorWith({ practice_language: "fr", practice_jurisdictions: [] }, vi.fn());
    await editor.load();
    expect(editor.loadState).toBe("ready");
    expect(editor.model.practiceJurisdictions).toHaveLength(1);
    expect(editor.model.isDirty).toBe(false);
    editor.setCountry(editor.model.practiceJurisdictions[0].id, "FR");
    expect(editor.model.isDirty).toBe(true);
  });

  it.each([
    ["the acceptance", refusal(["accepted_legal_terms", "You must accept the terms."])],
    ["a field the form does not show", refusal(["practice_region", "Unknown region."])],
    ["no field at all", refusal()],
  ])("a validation error on %s goes back to the form with the general failure text", async (_, reply) => {
    const put = vi.fn(async () => reply);
    const { editor } = editorWith({ practice_language: "fr", practice_jurisdictions: [] }, put);
    await editor.load();
    editor.setCountry(editor.model.practiceJurisdictions[0].id, "FR");
    await editor.submit();
    expect(editor.step).toBe("legal");
    editor.preview.accepted = true;
    await editor.save();
    expect(put).toHaveBeenCalledTimes(1);
    expect(editor.step).toBe("form");
    expect(editor.saveError).toBe("Unable to save your practice context. Please try again.");
  });

  it("a message on a place goes back to the form with the message under the places", async () => {
    const put = vi.fn(async () => refusal(["practice_jurisdictions", "Choose at least one territory."]));
    const { editor } = editorWith({ practice_language: "fr", practice_jurisdictions: [] }, put);
    await editor.load();
    editor.setCountry(editor.model.practiceJurisdictions[0].id, "FR");
    await editor.submit();
    editor.preview.accepted = true;
    await editor.save();
    expect(editor.step).toBe("form");
    expect(editor.fieldErrors.practice_jurisdictions).toEqual(["Choose at least one territory."]);
    expect(editor.saveError).toBeNull();
  });
});
