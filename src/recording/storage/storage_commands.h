// Bodies of the nine storage commands through which the interface keeps its own v2 records and
// segments, and of the outbox summary.
#pragma once

#include <optional>
#include <vector>

#include "recording/storage/records.h"
#include "recording/storage/store.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::recording::storage {

Result<void> save_stored_recording(const app::AppHandle& app, const StoredRecording& record);
Result<std::optional<StoredRecording>> native_storage_get_recording(const app::AppHandle& app,
                                                                    std::string_view recording_uuid);
// Every readable record, ascending recordingUuid; a damaged record is left out rather than
// hiding all the others.
Result<std::vector<StoredRecording>> load_all_stored_recordings(const app::AppHandle& app);
Result<void> native_storage_delete_recording(const app::AppHandle& app, std::string_view recording_uuid);
Result<void> native_storage_put_segment(const app::AppHandle& app, const StoredAudioSegment& segment);
Result<std::vector<StoredAudioSegment>> load_recording_segments(const app::AppHandle& app,
                                                                std::string_view recording_uuid);
// Every segment of every recording folder whose segments can be read, ascending recordingUuid
// then segment_index.
Result<std::vector<StoredAudioSegment>> native_storage_get_all_segments(const app::AppHandle& app);
Result<void> native_storage_delete_segment(const app::AppHandle& app, std::string_view segment_id);

// ---- outbox ----
struct NativeOutboxRecording {
  std::string session_uuid;
  std::string recording_uuid;
  std::string owner_client_id;
  std::string local_status;
  uint64_t pending_segment_count = 0;
  uint64_t pending_segment_bytes = 0;
  std::optional<uint64_t> first_pending_segment_index;
  std::optional<uint64_t> last_pending_segment_index;
  uint64_t contiguous_pending_segment_count = 0;
  std::vector<std::pair<uint64_t, uint64_t>> missing_local_segment_ranges;
  std::optional<uint64_t> expected_segment_count;
  std::optional<std::string> stop_requested_at;
  std::optional<std::string> capture_closed_at;
  std::optional<std::string> stop_manifest_declared_at;
  std::string last_error;
  bool should_upload_segments = false;
  bool should_declare_stop_manifest = false;
  bool needs_manual_attention = false;
};

struct NativeOutboxStatus {
  uint64_t recording_count = 0;
  uint64_t pending_recording_count = 0;
  uint64_t pending_segment_count = 0;
  std::vector<NativeOutboxRecording> recordings;
};

// Pure summary of one record from its local (index, byte_size) pairs.
NativeOutboxRecording summarize_outbox_recording(const StoredRecording& record,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& segments);
Result<NativeOutboxStatus> native_outbox_status(const app::AppHandle& app);
Json serialize_outbox_status(const NativeOutboxStatus& status);

Json serialize_stored_recording_list(const std::vector<StoredRecording>& list);
// A list of segments as the reply of both segment listings: compact JSON text with every key of
// `StoredAudioSegment::to_json` in its order, written straight from the segments. An hour of audio
// makes a reply of over 400 MB, which a JSON tree with one element per byte would need several
// times over.
std::string serialize_stored_segment_list_text(const std::vector<StoredAudioSegment>& list);

}  // namespace sarvo::recording::storage
