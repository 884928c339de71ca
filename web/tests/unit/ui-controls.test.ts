// The shared interface controls: how a dialog and a question close and whom they tell, which
// answer a question starts on, and the date field keeping exactly the date that was typed.
import { cleanup, fireEvent, render } from "@testing-library/svelte";
import { createRawSnippet, flushSync, tick } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AlertDialog } from "$lib/components/ui/alert-dialog";
import { DateField, partOrder, readDate, type DatePart } from "$lib/components/ui/date-field";
import { Dialog } from "$lib/components/ui/dialog";
import { emptyPatientForm } from "$lib/patients/patient-body";
import PatientCreateDialog from "$lib/patients/PatientCreateDialog.svelte";
import PatientForm from "$lib/patients/PatientForm.svelte";

const body = createRawSnippet(() => ({ render: () => "<p>Body</p>" }));

afterEach(cleanup);

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
  }
}

function escape(target: Element = document.activeElement ?? document.body): void {
  target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
}

describe("Dialog", () => {
  async function opened() {
    const onclose = vi.fn();
    const view = render(Dialog, { open: true, title: "Title", closeLabel: "Close", onclose, children: body });
    await settle();
    const dialog = () => document.querySelector('[role="dialog"]');
    expect(dialog()).not.toBeNull();
    return { view, dialog, onclose };
  }

  it.each([
    ["its close button", () => fireEvent.click(document.querySelector<HTMLButtonElement>('[role="dialog"] button[aria-label="Close"]')!)],
    ["Escape", () => escape()],
  ])("reports a close by %s once, through onclose", async (_way, close) => {
    const { dialog, onclose } = await opened();
    await close();
    await settle();
    expect(dialog()).toBeNull();
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it("does not report a close its owner asked for", async () => {
    const { view, dialog, onclose } = await opened();
    await view.rerender({ open: false });
    await settle();
    expect(dialog()).toBeNull();
    expect(onclose).not.toHaveBeenCalled();
  });

  it("draws its title in no header element, so it adds no banner", async () => {
    const { dialog } = await opened();
    expect(dialog()!.querySelector("header, footer")).toBeNull();
    const title = document.getElementById(dialog()!.getAttribute("aria-labelledby")!);
    expect(title?.textContent).toBe("Title");
  });
});

describe("the patient creation dialog", () => {
  it("opens whole, with its form, its first control focused, also when the form was still to be loaded", async () => {
    // No dialog of this file opened the form before: this one loads it as it opens.
    const shownWithout: string[] = [];
    const watch = new MutationObserver(() => {
      const dialog = document.querySelector('[role="dialog"]');
      if (dialog && !dialog.querySelector("input[name=first_name]")) shownWithout.push(dialog.innerHTML);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    render(PatientCreateDialog, { open: true, oncreated: vi.fn() });
    try {
      await vi.waitFor(() => expect(document.querySelector('[role="dialog"] input[name=first_name]')).not.toBeNull(), { timeout: 20_000 });
      await settle();
    } finally {
      watch.disconnect();
    }
    expect(shownWithout).toEqual([]);
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(document.activeElement).toBe(dialog.querySelector("button"));
  });

  it("opened from a closed start and closed with Escape, gives the focus back to what opened it", async () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    try {
      const oncreated = vi.fn();
      const view = render(PatientCreateDialog, { open: false, oncreated });
      await settle();
      expect(document.querySelector('[role="dialog"]')).toBeNull();
      await view.rerender({ open: true, oncreated });
      await vi.waitFor(() => expect(document.querySelector('[role="dialog"] input[name=first_name]')).not.toBeNull(), { timeout: 20_000 });
      await settle();
      expect(document.querySelector('[role="dialog"]')!.contains(document.activeElement)).toBe(true);
      escape();
      await settle();
      expect(document.querySelector('[role="dialog"]')).toBeNull();
      expect(document.activeElement).toBe(opener);
      expect(oncreated).not.toHaveBeenCalled();
    } finally {
      opener.remove();
    }
  });
});

describe("AlertDialog", () => {
  const texts = {
    title: "Cancel this capture?",
    description: "All captured audio will be permanently lost. This action cannot be undone.",
    confirmLabel: "Cancel anyway",
    cancelLabel: "Keep capturing",
    busyLabel: "Cancelling…",
    destructive: true,
  };

  async function asked(busy = false) {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    const opener = document.createElement("button");
    opener.textContent = "Cancel";
    document.body.append(opener);
    opener.focus();
    const view = render(AlertDialog, { ...texts, open: true, busy, onConfirm, onCancel });
    await settle();
    const question = () => document.querySelector('[role="alertdialog"]');
    return { view, question, onConfirm, onCancel, opener };
  }

  it("is a modal question that starts on the answer that keeps things as they are", async () => {
    const { question } = await asked();
    expect(question()).not.toBeNull();
    expect(question()!.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement?.textContent?.trim()).toBe("Keep capturing");
  });

  it("Escape answers with the cancel answer and focus goes back to what asked", async () => {
    const { question, onCancel, onConfirm, opener } = await asked();
    escape();
    await settle();
    expect(question()).toBeNull();
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it("while the confirmed action runs, Escape changes nothing", async () => {
    const { question, onCancel } = await asked(true);
    escape();
    await settle();
    expect(question()).not.toBeNull();
    expect(onCancel).not.toHaveBeenCalled();
  });

  it("the confirm answer calls onConfirm and leaves closing to the owner", async () => {
    const { question, onConfirm, onCancel } = await asked();
    const confirm = [...question()!.querySelectorAll("button")].find((b) => b.textContent?.includes("Cancel anyway"))!;
    await fireEvent.click(confirm);
    await settle();
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).not.toHaveBeenCalled();
    expect(question()).not.toBeNull();
  });
});

describe("date parts", () => {
  it.each([
    [{ day: "", month: "", year: "" }, { kind: "empty" }],
    [{ day: "29", month: "02", year: "" }, { kind: "incomplete" }],
    [{ day: "29", month: "02", year: "202" }, { kind: "incomplete" }],
    [{ day: "29", month: "02", year: "2024" }, { kind: "date", iso: "2024-02-29" }],
    [{ day: "29", month: "02", year: "2000" }, { kind: "date", iso: "2000-02-29" }],
    [{ day: "29", month: "02", year: "2023" }, { kind: "invalid" }],
    [{ day: "29", month: "02", year: "1900" }, { kind: "invalid" }],
    [{ day: "31", month: "04", year: "1990" }, { kind: "invalid" }],
    [{ day: "00", month: "01", year: "1990" }, { kind: "invalid" }],
    [{ day: "12", month: "13", year: "1990" }, { kind: "invalid" }],
    [{ day: "5", month: "7", year: "1990" }, { kind: "date", iso: "1990-07-05" }],
    [{ day: "31", month: "12", year: "0000" }, { kind: "invalid" }],
  ])("%o reads as %o", (parts, reading) => {
    expect(readDate(parts)).toEqual(reading);
  });

  it("follows the language's order", () => {
    expect(partOrder("fr")).toEqual(["day", "month", "year"]);
    expect(partOrder("en")).toEqual(["month", "day", "year"]);
  });
});

describe("DateField", () => {
  const labels = { day: "Day", month: "Month", year: "Year" };
  const placeholders = { day: "DD", month: "MM", year: "YYYY" };

  function field(locale: string, value = "") {
    const changes: string[] = [];
    const view = render(DateField, {
      locale,
      labels,
      placeholders,
      value,
      name: "date_of_birth",
    });
    const input = (part: DatePart) => view.container.querySelector<HTMLInputElement>(`input[data-part="${part}"]`)!;
    const hidden = () => view.container.querySelector<HTMLInputElement>('input[name="date_of_birth"]')!.value;
    return { view, input, hidden, changes };
  }

  async function typeInto(input: HTMLInputElement, text: string): Promise<void> {
    input.focus();
    for (const ch of text) {
      input.value += ch;
      await fireEvent.input(input);
    }
    await tick();
  }

  async function typeWhereFocused(text: string): Promise<void> {
    for (const ch of text) {
      const input = document.activeElement as HTMLInputElement;
      input.value += ch;
      await fireEvent.input(input);
    }
    await tick();
  }

  const orders: DatePart[][] = [
    ["day", "month", "year"],
    ["day", "year", "month"],
    ["month", "day", "year"],
    ["month", "year", "day"],
    ["year", "day", "month"],
    ["year", "month", "day"],
  ];
  const typed: Record<DatePart, string> = { day: "29", month: "02", year: "2024" };

  it.each(orders.flatMap((order) => [["fr", order] as const, ["en", order] as const]))(
    "in %s, 29 February 2024 typed as %j is stored as typed",
    async (locale, order) => {
      const { input, hidden } = field(locale);
      for (const part of order) await typeInto(input(part), typed[part]);
      expect(hidden()).toBe("2024-02-29");
      expect(input("day").value).toBe("29");
    },
  );

  it.each(orders.map((order) => [order]))("29 February of a common year typed as %j stores nothing and is not moved to the 28th", async (order) => {
    const { input, hidden } = field("fr");
    for (const part of order) await typeInto(input(part), { ...typed, year: "2023" }[part]);
    expect(hidden()).toBe("");
    expect(input("day").value).toBe("29");
  });

  it.each([
    ["fr", "29022024"],
    ["en", "02292024"],
  ])("in %s, typing %s in one go moves from part to part", async (locale, digits) => {
    const { input, hidden } = field(locale);
    input(partOrder(locale)[0]).focus();
    await typeWhereFocused(digits);
    expect(hidden()).toBe("2024-02-29");
  });

  it("a stored date is shown in its parts and a single digit of 4–9 fills the day", async () => {
    const { input, hidden } = field("fr", "1987-11-03");
    expect([input("day").value, input("month").value, input("year").value]).toEqual(["03", "11", "1987"]);
    input("day").value = "";
    await typeInto(input("day"), "7");
    expect(input("day").value).toBe("07");
    expect(document.activeElement).toBe(input("month"));
    expect(hidden()).toBe("1987-11-07");
  });
});

describe("the patient form's date of birth", () => {
  async function form() {
    const submit = vi.fn(async (_body: unknown) => ({ data: { uuid: "p1" } }));
    const view = render(PatientForm, {
      initial: { ...emptyPatientForm(), firstName: "Léa", lastName: "Roux" },
      detailsShown: true,
      submitLabel: "Save",
      busyLabel: "Saving…",
      cancelLabel: "Cancel",
      failureMessage: "Failed",
      submit,
      ondone: vi.fn(),
      oncancel: vi.fn(),
    });
    await tick();
    const part = (name: DatePart) => view.container.querySelector<HTMLInputElement>(`input[data-part="${name}"]`)!;
    const type = async (name: DatePart, text: string) => {
      const input = part(name);
      input.value = text;
      await fireEvent.input(input);
    };
    const send = async () => {
      await fireEvent.submit(view.container.querySelector("form")!);
      await tick();
      await tick();
    };
    return { view, submit, type, send };
  }

  it("a date that does not exist is said so and nothing is sent", async () => {
    const { view, submit, type, send } = await form();
    await type("day", "29");
    await type("month", "02");
    await type("year", "2023");
    await send();
    expect(submit).not.toHaveBeenCalled();
    expect(view.container.textContent).toContain("This date does not exist.");
  });

  it("an incomplete date is said so and nothing is sent", async () => {
    const { view, submit, type, send } = await form();
    await type("day", "29");
    await type("month", "02");
    await send();
    expect(submit).not.toHaveBeenCalled();
    expect(view.container.textContent).toContain("Enter the day, the month and the year (4 digits).");
  });

  it("29 February of a leap year typed year first is sent as typed", async () => {
    const { submit, type, send } = await form();
    await type("year", "2024");
    await type("month", "02");
    await type("day", "29");
    await send();
    expect(submit).toHaveBeenCalledTimes(1);
    expect(submit.mock.calls[0][0]).toMatchObject({ date_of_birth: "2024-02-29" });
  });
});
