import { cleanup, fireEvent, render } from "@testing-library/svelte";
import { createRawSnippet, flushSync } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

const { default: Modal } = await import("$lib/layout/Modal.svelte");

const body = createRawSnippet(() => ({ render: () => "<p>Body</p>" }));

afterEach(cleanup);

function openModal() {
  const onclose = vi.fn();
  const view = render(Modal, { open: true, title: "Title", closeLabel: "Close", onclose, children: body });
  flushSync();
  const dialog = view.container.querySelector("dialog") as HTMLDialogElement;
  return { view, dialog, onclose };
}

async function settle(): Promise<void> {
  // The platform's close event comes in a task of its own.
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

describe("Modal", () => {
  it.each([
    [
      "its close button",
      async (dialog: HTMLDialogElement) => {
        await fireEvent.click(dialog.querySelector<HTMLButtonElement>('button[aria-label="Close"]')!);
      },
    ],
    [
      "Escape",
      async (dialog: HTMLDialogElement) => {
        // What the platform does on Escape: a cancel event, then the dialog closes.
        if (dialog.dispatchEvent(new Event("cancel", { cancelable: true }))) dialog.close();
      },
    ],
  ])("reports a close by %s once, through onclose", async (_way, close) => {
    const { dialog, onclose } = openModal();
    expect(dialog.open).toBe(true);
    await close(dialog);
    await settle();
    expect(dialog.open).toBe(false);
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it("does not report a close its owner asked for", async () => {
    const { view, dialog, onclose } = openModal();
    await view.rerender({ open: false });
    await settle();
    expect(dialog.open).toBe(false);
    expect(onclose).not.toHaveBeenCalled();
  });
});
