/*
 * Moves a recording's stored state from capture to removal: started, stop requested, closed with a
 * segment count, declared, drained, deleted. Status changes go through update_record, which reads
 * the old record, lets a builder make a complete new one and writes it back under the recording's
 * lock. Segments are stored, listed and deleted beside the record, and their indexes feed the
 * count a closed recording expects. Recovery joins both halves: it restores missing segment
 * metadata, counts, then closes captures that were left open.
 */
#include "recording/storage/lifecycle.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "recording/storage/files.h"

namespace sarvo::recording::storage {
namespace fsys = std::filesystem;

namespace {

using Existing = std::optional<StoredRecording>;
using Builder = std::function<StoredRecording(const Existing&, const std::string& now)>;

// Starts each new record from the caller's options, not from the stored one. A field the builder
// neither sets nor copies therefore falls back to its default, so a field added to StoredRecording
// must be carried by each builder below that should preserve it.
StoredRecording identity(const NativeCaptureStorageOptions& o) {
  StoredRecording r;
  r.id = o.recording_uuid;
  r.session_uuid = o.session_uuid;
  r.recording_uuid = o.recording_uuid;
  r.owner_client_id = o.owner_client_id;
  return r;
}

std::string created_or(const Existing& e, const std::string& now) { return e ? e->created_at : now; }
// Keeps the last heartbeat on changes that are no sign of life from the capture; recovery later
// uses that time as the closing time.
std::string heartbeat_or(const Existing& e, const std::string& now) {
  return e ? e->last_heartbeat_at : now;
}
// Copies one field of the old record, or gives that field type's empty value when there is no
// record yet, so builders need no null check for each field.
template <class F>
auto carried(const Existing& e, F field) -> std::remove_cvref_t<decltype(field(*e))> {
  if (!e) return {};
  return field(*e);
}

// Read, build and write one record as a unit under the recording's lock.
Result<StoredRecording> update_record(const Path& record_dir, const NativeCaptureStorageOptions& options,
                                      const Builder& build) {
  // Validated before the lock and any file access, so bad options leave the disk untouched.
  if (auto ok = validate_storage_options(options); !ok) return std::unexpected(ok.error());
  RecordLock lock(record_dir);
  auto existing = read_recording_json(record_dir);
  // An existing record that cannot be read ends the change here, so it is not overwritten with one
  // built as if nothing had been stored. A missing record is no error and reaches the builder as
  // an empty optional.
  if (!existing) return std::unexpected(existing.error());
  // Read after the lock is gained, so a writer that had to wait stamps the time of its own write.
  auto now = now_rfc3339();
  if (!now) return std::unexpected(now.error());
  // The builder runs with the lock held, so it must not call anything that takes the RecordLock of
  // this folder.
  StoredRecording next = build(*existing, *now);
  if (auto ok = write_recording_json(record_dir, next); !ok) return std::unexpected(ok.error());
  return next;
}

Result<Path> capture_record_dir(const app::AppHandle& app, const NativeCaptureStorageOptions& options) {
  if (auto ok = validate_storage_options(options); !ok) return std::unexpected(ok.error());
  return native_recording_dir(app, options.recording_uuid);
}

Result<Path> root_record_dir(const Path& root, const NativeCaptureStorageOptions& options) {
  if (auto ok = validate_storage_options(options); !ok) return std::unexpected(ok.error());
  return native_recording_dir_under_root(root, options.recording_uuid);
}

// is_directory follows links, so a link to a folder passes the first test and is turned away by
// the second.
bool is_folder_not_link(const fsys::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

}  // namespace

// Of an existing record just created_at survives. The stop times, the expected count and the last
// error are left out on purpose of a fresh start, so a capture begun again under the same UUID is
// open once more.
Result<void> mark_native_capture_started(const app::AppHandle& app,
                                         const NativeCaptureStorageOptions& options) {
  auto dir = capture_record_dir(app, options);
  if (!dir) return std::unexpected(dir.error());
  auto written = update_record(*dir, options, [&](const Existing& e, const std::string& now) {
    StoredRecording r = identity(options);
    r.status = "active";
    r.created_at = created_or(e, now);
    r.updated_at = now;
    r.last_heartbeat_at = now;
    return r;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<std::string> mark_native_stop_requested(const app::AppHandle& app,
                                               const NativeCaptureStorageOptions& options) {
  auto dir = capture_record_dir(app, options);
  if (!dir) return std::unexpected(dir.error());
  auto written = update_record(*dir, options, [&](const Existing& e, const std::string& now) {
    StoredRecording r = identity(options);
    r.status = "stop_requested";
    r.created_at = created_or(e, now);
    r.updated_at = now;
    r.last_heartbeat_at = heartbeat_or(e, now);
    // The first request wins: a repeated stop keeps the earlier time, and that stored time is what
    // the caller gets back.
    r.stop_requested_at = e && e->stop_requested_at ? *e->stop_requested_at : now;
    r.capture_closed_at = carried(e, [](auto& x) { return x.capture_closed_at; });
    r.expected_segment_count = carried(e, [](auto& x) { return x.expected_segment_count; });
    r.stop_manifest_declared_at = carried(e, [](auto& x) { return x.stop_manifest_declared_at; });
    return r;
  });
  if (!written) return std::unexpected(written.error());
  // The builder sets this field in both cases, so the optional holds a value here.
  return *written->stop_requested_at;
}

// Closes the capture and fixes how many segments it should have. The given count replaces an
// earlier one, and the closing time is set anew on each call.
Result<std::string> mark_native_stop_manifest(const app::AppHandle& app,
                                              const NativeCaptureStorageOptions& options,
                                              uint64_t segment_count,
                                              const std::optional<std::string>& stop_requested_at) {
  auto dir = capture_record_dir(app, options);
  if (!dir) return std::unexpected(dir.error());
  auto written = update_record(*dir, options, [&](const Existing& e, const std::string& now) {
    StoredRecording r = identity(options);
    r.status = "pending_stop";
    r.created_at = created_or(e, now);
    r.updated_at = now;
    // The stored stop time comes first, then the caller's, then the present. With 10:00 stored and
    // 10:05 passed in, the record keeps 10:00; the passed time counts when no request was
    // recorded.
    std::string stop = e && e->stop_requested_at ? *e->stop_requested_at
                       : stop_requested_at       ? *stop_requested_at
                                                 : now;
    // Without an old record the stop time stands in for the heartbeat, as it is the last known
    // moment of the capture.
    r.last_heartbeat_at = e ? e->last_heartbeat_at : stop;
    r.stop_requested_at = stop;
    r.capture_closed_at = now;
    r.expected_segment_count = segment_count;
    r.stop_manifest_declared_at = carried(e, [](auto& x) { return x.stop_manifest_declared_at; });
    return r;
  });
  if (!written) return std::unexpected(written.error());
  return *written->capture_closed_at;
}

// Sets status and error text exactly as given, replacing an earlier error even with an empty text.
// The stop fields are carried, so a recording marked this way still knows its closing time and
// expected count.
Result<void> mark_native_recording_status(const Path& root, const NativeCaptureStorageOptions& options,
                                          const std::string& status, const std::string& last_error) {
  auto dir = root_record_dir(root, options);
  if (!dir) return std::unexpected(dir.error());
  auto written = update_record(*dir, options, [&](const Existing& e, const std::string& now) {
    StoredRecording r = identity(options);
    r.status = status;
    r.created_at = created_or(e, now);
    r.updated_at = now;
    r.last_heartbeat_at = heartbeat_or(e, now);
    r.last_error = last_error;
    r.stop_requested_at = carried(e, [](auto& x) { return x.stop_requested_at; });
    r.capture_closed_at = carried(e, [](auto& x) { return x.capture_closed_at; });
    r.expected_segment_count = carried(e, [](auto& x) { return x.expected_segment_count; });
    r.stop_manifest_declared_at = carried(e, [](auto& x) { return x.stop_manifest_declared_at; });
    return r;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

// Sets the two things remove_recording_if_drained looks for in a record: the status "pending_stop"
// and a declaration time. Repeating the call keeps the first declaration time, so a retry is
// harmless to it.
Result<std::string> mark_stop_manifest_declared(const Path& root,
                                                const NativeCaptureStorageOptions& options) {
  auto dir = root_record_dir(root, options);
  if (!dir) return std::unexpected(dir.error());
  auto written = update_record(*dir, options, [&](const Existing& e, const std::string& now) {
    StoredRecording r = identity(options);
    r.status = "pending_stop";
    r.created_at = created_or(e, now);
    r.updated_at = now;
    r.last_heartbeat_at = heartbeat_or(e, now);
    r.stop_requested_at = carried(e, [](auto& x) { return x.stop_requested_at; });
    r.capture_closed_at = carried(e, [](auto& x) { return x.capture_closed_at; });
    r.expected_segment_count = carried(e, [](auto& x) { return x.expected_segment_count; });
    r.stop_manifest_declared_at = e && e->stop_manifest_declared_at ? *e->stop_manifest_declared_at : now;
    return r;
  });
  if (!written) return std::unexpected(written.error());
  return *written->stop_manifest_declared_at;
}

// Refreshes the heartbeat and carries everything else, the status included, so a late beat does
// not reopen a recording that is already stopping. With no record on disk it creates one as
// "active".
Result<void> write_native_heartbeat(const Path& record_dir, const NativeCaptureStorageOptions& options) {
  auto written = update_record(record_dir, options, [&](const Existing& e, const std::string& now) {
    StoredRecording r = identity(options);
    r.status = e ? e->status : "active";
    r.created_at = created_or(e, now);
    r.updated_at = now;
    r.last_heartbeat_at = now;
    r.last_error = e ? e->last_error : "";
    r.stop_requested_at = carried(e, [](auto& x) { return x.stop_requested_at; });
    r.capture_closed_at = carried(e, [](auto& x) { return x.capture_closed_at; });
    r.expected_segment_count = carried(e, [](auto& x) { return x.expected_segment_count; });
    r.stop_manifest_declared_at = carried(e, [](auto& x) { return x.stop_manifest_declared_at; });
    return r;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

// Turns a captured segment into its stored form and writes it under the lock of the parent folder.
// segments_dir must therefore be a direct child of the recording folder, or the lock would not be
// the one that record changes use.
Result<void> store_captured_segment(const Path& segments_dir, const std::string& session_uuid,
                                    const std::string& recording_uuid, CapturedSegment segment) {
  if (session_uuid.empty())
    return std::unexpected(std::string("Session UUID is required for native audio segment storage."));
  if (auto ok = validate_recording_uuid(recording_uuid); !ok) return ok;
  auto now = now_rfc3339();
  if (!now) return std::unexpected(now.error());
  StoredAudioSegment stored;
  stored.id = format_segment_id(recording_uuid, segment.segment_index);
  stored.session_uuid = session_uuid;
  stored.recording_uuid = recording_uuid;
  stored.segment_index = segment.segment_index;
  stored.byte_size = segment.byte_size;
  stored.duration_ms = segment.duration_ms;
  // Hashed before the next line moves the bytes away, and before the lock is taken, so hashing a
  // large segment does not keep other writers waiting.
  stored.checksum_sha256 = sha256_hex(segment.bytes.data(), segment.bytes.size());
  stored.bytes = std::move(segment.bytes);
  stored.created_at = std::move(*now);
  RecordLock lock(segments_dir.parent_path());
  return write_stored_segment(segments_dir, stored);
}

Result<std::optional<StoredAudioSegment>> read_pending_segment(const Path& root,
                                                               std::string_view recording_uuid,
                                                               uint64_t index) {
  auto dir = native_segments_dir_under_root(root, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  Path json = segment_json_path(*dir, index);
  // No metadata file means no pending segment: the result is an empty optional, not an error.
  if (!path_examinable(json)) return std::optional<StoredAudioSegment>{};
  // No RecordLock is held here, and the flag tells the reader so.
  return read_listed_segment(*dir, json, std::nullopt, /*lock_held=*/false);
}

Result<void> delete_uploaded_segment(const Path& root, std::string_view recording_uuid, uint64_t index) {
  auto dir = native_segments_dir_under_root(root, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  // The same lock that store_captured_segment takes, so a deletion and a store in one recording
  // cannot interleave.
  RecordLock lock(dir->parent_path());
  return delete_stored_segment(*dir, index);
}

// Gathers readable records and, apart from them, the folder names and errors of unreadable ones,
// so one damaged record does not hide the rest. A folder with no record appears in neither list,
// and a missing recordings folder gives an empty listing.
Result<StoredRecordingListing> list_stored_recordings(const Path& root) {
  StoredRecordingListing out;
  Path folder = recordings_folder(root);
  if (!path_examinable(folder)) return out;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  for (fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error_message(ec));
    if (!is_folder_not_link(*it)) continue;
    auto record = read_recording_json(it->path());
    if (!record) {
      out.unreadable.push_back({it->path().filename().string(), record.error()});
      continue;
    }
    if (*record) out.records.push_back(std::move(**record));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this check a scan that broke off would pass for a complete one.
  if (ec) return std::unexpected(io_error_message(ec));
  // Directory order is unspecified; sorting gives callers a stable order.
  std::stable_sort(out.records.begin(), out.records.end(), [](const auto& a, const auto& b) {
    return a.recording_uuid < b.recording_uuid;
  });
  return out;
}

Result<std::vector<uint64_t>> list_pending_segment_indexes(const Path& root,
                                                           std::string_view recording_uuid) {
  auto dir = native_segments_dir_under_root(root, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  auto list = read_segment_metadata_list(*dir);
  if (!list) return std::unexpected(list.error());
  std::vector<uint64_t> indexes;
  indexes.reserve(list->size());
  for (const auto& m : *list) indexes.push_back(m.segment_index);
  std::sort(indexes.begin(), indexes.end());
  // unique drops just neighbouring duplicates, hence the sort before it: 3, 1, 3 becomes 1, 3, 3
  // and then 1, 3.
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

// Returns false while segments remain or the record is not yet declared as stopped, and true once
// the folder is gone, also when it was gone beforehand.
Result<bool> remove_recording_if_drained(const Path& root, std::string_view recording_uuid) {
  auto dir = native_recording_dir_under_root(root, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  // Held from the segment check to the removal, so no writer using this lock can add a segment in
  // between. The metadata reader is told the lock is held, because taking it twice on one thread
  // would block.
  RecordLock lock(*dir);
  auto segments = read_checked_segment_metadata(*dir / "segments", /*lock_held=*/true);
  if (!segments) return std::unexpected(segments.error());
  if (!segments->empty()) return false;
  if (!path_examinable(*dir)) return true;
  // A capture started again under this UUID since the pass read the record: keep it.
  auto current = read_recording_json(*dir);
  if (current && *current &&
      !((*current)->status == "pending_stop" && (*current)->stop_manifest_declared_at))
    return false;
  std::error_code ec;
  fsys::remove_all(*dir, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  return true;
}

// Gives the index after the highest pending one, raised to the expected count if that is larger.
// Pending indexes 0, 1 and 4 give 5; an expected count of 7 makes it 7, while 3 leaves it at 5.
// Gaps are not filled.
Result<uint64_t> next_free_segment_index(const Path& root, std::string_view recording_uuid) {
  auto indexes = list_pending_segment_indexes(root, recording_uuid);
  if (!indexes) return std::unexpected(indexes.error());
  uint64_t next = indexes->empty() ? 0 : indexes->back() + 1;
  auto record = read_recording_under_root(root, recording_uuid);
  // Uploaded segments are deleted from disk, so the listing alone can fall short of the count the
  // record already states.
  if (record && *record && (*record)->expected_segment_count)
    next = std::max(next, *(*record)->expected_segment_count);
  return next;
}

namespace {

// Metadata for audio files left without it; only whole 16-bit sample files are taken.
Result<void> restore_segment_metadata(const Path& segments_dir, const StoredRecording& rec) {
  if (!path_examinable(segments_dir)) return {};
  std::error_code ec;
  // Collected first and stored afterwards, because storing adds files to the folder and a
  // directory scan need not behave predictably while its folder changes.
  std::vector<std::pair<uint64_t, Path>> orphans;
  for (fsys::directory_iterator it(segments_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const Path& p = it->path();
    std::string name = p.filename().string();
    // Ten characters are six digits plus ".pcm": "000012.pcm" yields index 12. With six digits
    // checked, stoull can neither fail nor overflow.
    if (p.extension() != ".pcm" || name.size() != 10) continue;
    std::string digits = name.substr(0, 6);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint64_t index = std::stoull(digits);
    if (!path_examinable(segment_json_path(segments_dir, index))) orphans.emplace_back(index, p);
  }
  if (ec) return std::unexpected(io_error_message(ec));
  for (auto& [index, path] : orphans) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // Skipped files stay on disk without metadata, so they do not enter the segment count.
    if (bytes->empty() || bytes->size() % 2 != 0) continue;
    CapturedSegment segment;
    segment.segment_index = index;
    segment.byte_size = bytes->size();
    // 32,000 bytes make one second, and adding half the divisor rounds to the nearest millisecond:
    // 50 bytes last 1.5625 ms, and 66,000 / 32,000 gives 2.
    segment.duration_ms = (bytes->size() * 1000 + 16'000) / 32'000;
    segment.bytes = std::move(*bytes);
    // Takes the recording's lock itself, once per segment, so this function must be called without
    // it.
    if (auto ok = store_captured_segment(segments_dir, rec.session_uuid, rec.recording_uuid, std::move(segment)); !ok)
      return ok;
  }
  return {};
}

}  // namespace

// Closes recordings still marked "active" or "stop_requested", except the live one, and returns
// how many it closed. The first failure ends the pass, but records already written stay closed,
// and a later run skips them by their status.
Result<uint64_t> recover_abandoned_captures(const Path& root,
                                            const std::optional<std::string>& live_recording_uuid) {
  auto listing = list_stored_recordings(root);
  if (!listing) return std::unexpected(listing.error());
  uint64_t finished = 0;
  for (const auto& rec : listing->records) {
    if (rec.status != "active" && rec.status != "stop_requested") continue;
    // The running capture has the same status as an abandoned one; the caller's UUID is what tells
    // them apart.
    if (live_recording_uuid && *live_recording_uuid == rec.recording_uuid) continue;
    if (!is_valid_recording_uuid(rec.recording_uuid)) continue;
    auto dir = native_recording_dir_under_root(root, rec.recording_uuid);
    if (!dir) return std::unexpected(dir.error());
    // Must come before the count, which is taken from segment metadata: audio without it would be
    // left out.
    if (auto ok = restore_segment_metadata(*dir / "segments", rec); !ok) return std::unexpected(ok.error());
    auto count = next_free_segment_index(root, rec.recording_uuid);
    if (!count) return std::unexpected(count.error());
    auto options = NativeCaptureStorageOptions::of_record(rec);
    auto written = update_record(*dir, options, [&](const Existing& e, const std::string& now) {
      StoredRecording r = identity(options);
      r.status = "pending_stop";
      r.created_at = created_or(e, now);
      r.updated_at = now;
      r.last_heartbeat_at = heartbeat_or(e, now);
      // The capture's last sign of life is when it closed.
      std::string closed = e && !e->last_heartbeat_at.empty() ? e->last_heartbeat_at : now;
      // A stop or closing time already stored is kept; the heartbeat time just fills the gaps.
      r.stop_requested_at = e && e->stop_requested_at ? *e->stop_requested_at : closed;
      r.capture_closed_at = e && e->capture_closed_at ? *e->capture_closed_at : closed;
      // The count was taken before update_record gained the lock, so the record read under it is
      // consulted again and the larger number wins: 5 counted and 8 stored gives 8.
      r.expected_segment_count = std::max<uint64_t>(*count, e && e->expected_segment_count ? *e->expected_segment_count : 0);
      r.stop_manifest_declared_at = carried(e, [](auto& x) { return x.stop_manifest_declared_at; });
      return r;
    });
    if (!written) return std::unexpected(written.error());
    ++finished;
  }
  return finished;
}

}  // namespace sarvo::recording::storage
