// The capture engine of the orchestrator: the session engine behind the microphone start
// controller, the audio-health monitor, and the page's capture claim under "recording" for as
// long as a capture runs or is being ended.

import { captureClaim } from "$lib/capture/claim.svelte";
import { MicrophoneStartController, type MicrophoneModel } from "$lib/microphone/model.svelte";
import { AudioHealthMonitor } from "./health.svelte";
import type { SessionEngine } from "./types";

export type CaptureEngineStatus = "starting" | "recording" | "error" | "idle";

export class CaptureEngine {
  readonly mic: MicrophoneModel;
  readonly session: SessionEngine;
  readonly controller: MicrophoneStartController;
  readonly health: AudioHealthMonitor;
  #busy = $state(false);
  #release: (() => void) | null = null;
  #starting: Promise<boolean> | null = null;
  #ending: Promise<void> | null = null;

  constructor(mic: MicrophoneModel, session: SessionEngine) {
    this.mic = mic;
    this.session = session;
    this.controller = new MicrophoneStartController(mic, session);
    this.health = new AudioHealthMonitor(() => this.session.level);
  }

  get status(): CaptureEngineStatus {
    if (this.controller.starting) return "starting";
    const s = this.session.status;
    return s === "active" ? "recording" : s;
  }
  get level(): number {
    return this.session.level;
  }
  get errorName(): string | null {
    if (this.#busy) return "CaptureBusy";
    return this.controller.startRefusalReason ?? this.session.errorName;
  }
  get signalLost(): boolean {
    return this.session.signalLost;
  }
  get storageFailing(): boolean {
    return this.session.storageFailing;
  }
  get audioHealthIssues() {
    return this.health.issues;
  }
  get recordingId(): string | null {
    return this.session.recordingId;
  }

  async start(): Promise<boolean> {
    this.#busy = false;
    if (this.#ending) {
      this.#busy = true;
      return false;
    }
    if (this.#starting || this.status === "starting" || this.status === "recording") return true;
    const release = captureClaim.take("recording");
    if (!release) {
      this.#busy = true;
      return false;
    }
    this.#release = release;
    const starting = this.controller.start();
    this.#starting = starting;
    let started = false;
    try {
      started = await starting;
    } finally {
      if (this.#starting === starting) this.#starting = null;
    }
    if (started) {
      this.health.start();
    } else {
      this.health.stop();
      // A stop that began meanwhile gives the claim back itself.
      if (!this.#ending) this.#giveClaimBack();
    }
    return started;
  }

  stop(): Promise<void> {
    return this.#end(() => this.session.stop());
  }

  cancel(): Promise<void> {
    return this.#end(() => this.session.cancel());
  }

  #end(finish: () => Promise<void>): Promise<void> {
    if (this.#ending) return this.#ending;
    const starting = this.#starting;
    const run = (async () => {
      this.controller.cancel();
      this.health.stop();
      if (starting) await starting.catch(() => false);
      // A start that ended just now may have switched the monitor on again.
      this.health.stop();
      await finish();
      this.#giveClaimBack();
    })();
    this.#ending = run.finally(() => {
      this.#ending = null;
    });
    return this.#ending;
  }

  #giveClaimBack(): void {
    this.#release?.();
    this.#release = null;
  }
}
