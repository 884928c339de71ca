// The session engine of the desktop shell: the native recorder captures, cuts and stores the
// audio; the page starts and stops it and polls its level.

import { invoke } from "$lib/native/bridge";
import { errorNameOf } from "$lib/microphone/adapters";
import { makeRecordingId } from "./ids";
import type { SessionEngine, SessionEngineHooks, SessionEngineStatus } from "./types";

export const LEVEL_POLL_MS = 100;

export interface V3RecorderStatus {
  active: boolean;
  level: number;
  capture_lost: boolean;
  server_invalidated: boolean;
  storage_failing: boolean;
}

export class NativeSessionEngine implements SessionEngine {
  status = $state<SessionEngineStatus>("idle");
  level = $state(0);
  errorName = $state<string | null>(null);
  storageFailing = $state(false);
  recordingId = $state<string | null>(null);
  readonly signalLost = false;
  readonly #hooks: SessionEngineHooks;
  #poll: ReturnType<typeof setInterval> | null = null;
  #ending: Promise<void> | null = null;

  constructor(hooks: SessionEngineHooks) {
    this.#hooks = hooks;
  }

  async start(deviceId: string | null): Promise<boolean> {
    const recordingId = makeRecordingId();
    this.recordingId = recordingId;
    this.status = "starting";
    this.errorName = null;
    this.storageFailing = false;
    try {
      const reply = await invoke<V3RecorderStatus>("audio_v3_recorder_start", {
        options: { device_id: deviceId, recording_id: recordingId },
      });
      if (!reply?.active) {
        this.status = "error";
        return false;
      }
      this.level = reply.level ?? 0;
      this.status = "active";
      this.#startPolling();
      return true;
    } catch (error) {
      this.errorName = errorNameOf(error);
      await this.stop();
      this.status = "error";
      return false;
    }
  }

  stop(): Promise<void> {
    return this.#end("audio_v3_recorder_stop", "[audio-v3] séance enregistrée (segments) dans : ");
  }

  cancel(): Promise<void> {
    return this.#end("audio_v3_recorder_cancel", "[audio-v3] séance annulée (dossier marqué cancelled) : ");
  }

  // A second stop or cancel while one runs returns the running one.
  #end(command: string, logPrefix: string): Promise<void> {
    if (this.#ending) return this.#ending;
    const run = (async () => {
      this.#stopPolling();
      this.level = 0;
      try {
        const folder = await invoke<string>(command);
        console.info(logPrefix + folder);
      } catch (error) {
        console.error(`[audio-v3] ${command} failed:`, error);
      }
      if (this.status !== "error") this.status = "idle";
    })();
    this.#ending = run.finally(() => {
      this.#ending = null;
    });
    return this.#ending;
  }

  #startPolling(): void {
    this.#stopPolling();
    this.#poll = setInterval(() => void this.#pollLevel(), LEVEL_POLL_MS);
  }

  #stopPolling(): void {
    if (this.#poll !== null) clearInterval(this.#poll);
    this.#poll = null;
  }

  async #pollLevel(): Promise<void> {
    let reply: V3RecorderStatus;
    try {
      reply = await invoke<V3RecorderStatus>("audio_v3_recorder_level");
    } catch (error) {
      this.errorName = errorNameOf(error);
      return;
    }
    if (!reply.active || reply.capture_lost || reply.server_invalidated) {
      if (this.status !== "active") return;
      this.status = "idle";
      this.level = 0;
      this.storageFailing = false;
      this.#stopPolling();
      this.#hooks.onLoss(reply.server_invalidated ? "RecordingInvalidated" : "CaptureLost");
      return;
    }
    if (this.status !== "active") return;
    this.level = reply.level;
    this.storageFailing = reply.storage_failing === true;
  }
}
