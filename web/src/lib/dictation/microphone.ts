// The microphone start of a dictation when no saved-microphone model is at hand: in the shell it
// asks for permission and refreshes the device list before capturing the system default.
import { invoke, isDesktopShell } from "$lib/native/bridge";
import type { MicrophoneStart } from "./capture";

export function defaultMicrophoneStart(): MicrophoneStart {
  let cancelled = false;
  return {
    async prepare() {
      if (isDesktopShell()) {
        await invoke("audio_v3_microphone_permission_request");
        await invoke("audio_v3_microphone_permission_status");
        await invoke("audio_v3_audio_input_devices");
      }
      return cancelled ? { refused: "CaptureCancelled" } : { deviceId: null };
    },
    cancel() {
      cancelled = true;
    },
    errorName: null,
  };
}
