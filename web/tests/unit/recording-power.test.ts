// Both recording paths share one native power request: each path's release drops only what it
// acquired, and the request ends when no path holds it.
import { beforeEach, describe, expect, it } from "vitest";
import { installFakes, type FakeEnvironment } from "./fake-shell";
import {
  acquireRecordingPower,
  recordingPowerHolders,
  releaseRecordingPower,
  resetRecordingPowerForTests,
} from "$lib/capture/power";

function status(active: boolean) {
  return {
    active,
    platform: "linux",
    assertion_kind: "system_required",
    reason: "Sarvo critical audio recording",
    acquired_at_epoch_ms: active ? 1 : null,
    last_error: active ? null : "Inhibit failed: denied",
    failure_count: active ? 0 : 1,
  };
}

let env: FakeEnvironment;
let grant: boolean;

beforeEach(() => {
  resetRecordingPowerForTests();
  env = installFakes({ desktop: true });
  grant = true;
  env.commands.set("recording_power_acquire", () => status(grant));
  env.commands.set("recording_power_release", () => status(false));
});

const commands = () => env.calls.map((c) => c.command);

describe("recording power holders", () => {
  it.each([
    {
      name: "a release by a path that never acquired sends nothing",
      steps: [["release", "session"]],
      expected: [],
      holders: [],
    },
    {
      name: "the session path releasing on every status change leaves the older path's request",
      steps: [["acquire", "older"], ["release", "session"], ["release", "session"]],
      expected: ["recording_power_acquire"],
      holders: ["older"],
    },
    {
      name: "the request ends with the last holder",
      steps: [["acquire", "older"], ["acquire", "session"], ["release", "older"], ["release", "session"]],
      expected: ["recording_power_acquire", "recording_power_release"],
      holders: [],
    },
    {
      name: "acquiring twice holds once",
      steps: [["acquire", "session"], ["acquire", "session"], ["release", "session"], ["release", "session"]],
      expected: ["recording_power_acquire", "recording_power_release"],
      holders: [],
    },
  ] as const)("$name", async ({ steps, expected, holders }) => {
    for (const [op, holder] of steps) {
      if (op === "acquire") await acquireRecordingPower(holder);
      else await releaseRecordingPower(holder);
    }
    expect(commands()).toEqual(expected);
    expect(recordingPowerHolders()).toEqual(holders);
  });

  it("a refused acquire holds nothing, and the next acquire asks again", async () => {
    grant = false;
    expect((await acquireRecordingPower("session")).active).toBe(false);
    expect(recordingPowerHolders()).toEqual([]);
    await releaseRecordingPower("session");
    grant = true;
    expect((await acquireRecordingPower("older")).active).toBe(true);
    expect(commands()).toEqual(["recording_power_acquire", "recording_power_acquire"]);
  });

  it("calls made without waiting still run in order", async () => {
    await Promise.all([
      acquireRecordingPower("session"),
      releaseRecordingPower("session"),
      acquireRecordingPower("older"),
      releaseRecordingPower("older"),
    ]);
    expect(commands()).toEqual([
      "recording_power_acquire",
      "recording_power_release",
      "recording_power_acquire",
      "recording_power_release",
    ]);
  });
});
