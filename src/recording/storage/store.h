// The v2 recording store on disk: "recording-audio/v2" in the application data folder, a
// "recordings" folder with one folder per recording UUID holding "recording.json" and a
// "segments" folder with a ".pcm" and a ".json" file per segment.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "recording/storage/records.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::recording::storage {

using Path = std::filesystem::path;

// ---- folders ----
Result<Path> native_storage_root(const app::AppHandle& app);
// The root, after root/"recordings" was created with all missing parents.
Result<Path> prepare_native_storage_root(const app::AppHandle& app);
Result<Path> native_recording_dir(const app::AppHandle& app, std::string_view recording_uuid);
Result<Path> native_segments_dir(const app::AppHandle& app, std::string_view recording_uuid);
Result<Path> native_recording_dir_under_root(const Path& root, std::string_view recording_uuid);
Result<Path> native_segments_dir_under_root(const Path& root, std::string_view recording_uuid);
Path recordings_folder(const Path& root);
Path segment_pcm_path(const Path& segments_dir, uint64_t index);
Path segment_json_path(const Path& segments_dir, uint64_t index);

// ---- records ----
Result<StoredRecording> read_stored_recording_file(const Path& path);
Result<StoredAudioSegmentMetadata> read_segment_metadata_file(const Path& path);
// None when "recording.json" cannot be examined (it is missing).
Result<std::optional<StoredRecording>> read_recording_json(const Path& record_dir);
Result<std::optional<StoredRecording>> read_recording_under_root(const Path& root,
                                                                 std::string_view recording_uuid);
// Checks the id and UUID, then replaces record_dir/"recording.json" whole. The caller holds the
// recording's RecordLock when the write is part of a read-modify-write.
Result<void> write_recording_json(const Path& record_dir, const StoredRecording& record);
Result<void> write_recording_json_under_root(const Path& root, const StoredRecording& record);

// ---- segments ----
// Stores a segment's ".pcm" and ".json" files. The caller holds the recording's RecordLock.
Result<void> write_stored_segment(const Path& segments_dir, const StoredAudioSegment& segment);
// Removes a segment's two files (metadata first), then the segments folder when it is empty.
// The caller holds the recording's RecordLock.
Result<void> delete_stored_segment(const Path& segments_dir, uint64_t index);

struct ListedSegmentMetadata {
  Path file;  // the ".json" file it was read from
  StoredAudioSegmentMetadata metadata;
};
// Every segment's metadata with its file, ascending segment_index; a missing folder lists as empty.
Result<std::vector<ListedSegmentMetadata>> read_segment_metadata_entries(const Path& segments_dir);
Result<std::vector<StoredAudioSegmentMetadata>> read_segment_metadata_list(const Path& segments_dir);
// One listed segment with its bytes (`meta` when the caller has read `metadata_file` already);
// none when the segment is gone. Metadata whose ".pcm" file is missing is settled under the
// recording's RecordLock (`lock_held` tells that the caller holds it): a change in progress is
// waited for, and what is still left without audio is a delete that was cut short, which this
// finishes by removing the metadata file.
Result<std::optional<StoredAudioSegment>> read_listed_segment(const Path& segments_dir,
                                                              const Path& metadata_file,
                                                              std::optional<StoredAudioSegmentMetadata> meta,
                                                              bool lock_held);
// One listed segment's metadata once its ".pcm" file is there with `byte_size` bytes (only its
// length is looked at); none when the segment is gone, settled as read_listed_segment does.
Result<std::optional<StoredAudioSegmentMetadata>> check_listed_segment(const Path& segments_dir,
                                                                       const Path& metadata_file,
                                                                       std::optional<StoredAudioSegmentMetadata> meta,
                                                                       bool lock_held);
// Every segment's metadata, ascending segment_index, through check_listed_segment: what a list of
// the segments needs without reading their audio.
Result<std::vector<StoredAudioSegmentMetadata>> read_checked_segment_metadata(const Path& segments_dir,
                                                                              bool lock_held = false);
// Every segment with its bytes, ascending segment_index, through read_listed_segment.
Result<std::vector<StoredAudioSegment>> read_segments_with_bytes(const Path& segments_dir,
                                                                 bool lock_held = false);
Result<StoredAudioSegment> check_segment_size_on_disk(StoredAudioSegmentMetadata meta,
                                                      std::vector<uint8_t> bytes);

}  // namespace sarvo::recording::storage
