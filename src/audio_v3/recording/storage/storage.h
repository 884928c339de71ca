// The v3 recording store: one folder per recording under "recording-audio/v3" in the application
// data folder, holding "manifest.json", "delivery.json" and the WAV segment files.
//
// Every function returns its value or an error text. Files are replaced atomically (a temporary
// file beside the target, flushed, renamed over it), each write with a temporary name of its own,
// so readers never see a torn file and concurrent writers never share a temporary file.
//
// Every read-modify-write of a recording's manifest runs under that recording's lock (one lock
// per folder, process-wide): the session writer, the recorder, the delivery pass and the commands
// all go through `update_manifest` (or the operations built on it), so no change is lost. A
// status of "cancelled" or "blocked" is final: no later write puts "recording" or "stopped" back,
// and "cancelled" also wins over "blocked".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::audio_v3::recording::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view storage_root_relative = "recording-audio/v3";
inline constexpr std::string_view manifest_file_name = "manifest.json";
inline constexpr std::string_view delivery_context_file_name = "delivery.json";
// Left beside "manifest.json" by a session writer that reached the end of its input; removed once
// the final "stopped" manifest is on disk. A "recording" manifest beside it belongs to a finished
// session whose last manifest write failed: the start-up purge completes it instead of deleting.
inline constexpr std::string_view finished_marker_file_name = "finished.marker";

inline constexpr std::string_view status_recording = "recording";
inline constexpr std::string_view status_stopped = "stopped";
inline constexpr std::string_view status_cancelled = "cancelled";
inline constexpr std::string_view status_blocked = "blocked";

inline constexpr const char* purge_log_target = "sarvo_desktop_lib::audio_v3::recording::storage";
inline constexpr const char* recorder_log_target =
    "sarvo_desktop_lib::audio_v3::recording::recorder::platform";

// "manifest.json".
struct RecordingManifest {
  std::string recording_id;
  std::string status;
  uint64_t created_at_ms = 0;
  uint64_t segment_count = 0;
  uint64_t lost_segment_count = 0;
  uint64_t lost_buffer_count = 0;
  bool loss_reported = false;

  Json to_json() const;  // the seven keys in their order
  // Strict: refuses duplicate keys, a missing key of the first four, a value of the wrong type;
  // ignores unknown keys. The error is the reader's description (without prefix).
  static std::expected<RecordingManifest, std::string> from_json_text(std::string_view text);
  bool operator==(const RecordingManifest&) const = default;
};

// "delivery.json".
struct DeliveryContext {
  std::string session_uuid;
  std::string client_instance_id;

  Json to_json() const;
  static std::expected<DeliveryContext, std::string> from_json_text(std::string_view text);
  bool operator==(const DeliveryContext&) const = default;
};

// One item of the segment listing reply.
struct V3SegmentInfo {
  uint64_t segment_index = 0;
  uint64_t byte_size = 0;  // the file's size, WAV header included
  Json to_json() const;
};

struct SegmentFile {
  uint64_t index = 0;
  uint64_t size = 0;
  bool operator==(const SegmentFile&) const = default;
};

// Marks a recording as being written by a live session. While any claim on a folder lives, the
// folder cannot be removed (discard, delivery clean-up) and no new recording can be created in
// it. The recorder holds one for the life of its session, the writer thread another.
class RecordingClaim {
 public:
  explicit RecordingClaim(std::string key);
  ~RecordingClaim();
  RecordingClaim(const RecordingClaim&) = delete;
  RecordingClaim& operator=(const RecordingClaim&) = delete;

 private:
  std::string key_;
};

// The session writer's view of one recording (in memory). It holds no status: each manifest
// write names the status it writes.
struct V3RecordingHandle {
  fs::path directory;
  std::string recording_id;
  uint64_t created_at_ms = 0;
  uint64_t segment_count = 0;
  uint64_t lost_segment_count = 0;
  uint64_t lost_buffer_count = 0;
  bool loss_reported = false;
  std::shared_ptr<RecordingClaim> claim;  // held while the recording is being written
};

// ---- paths and ids ----
std::expected<fs::path, std::string> v3_storage_root(const app::AppHandle& app);
std::expected<fs::path, std::string> v3_storage_root_from_data_dir(
    const std::expected<fs::path, std::string>& app_data_dir);
