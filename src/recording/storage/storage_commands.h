// Bodies of the storage commands through which the interface keeps its own v2 records and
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
// A recording's segments without their audio (each ".pcm" file is checked by its length only),
// ascending segment_index.
Result<std::vector<StoredAudioSegmentMetadata>> load_recording_segments(const app::AppHandle& app,
                                                                        std::string_view recording_uuid);
// Every segment of every recording folder whose segments can be read, ascending recordingUuid
// then segment_index; no audio is read.
Result<std::vector<StoredAudioSegmentMetadata>> native_storage_get_all_segments(const app::AppHandle& app);
// The audio of one segment, checked against its byte_size; none when there is no such segment.
Result<std::optional<std::vector<uint8_t>>> native_storage_get_segment_bytes(const app::AppHandle& app,
                                                                             std::string_view segment_id);
// A segment sent as one binary body: its metadata as one line of JSON (the eight fields of
// `StoredAudioSegmentMetadata`; JSON text never holds a raw line break), a line feed, then the
// audio bytes. Only the form is read here; native_storage_put_segment checks the segment.
Result<StoredAudioSegment> parse_segment_body(std::vector<uint8_t> body);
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
// Both segment listings reply the metadata only: the page reads a segment's audio, as a binary
// reply, where it sends it.
Json serialize_segment_metadata_list(const std::vector<StoredAudioSegmentMetadata>& list);

}  // namespace sarvo::recording::storage
