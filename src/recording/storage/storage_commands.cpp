/*
 * Carries out the storage commands on recordings and segments, and builds the outbox summary with
 * its JSON form. A command first turns the recording UUID or segment id into a folder below the
 * store's root, then works on the files in it. Those that write or delete hold that folder's
 * RecordLock while they do so. The outbox summary combines each readable record with the metadata
 * of its local segments and derives from both what is still to be uploaded or declared. Nothing is
 * cached between calls: the state lives on disk.
 */
#include "recording/storage/storage_commands.h"

#include <fmt/format.h>
#include <algorithm>
#include <system_error>

#include "bridge/app_handle.h"
#include "recording/storage/files.h"
#include "recording/storage/lifecycle.h"

namespace sarvo::recording::storage {
namespace fsys = std::filesystem;

// Writes the given record whole, without merging it with the stored one, so fields set there since
// the caller's read are overwritten.
Result<void> save_stored_recording(const app::AppHandle& app, const StoredRecording& record) {
  auto dir = native_recording_dir(app, record.recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  // The folder is chosen by recording_uuid, so a differing id would leave a record whose id does
  // not lead back to its own folder.
  if (record.id != record.recording_uuid)
    return std::unexpected(std::string("Recording local metadata id does not match recordingUuid."));
  RecordLock lock(*dir);
  return write_recording_json(*dir, record);
}

Result<std::optional<StoredRecording>> native_storage_get_recording(const app::AppHandle& app,
                                                                    std::string_view recording_uuid) {
  auto dir = native_recording_dir(app, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  return read_recording_json(*dir);
}

Result<std::vector<StoredRecording>> load_all_stored_recordings(const app::AppHandle& app) {
  auto root = native_storage_root(app);
  if (!root) return std::unexpected(root.error());
  auto listing = list_stored_recordings(*root);
  if (!listing) return std::unexpected(listing.error());
  // Returns the readable records alone; the listing's entries for damaged ones are not passed on.
  return std::move(listing->records);
}

Result<void> native_storage_delete_recording(const app::AppHandle& app, std::string_view recording_uuid) {
  auto dir = native_recording_dir(app, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  // The lock is taken before the folder is examined, so no other holder of it can write between
  // the check and the removal.
  RecordLock lock(*dir);
  // A folder that is not there counts as deleted, so repeating the call succeeds.
  if (!path_examinable(*dir)) return {};
  std::error_code ec;
  // Removes the record together with its segments, including those not yet uploaded. The
  // error_code form reports a failure without throwing.
  fsys::remove_all(*dir, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  return {};
}

Result<void> native_storage_put_segment(const app::AppHandle& app, const StoredAudioSegment& segment) {
  // Validation comes before the folder is resolved or locked, so a segment that contradicts itself
  // leaves the disk untouched.
  if (auto ok = validate_stored_segment(segment); !ok) return ok;
  auto dir = native_recording_dir(app, segment.recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  RecordLock lock(*dir);
  return write_stored_segment(*dir / "segments", segment);
}

Result<std::vector<StoredAudioSegmentMetadata>> load_recording_segments(const app::AppHandle& app,
                                                                        std::string_view recording_uuid) {
  auto dir = native_recording_dir(app, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  return read_checked_segment_metadata(*dir / "segments");
}

Result<std::vector<StoredAudioSegmentMetadata>> native_storage_get_all_segments(const app::AppHandle& app) {
  auto root = prepare_native_storage_root(app);
  if (!root) return std::unexpected(root.error());
  std::vector<StoredAudioSegmentMetadata> all;
  Path folder = recordings_folder(*root);
  // A store without a recordings folder gives an empty list, not an error.
  if (!path_examinable(folder)) return all;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  for (fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error_message(ec));
    std::error_code kind;
    // is_directory follows links, so the second test is what leaves out a link to a folder. An
    // entry whose kind cannot be read answers false and is skipped.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    auto segments = read_checked_segment_metadata(it->path() / "segments");
    // One recording with a damaged segment file keeps its own list unreadable, not everyone's.
    if (!segments) continue;
    for (auto& s : *segments) all.push_back(std::move(s));
  }
  // An iterator whose increment fails becomes equal to end, so the loop stops before its own check
  // can run. Without this test a broken listing would pass for a complete one.
  if (ec) return std::unexpected(io_error_message(ec));
  // The folder is listed in no defined order; sorting by UUID and then by index makes the result
  // repeatable.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.recording_uuid != b.recording_uuid) return a.recording_uuid < b.recording_uuid;
    return a.segment_index < b.segment_index;
  });
  return all;
}

Result<std::optional<std::vector<uint8_t>>> native_storage_get_segment_bytes(const app::AppHandle& app,
                                                                             std::string_view segment_id) {
  auto id = parse_segment_id(segment_id);
  if (!id) return std::unexpected(id.error());
  auto dir = native_recording_dir(app, id->recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  Path segments = *dir / "segments";
  Path json = segment_json_path(segments, id->index);
  // An unknown segment yields an empty optional, which lets the caller tell "not there" from a
  // failed read.
  if (!path_examinable(json)) return std::optional<std::vector<uint8_t>>{};
  auto segment = read_listed_segment(segments, json, std::nullopt, /*lock_held=*/false);
  if (!segment) return std::unexpected(segment.error());
  // The read can also answer that there is no segment, even after the check above; that becomes
  // the same empty result.
  if (!*segment) return std::optional<std::vector<uint8_t>>{};
  return std::optional<std::vector<uint8_t>>(std::move((*segment)->bytes));
}

// Splits a body made of one line of JSON metadata, a line feed and the raw audio. The JSON must
// not contain a line break, while the audio may hold the byte 0x0A, because the first one found is
// the separator. With 250 bytes of metadata the separator is at offset 250 and the audio starts at
// 251. The length is not compared with byte_size here; native_storage_put_segment does that
// through validate_stored_segment.
Result<StoredAudioSegment> parse_segment_body(std::vector<uint8_t> body) {
  auto newline = std::find(body.begin(), body.end(), uint8_t{'\n'});
  if (newline == body.end())
    return std::unexpected(std::string("the segment body has no metadata line"));
  std::string_view line(reinterpret_cast<const char*>(body.data()), static_cast<std::size_t>(newline - body.begin()));
  auto parsed = parse_json(line);
  if (!parsed) return std::unexpected(parsed.error());
  auto meta = StoredAudioSegmentMetadata::from_json(*parsed);
  if (!meta) return std::unexpected(meta.error());
  // line points into body, so the metadata must be fully parsed before this erase moves the audio
  // to the front.
  body.erase(body.begin(), newline + 1);
  return StoredAudioSegment::from_parts(std::move(*meta), std::move(body));
}

Result<void> native_storage_delete_segment(const app::AppHandle& app, std::string_view segment_id) {
  auto id = parse_segment_id(segment_id);
  if (!id) return std::unexpected(id.error());
  auto dir = native_recording_dir(app, id->recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  RecordLock lock(*dir);
  return delete_stored_segment(*dir / "segments", id->index);
}

// ---- outbox ----

NativeOutboxRecording summarize_outbox_recording(
    const StoredRecording& record, const std::vector<std::pair<uint64_t, uint64_t>>& segments) {
  NativeOutboxRecording e;
  e.session_uuid = record.session_uuid;
  e.recording_uuid = record.recording_uuid;
  e.owner_client_id = record.owner_client_id;
  e.local_status = record.status;
  std::vector<uint64_t> indexes;
  indexes.reserve(segments.size());
  for (const auto& [index, size] : segments) {
    indexes.push_back(index);
    e.pending_segment_bytes += size;
  }
  // The steps below need ascending, distinct indexes, and unique removes adjacent duplicates only,
  // so the sort must come first.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  e.pending_segment_count = indexes.size();
  if (!indexes.empty()) {
    e.first_pending_segment_index = indexes.front();
    e.last_pending_segment_index = indexes.back();
  }
  // Counts the unbroken run that starts at index 0: {0, 1, 2, 5} gives 3, and {4, 5} gives 0.
  while (e.contiguous_pending_segment_count < indexes.size() &&
         indexes[e.contiguous_pending_segment_count] == e.contiguous_pending_segment_count)
    ++e.contiguous_pending_segment_count;
  // Collects the gaps below the expected count as inclusive ranges. With 6 expected and {1, 2, 4}
  // present, next moves from 0 to 2, 3 and 5, giving 0-0, 3-3 and 5-5. Without a positive count
  // the list stays empty. A range means that the files are absent locally, which is also the case
  // after an uploaded segment was deleted.
  if (record.expected_segment_count && *record.expected_segment_count > 0) {
    uint64_t expected = *record.expected_segment_count;
    uint64_t next = 0;
    for (uint64_t i : indexes) {
      if (i >= expected) break;
      if (i > next) e.missing_local_segment_ranges.emplace_back(next, i - 1);
      next = i + 1;
    }
    if (next < expected) e.missing_local_segment_ranges.emplace_back(next, expected - 1);
  }
  e.expected_segment_count = record.expected_segment_count;
  e.stop_requested_at = record.stop_requested_at;
  e.capture_closed_at = record.capture_closed_at;
  e.stop_manifest_declared_at = record.stop_manifest_declared_at;
  e.last_error = record.last_error;
  e.needs_manual_attention = record.status == "failed" || record.status == "blocked";
  // A failed or blocked recording keeps its segments but is not offered for upload.
  e.should_upload_segments = !indexes.empty() && !e.needs_manual_attention;
  // Asks for the declaration once the capture is closed with a known count, and until a
  // declaration time is recorded. It does not wait for the segments, so this flag and
  // should_upload_segments can both be true.
  e.should_declare_stop_manifest = record.status == "pending_stop" && record.expected_segment_count &&
                                   record.capture_closed_at && !record.stop_manifest_declared_at;
  return e;
}

namespace {

// The (index, byte_size) pairs of a recording's local segments. Only the metadata is read; the
// ".pcm" files are checked by their length on disk, which is all the summary needs of them.
Result<std::vector<std::pair<uint64_t, uint64_t>>> local_segment_sizes(const Path& segments_dir) {
  auto list = read_checked_segment_metadata(segments_dir);
  if (!list) return std::unexpected(list.error());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(list->size());
  for (const auto& meta : *list) out.emplace_back(meta.segment_index, meta.byte_size);
  return out;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<NativeOutboxStatus> native_outbox_status(const app::AppHandle& app) {
  auto records = load_all_stored_recordings(app);
  if (!records) return std::unexpected(records.error());
  NativeOutboxStatus status;
  for (const auto& record : *records) {
    auto dir = native_segments_dir(app, record.recording_uuid);
    // A failure to resolve the folder is put into the same Result type as a failed read, so the
    // branch below handles both.
    auto sizes = dir ? local_segment_sizes(*dir)
                     : Result<std::vector<std::pair<uint64_t, uint64_t>>>(std::unexpect, dir.error());
    if (!sizes) {
      // Its segment files cannot be read (or its UUID cannot name a folder): report the recording
      // as needing attention, with the reason, instead of failing the summary of all the others.
      auto entry = summarize_outbox_recording(record, {});
      // Replaces the record's own last_error in the summary; the stored record is not changed.
      entry.last_error = sizes.error();
      entry.needs_manual_attention = true;
      entry.should_upload_segments = false;
      status.recordings.push_back(std::move(entry));
      continue;
    }
    status.recordings.push_back(summarize_outbox_recording(record, *sizes));
  }
  std::stable_sort(status.recordings.begin(), status.recordings.end(),
                   [](const auto& a, const auto& b) { return a.recording_uuid < b.recording_uuid; });
  status.recording_count = status.recordings.size();
  for (const auto& e : status.recordings) {
    // A recording counts once however many of the flags are set. One with no local segments, no
    // trouble and its stop already declared is part of recording_count but not of this number.
    if (e.should_upload_segments || e.should_declare_stop_manifest || e.needs_manual_attention)
      ++status.pending_recording_count;
    status.pending_segment_count += e.pending_segment_count;
  }
  return status;
}

Json serialize_outbox_status(const NativeOutboxStatus& status) {
  Json list = Json::array();
  for (const auto& e : status.recordings) {
    Json ranges = Json::array();
    // Each range is written as a two-element array, both ends included, so a single missing
    // segment 3 appears as [3,3].
    for (const auto& [first, last] : e.missing_local_segment_ranges) ranges.push_back(Json::array({first, last}));
    Json j = Json::object();
    j["session_uuid"] = e.session_uuid;
    j["recording_uuid"] = e.recording_uuid;
    j["owner_client_id"] = e.owner_client_id;
    j["local_status"] = e.local_status;
    j["pending_segment_count"] = e.pending_segment_count;
    j["pending_segment_bytes"] = e.pending_segment_bytes;
    j["first_pending_segment_index"] = optional_json(e.first_pending_segment_index);
    j["last_pending_segment_index"] = optional_json(e.last_pending_segment_index);
    j["contiguous_pending_segment_count"] = e.contiguous_pending_segment_count;
    j["missing_local_segment_ranges"] = std::move(ranges);
    j["expected_segment_count"] = optional_json(e.expected_segment_count);
    j["stop_requested_at"] = optional_json(e.stop_requested_at);
    j["capture_closed_at"] = optional_json(e.capture_closed_at);
    j["stop_manifest_declared_at"] = optional_json(e.stop_manifest_declared_at);
    j["last_error"] = e.last_error;
    j["should_upload_segments"] = e.should_upload_segments;
    j["should_declare_stop_manifest"] = e.should_declare_stop_manifest;
    j["needs_manual_attention"] = e.needs_manual_attention;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["recording_count"] = status.recording_count;
  out["pending_recording_count"] = status.pending_recording_count;
  out["pending_segment_count"] = status.pending_segment_count;
  out["recordings"] = std::move(list);
  return out;
}

Json serialize_stored_recording_list(const std::vector<StoredRecording>& list) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  Json out = Json::array();
  for (const auto& r : list) out.push_back(r.to_json());
  return out;
}

Json serialize_segment_metadata_list(const std::vector<StoredAudioSegmentMetadata>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s.to_json());
  return out;
}

}  // namespace sarvo::recording::storage