std::expected<void, std::string> v3_validate_recording_id(std::string_view id);
std::expected<fs::path, std::string> v3_recording_dir(const app::AppHandle& app, std::string_view id);
// "000007.wav"; an index of 1,000,000 or more has more digits.
std::string v3_segment_file_name(uint64_t index);

// ---- the manifest ----
// Creates the recording's folder (and any missing parent) and its first manifest ("recording").
// Refused when the folder already holds a manifest, segment files or anything else of a recording
// (a folder holding only "delivery.json" is accepted: the context may be set before the start).
std::expected<V3RecordingHandle, std::string> v3_create_recording(const app::AppHandle& app,
                                                                  std::string_view id);
std::expected<V3RecordingHandle, std::string> v3_create_recording_in(const fs::path& root,
                                                                     std::string_view id);
// Writes the handle's state with `status` under the recording's lock, merged with what is on
// disk: a final status there ("cancelled", "blocked") stays, `loss_reported` stays set, and the
// counters never go down.
std::expected<void, std::string> v3_write_manifest(const V3RecordingHandle& handle,
                                                   std::string_view status);
// Writes the segment file, raises the handle's segment_count and rewrites the manifest
// ("recording", merged as above).
std::expected<void, std::string> v3_write_segment_file(V3RecordingHandle& handle, uint64_t index,
                                                       const std::vector<uint8_t>& bytes);
// Absent when "manifest.json" does not exist.
std::expected<std::optional<RecordingManifest>, std::string> v3_read_manifest(const fs::path& folder);

// The general read-modify-write: under the recording's lock, reads the manifest, hands it to
// `change` and writes the result. An absent manifest fails with `missing_text`. When `change`
// returns false nothing is written. A final status on disk is kept whatever `change` sets
// (except that "cancelled" may replace "blocked").
using ManifestChange = std::function<bool(RecordingManifest&)>;
std::expected<RecordingManifest, std::string> update_manifest(const fs::path& folder,
                                                              std::string_view missing_text,
                                                              const ManifestChange& change);

std::expected<void, std::string> v3_add_lost_buffers(const fs::path& folder, uint64_t count);
std::expected<void, std::string> v3_mark_recording_cancelled(const fs::path& folder);
// A recording already "cancelled" stays so (success, nothing written).
std::expected<void, std::string> v3_mark_recording_blocked(const fs::path& folder);
// Blocks a recording for want of a usable delivery context, unless one has arrived meanwhile
// (checked under the recording's lock, so it cannot cross `v3_write_delivery_context`). Returns
// whether it marked the recording.
std::expected<bool, std::string> v3_mark_recording_blocked_without_context(const fs::path& folder);
std::expected<void, std::string> v3_mark_loss_reported(const fs::path& folder);

// Completes a finished session whose final manifest write failed: when the finished marker is
// present and the manifest still says "recording", writes "stopped" with segment_count raised to
// cover the segment files on disk and the loss counts raised to the given ones, then removes the
// marker. Returns whether it completed the recording.
std::expected<bool, std::string> v3_complete_finished_recording(const fs::path& folder,
                                                                uint64_t lost_segment_count = 0,
                                                                uint64_t lost_buffer_count = 0);
// Creates the (empty) finished marker; see above.
std::expected<void, std::string> v3_write_finished_marker(const fs::path& folder);
void v3_remove_finished_marker(const fs::path& folder);

// ---- the delivery context ----
std::expected<std::optional<DeliveryContext>, std::string> v3_read_delivery_context(
    const fs::path& folder);
// Creates the folder (and any missing parent) when needed. A recording that the delivery pass
// blocked only because it had no usable context (its status "blocked" while no readable
// "delivery.json" was there) becomes "stopped" again, so that the next pass delivers it; a
// recording blocked for any other reason always had a readable context and stays blocked.
std::expected<void, std::string> v3_write_delivery_context(const fs::path& folder,
                                                           const DeliveryContext& context);

// ---- listings, segments, removal ----
// Recording ids (folders with a valid id; no links), ascending. A missing root: empty.
std::expected<std::vector<std::string>, std::string> v3_list_recordings(const fs::path& root);
// (index, size) pairs, ascending by index (stable). A missing folder: empty.
std::expected<std::vector<SegmentFile>, std::string> v3_list_segment_files(const fs::path& folder);
std::expected<std::vector<uint8_t>, std::string> v3_read_segment(const fs::path& folder,
                                                                 uint64_t index);
