import { cleanup, render, screen } from "@testing-library/svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InstallLocationStatus } from "$lib/native/shell";
import { installFakes } from "./fake-shell";

vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));

const { default: InstallLocationGuard } = await import("$lib/components/InstallLocationGuard.svelte");
const { overwriteGetLocale } = await import("$lib/paraglide/runtime");

let locale: "en" | "fr" = "en";
overwriteGetLocale(() => locale);

function status(platform: string): InstallLocationStatus {
  return {
    isSupported: false,
    isDebugBuild: false,
    platform,
    currentExe: "/home/ana/Downloads/sarvo-desktop",
    appPath: "/home/ana/Downloads",
    reasonCodes: ["windows_downloads"],
  };
}

function steps(): string[] {
  return [...document.querySelectorAll("[data-testid=install-location-guard] li")].map((li) => li.textContent ?? "");
}

beforeEach(() => {
  locale = "en";
  installFakes({ desktop: true });
});

afterEach(() => cleanup());

describe("install-location guard", () => {
  const texts = [
    {
      platform: "linux",
      locale: "en",
      text: "To keep updates and system permissions reliable, Sarvo must be installed with the Sarvo package.",
      steps: [
        "Quit Sarvo.",
        "Install the Sarvo package: it installs Sarvo for your user, in your own folders.",
        "Start Sarvo from the applications menu, not from Downloads, the Desktop or a temporary folder.",
      ],
    },
    {
      platform: "linux",
      locale: "fr",
      text: "Pour que les mises à jour et les permissions système restent fiables, Sarvo doit être installé avec le paquet Sarvo.",
      steps: [
        "Quittez Sarvo.",
        "Installez le paquet Sarvo : il installe Sarvo pour votre utilisateur, dans vos propres dossiers.",
        "Lancez Sarvo depuis le menu des applications, pas depuis Téléchargements, le Bureau ou un dossier temporaire.",
      ],
    },
    {
      platform: "windows",
      locale: "en",
      text: "To keep updates and Windows protections reliable, Sarvo must be installed with the official installer.",
      steps: ["Quit Sarvo.", "Run the official Sarvo installer.", "Open Sarvo from the Start menu, not from Downloads or Desktop."],
    },
    {
      platform: "macos",
      locale: "en",
      text: "To keep updates and system permissions reliable, Sarvo must be installed in the Applications folder.",
      steps: [
        "Quit Sarvo.",
        "Open the downloaded DMG file.",
        "Drag Sarvo into the Applications folder.",
        "Eject the Sarvo disk, then open Sarvo from Applications.",
      ],
    },
  ] as const;
  for (const c of texts) {
    it(`speaks of ${c.platform} (${c.locale})`, () => {
      locale = c.locale;
      render(InstallLocationGuard, { status: status(c.platform) });
      expect(document.getElementById("install-guard-text")?.textContent).toBe(c.text);
      expect(steps()).toEqual(c.steps);
    });
  }

  it("holds the keyboard: focus starts on its button and Tab never leaves it", async () => {
    const outside = document.createElement("button");
    outside.textContent = "behind";
    document.body.append(outside);
    render(InstallLocationGuard, { status: status("linux") });
    const quit = screen.getByRole("button", { name: "Quit Sarvo" });
    expect(document.activeElement).toBe(quit);
    for (const shiftKey of [false, true, false]) {
      const tab = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
      quit.dispatchEvent(tab);
      expect(tab.defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(quit);
    }
    // Focus that reaches the page behind comes straight back.
    outside.focus();
    expect(document.activeElement).toBe(quit);
    outside.remove();
  });

  it("while quitting, Tab keeps focus on the guard itself", async () => {
    const env = installFakes({ desktop: true });
    env.commands.set("plugin:process|exit", () => new Promise(() => undefined));
    render(InstallLocationGuard, { status: status("linux") });
    const quit = screen.getByRole("button", { name: "Quit Sarvo" });
    quit.click();
    await screen.findByRole("button", { name: "Quitting…" });
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    document.body.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(screen.getByTestId("install-location-guard"));
  });
});
