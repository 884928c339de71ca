// Native sides of the journeys' fake shell, answered in memory as the working program would: the
// current capture path's recorder and the older path's capture, store and sync worker.

const permission = { supported: true, platform: "linux", status: "granted", granted: true, can_prompt: false };

/** The native commands of a desktop capture, answered as a working recorder would. */
export function captureCommands() {
  return {
    audio_v3_microphone_permission_request: () => permission,
    audio_v3_microphone_permission_status: () => permission,
    audio_v3_audio_input_devices: () => ({
      supported: true,
      platform: "linux",
      devices: [{ id: "pulse:sarvo_test_mic", name: "Sarvo Test Microphone", is_default: true }],
      skipped_device_errors: [],
    }),
    audio_v3_recorder_start: () => ({ active: true, level: 0, capture_lost: false, server_invalidated: false, storage_failing: false }),
    audio_v3_recorder_level: () => ({ active: true, level: 0.1, capture_lost: false, server_invalidated: false, storage_failing: false }),
    audio_v3_recorder_stop: () => "/data/recordings/r",
    audio_v3_recorder_cancel: () => "/data/recordings/r",
    audio_v3_recorder_discard_recording: () => null,
    audio_v3_recording_set_delivery_context: () => null,
    audio_v3_delivery_configure: (args) => ({ configured: true, api_base_url: args.config.api_base_url, session_token_present: true }),
    audio_v3_delivery_worker_start: () => ({ active: true }),
    recording_power_acquire: () => ({ active: true, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: Date.now(), last_error: null, failure_count: 0 }),
    recording_power_release: () => ({ active: false, platform: "linux", assertion_kind: "system_required", reason: "Sarvo critical audio recording", acquired_at_epoch_ms: null, last_error: null, failure_count: 0 }),
  };
}

/** The native side of the older path, in memory: capture, its local record, the sync worker. */
export function nativeOlderPath({ power = true } = {}) {
  const records = new Map();
  let capture = null;
  const status = () => ({
    supported: true,
    platform: "linux",
    active: !!capture,
    stream: capture ? { device_id: "pulse:desk", device_name: "Desk microphone", is_default_device: true, channels: 1, sample_rate_hz: 48000, sample_format: "f32" } : null,
    stats: { canonical_frames: capture ? Math.floor((Date.now() - capture.since) * 16) : 0, callback_count: capture ? 10 : 0, stream_error_count: 0, segment_storage_error_count: 0, worker_exit_count: 0, stored_segments: 0, last_error: null },
  });
  const now = () => new Date().toISOString();
  return {
    records,
    commands: {
      recording_microphone_permission_request: () => ({ supported: true, status: "granted", granted: true }),
      recording_audio_input_devices: () => ({
      supported: true,
      platform: "linux",
      devices: [{ id: "pulse:desk", name: "Desk microphone", is_default: true }],
      skipped_device_errors: [],
    }),
      recording_power_acquire: () => ({ active: power, platform: "linux", failure_count: power ? 0 : 1, last_error: power ? null : "Inhibit failed: refused" }),
      recording_power_release: () => ({ active: false }),
      recording_native_capture_start: ({ options }) => {
        const s = options.storage;
        capture = { since: Date.now(), uuid: s.recording_uuid };
        records.set(s.recording_uuid, { id: s.recording_uuid, sessionUuid: s.session_uuid, recordingUuid: s.recording_uuid, ownerClientId: s.owner_client_id, status: "active", createdAt: now(), updatedAt: now(), lastHeartbeatAt: now(), lastError: "" });
        return status();
      },
      recording_native_capture_status: () => status(),
      recording_native_capture_stop: () => {
        if (capture) Object.assign(records.get(capture.uuid), { status: "pending_stop", stopRequestedAt: now(), captureClosedAt: now(), expectedSegmentCount: 0 });
        capture = null;
        return status();
      },
      recording_audio_storage_get_recording: ({ recordingUuid }) => records.get(recordingUuid) ?? null,
      recording_audio_storage_put_recording: ({ recording }) => void records.set(recording.id, recording),
      recording_audio_storage_get_all_recordings: () => [...records.values()],
      recording_audio_storage_get_segments: () => [],
      recording_audio_storage_get_all_segments: () => [],
      recording_audio_storage_delete_recording: ({ recordingUuid }) => void records.delete(recordingUuid),
      recording_audio_storage_delete_segment: () => null,
      recording_native_outbox_status: () => ({ recording_count: records.size, pending_recording_count: 0, pending_segment_count: 0, recordings: [] }),
      recording_native_sync_configure: () => ({ configured: true }),
      recording_native_sync_worker_start: () => ({ running: true }),
      recording_native_sync_worker_flush_once: () => ({ uploaded_segment_count: 0, deleted_local_recording_count: 0 }),
      recording_native_sync_worker_stop: () => ({ running: false }),
    },
  };
}
