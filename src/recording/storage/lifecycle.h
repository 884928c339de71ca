// The life of a v2 record: the status markers that native capture and the sync pass write, the
// capture's local heartbeat, and the bookkeeping on segment files (store a captured segment, list,
// read and delete pending ones, list the records, remove a drained recording).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recording/storage/store.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::recording::storage {

// One 16 kHz mono 16-bit segment cut by native capture.
struct CapturedSegment {
  std::vector<uint8_t> bytes;
  uint64_t segment_index = 0;
  uint64_t byte_size = 0;
  uint64_t duration_ms = 0;
};

// Every marker reads the existing record and writes the new one under the recording's lock, so
// two writers of one record never lose each other's fields.
Result<void> mark_native_capture_started(const app::AppHandle& app,
                                         const NativeCaptureStorageOptions& options);
// Returns the stopRequestedAt written.
Result<std::string> mark_native_stop_requested(const app::AppHandle& app,
                                               const NativeCaptureStorageOptions& options);
// Returns the captureClosedAt written.
Result<std::string> mark_native_stop_manifest(const app::AppHandle& app,
                                              const NativeCaptureStorageOptions& options,
                                              uint64_t segment_count,
                                              const std::optional<std::string>& stop_requested_at);
Result<void> mark_native_recording_status(const Path& root, const NativeCaptureStorageOptions& options,
                                          const std::string& status, const std::string& last_error);
// Returns the stopManifestDeclaredAt written.
Result<std::string> mark_stop_manifest_declared(const Path& root,
                                                const NativeCaptureStorageOptions& options);
Result<void> write_native_heartbeat(const Path& record_dir, const NativeCaptureStorageOptions& options);

Result<void> store_captured_segment(const Path& segments_dir, const std::string& session_uuid,
                                    const std::string& recording_uuid, CapturedSegment segment);

Result<std::optional<StoredAudioSegment>> read_pending_segment(const Path& root,
                                                               std::string_view recording_uuid,
                                                               uint64_t index);
Result<void> delete_uploaded_segment(const Path& root, std::string_view recording_uuid, uint64_t index);

// A record folder whose "recording.json" could not be read or parsed.
struct UnreadableRecord {
  std::string folder_name;
  std::string error;
};
struct StoredRecordingListing {
  std::vector<StoredRecording> records;  // ascending recordingUuid, byte order, stable
  std::vector<UnreadableRecord> unreadable;
};
// Lists every record of the store. A damaged record is reported beside the others instead of
// hiding them; only a failure to list the folder itself fails the call.
Result<StoredRecordingListing> list_stored_recordings(const Path& root);

Result<std::vector<uint64_t>> list_pending_segment_indexes(const Path& root,
                                                           std::string_view recording_uuid);
// True when the recording's folder is gone (removed now or already), false while segments remain
// or when the record was meanwhile moved on from a declared stop (a new capture under its UUID).
Result<bool> remove_recording_if_drained(const Path& root, std::string_view recording_uuid);

// Finishes the records of captures that ended without their stop (the process was killed or
// crashed): every record still "active" or "stop_requested", other than the one this process is
// capturing now (`live_recording_uuid`), becomes "pending_stop" with the count of its whole
// segments, so the sync pass declares and delivers it instead of heartbeating it for ever. A
// segment whose audio file was written but not yet its metadata (the capture died between the two
// writes) gets its metadata back: the audio file is whole, because it was replaced atomically.
// Returns the number of records finished.
Result<uint64_t> recover_abandoned_captures(const Path& root,
                                            const std::optional<std::string>& live_recording_uuid);

// The first index a new capture under this recording may use without overwriting anything that
// is still waiting: past every local segment and past the count a previous stop declared.
Result<uint64_t> next_free_segment_index(const Path& root, std::string_view recording_uuid);

}  // namespace sarvo::recording::storage