// A segment file read in two parts: returns the file's size; its bytes after the first
// `header_bytes` are left in `rest` (empty when the file is no longer than that), whose storage is
// reused: a caller that reads one segment after another into the same string allocates once.
std::expected<uint64_t, std::string> v3_read_segment_after_header(const fs::path& folder, uint64_t index,
                                                                  std::size_t header_bytes, std::string& rest);
std::expected<void, std::string> v3_delete_segment(const fs::path& folder, uint64_t index);
std::expected<uint64_t, std::string> v3_delete_all_segments(const fs::path& folder);
// Removes the folder with everything in it (missing: success). Refused while the recording is
// being written by a live session.
std::expected<void, std::string> v3_remove_recording_dir(const fs::path& folder);
// Atomic replacement of folder/name; the folder must exist.
std::expected<void, std::string> v3_write_atomically(const fs::path& folder, std::string_view name,
                                                     const std::vector<uint8_t>& bytes);

// True while a live session holds a claim on the folder.
bool v3_recording_is_being_written(const fs::path& folder);

// ---- the start-up recovery ----
// What became of a recording that a previous process left with a "recording" manifest.
struct SalvageOutcome {
  enum class Kind {
    NotUnfinished,  // the manifest is missing or does not say "recording": nothing was done
    Stopped,        // finished as "stopped" with its whole segments
    Removed,        // no segment was ever written: the folder was removed
  };
  Kind kind = Kind::NotUnfinished;
  bool writer_finished = false;   // the session writer had reached its end (finished marker)
  uint64_t whole_segments = 0;    // segment files kept
  uint64_t dropped_segments = 0;  // torn segment files and interrupted segment writes dropped
  uint64_t segment_count = 0;     // the manifest's segment_count afterwards
};

// Finishes a recording whose manifest still says "recording" although no live session writes it
// (the program ended during capture, or the final manifest write failed): every segment file
// whose header and size agree is kept; a torn one (bad header, size not matching) and any
// temporary file of an interrupted write are deleted; the manifest becomes "stopped" with
// segment_count covering the kept files and each dropped segment added to lost_segment_count.
// A recording that never wrote a segment (segment_count 0 and no whole file) has nothing to
// deliver and is removed instead. Refused while a live session of this process writes it. The
// caller must own the storage root (no other process may be running on it).
std::expected<SalvageOutcome, std::string> v3_salvage_unfinished_recording(const fs::path& folder);
// Whether a segment file's bytes are whole: the canonical 44-byte header describing exactly the
// PCM that follows (whole 16-bit samples, at most one segment's length).
bool v3_segment_file_is_whole(const std::vector<uint8_t>& header, uint64_t file_size);

// Salvages (above) every recording whose manifest status is exactly "recording", logging each at
// Warn; returns the number removed because they held nothing. Never fails; logs.
uint64_t v3_purge_orphan_recordings(const fs::path& root);
// The set-up step's call (the set-up step logs the Info summary when it removed any).
uint64_t v3_startup_purge(const app::AppHandle& app);

// ---- command bodies ----
struct V3SegmentListOptions {
  std::string recording_id;
  static std::expected<V3SegmentListOptions, std::string> from_json(const Json& j);
};
struct V3SegmentReadOptions {
  std::string recording_id;
  uint64_t segment_index = 0;
  static std::expected<V3SegmentReadOptions, std::string> from_json(const Json& j);
};
struct V3DiscardRecordingOptions {
  std::string recording_id;
  static std::expected<V3DiscardRecordingOptions, std::string> from_json(const Json& j);
};

std::expected<std::vector<V3SegmentInfo>, std::string> v3_list_segments(
    const app::AppHandle& app, const V3SegmentListOptions& options);
std::expected<std::vector<uint8_t>, std::string> v3_recorder_read_segment(
    const app::AppHandle& app, const V3SegmentReadOptions& options);
// Refused for the recording that a live session is writing.
std::expected<void, std::string> v3_recorder_discard_recording(
    const app::AppHandle& app, const V3DiscardRecordingOptions& options);

}  // namespace sarvo::audio_v3::recording::storage
