// The live capture view shared by both controllers.

export type RuntimeStatus = "idle" | "live" | "unhealthy";
export type WakeLockStatus = "idle" | "unsupported" | "requesting" | "active" | "released" | "denied" | "lost";

export interface LiveCaptureView {
  isRecording: boolean;
  duration: number;
  audioLevel: number;
  deviceLabel: string;
  deviceDisconnected: boolean;
  hasReceivedSignal: boolean;
  signalLost: boolean;
  runtimeStatus: RuntimeStatus;
  wakeLockStatus: WakeLockStatus;
  audioContextState: string;
  audioSuspensionCount: number;
  sampleDeficitMs: number;
}

export function defaultLiveCapture(): LiveCaptureView {
  return {
    isRecording: false,
    duration: 0,
    audioLevel: 0,
    deviceLabel: "",
    deviceDisconnected: false,
    hasReceivedSignal: false,
    signalLost: false,
    runtimeStatus: "idle",
    wakeLockStatus: "idle",
    audioContextState: "unavailable",
    audioSuspensionCount: 0,
    sampleDeficitMs: 0,
  };
}

/** Either runtime unhealthy → unhealthy; else either live → live; else idle. */
export function combineRuntime(capture: RuntimeStatus, heartbeat: RuntimeStatus): RuntimeStatus {
  if (capture === "unhealthy" || heartbeat === "unhealthy") return "unhealthy";
  if (capture === "live" || heartbeat === "live") return "live";
  return "idle";
}

export interface NativeCaptureStatus {
  active: boolean;
  stream?: { device_id?: string; device_name?: string } | null;
  stats?: {
    canonical_frames?: number;
    callback_count?: number;
    stream_error_count?: number;
    segment_storage_error_count?: number;
    worker_exit_count?: number;
    stored_segments?: number;
    last_error?: string | null;
  };
}

export function nativeStatusShowsFault(status: NativeCaptureStatus | null | undefined): boolean {
  const s = status?.stats;
  if (!s) return false;
  return !!(s.last_error && s.last_error !== "") || (s.stream_error_count ?? 0) > 0 || (s.segment_storage_error_count ?? 0) > 0 || (s.worker_exit_count ?? 0) > 0;
}

export function liveFromNativeStatus(status: NativeCaptureStatus | null | undefined): LiveCaptureView {
  const view = defaultLiveCapture();
  if (!status?.active) return view;
  const frames = status.stats?.canonical_frames ?? 0;
  return {
    ...view,
    isRecording: true,
    duration: Math.floor(frames / 16_000),
    deviceLabel: status.stream?.device_name ?? "",
    hasReceivedSignal: (status.stats?.callback_count ?? 0) > 0 || frames > 0,
    runtimeStatus: nativeStatusShowsFault(status) ? "unhealthy" : "live",
  };
}
