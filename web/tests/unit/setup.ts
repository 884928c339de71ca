// Every unit test starts as a fresh page in a plain browser. A desktop test then runs the shell's
// own bridge script (installFakes in fake-shell.ts), whose object stays deletable here.
import { afterEach, beforeEach } from "vitest";

beforeEach(() => {
  delete (window as { __SARVO_SHELL__?: unknown }).__SARVO_SHELL__;
  window.localStorage.clear();
  for (const cookie of document.cookie.split(";")) {
    const name = cookie.split("=")[0].trim();
    if (name) document.cookie = `${name}=; path=/; max-age=0`;
  }
});

afterEach(() => {
  delete (window as { __SARVO_SHELL__?: unknown }).__SARVO_SHELL__;
});
