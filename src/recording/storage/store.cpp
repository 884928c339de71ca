#include "recording/storage/store.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "bridge/app_handle.h"
#include "recording/storage/files.h"

namespace sarvo::recording::storage {
namespace fsys = std::filesystem;

namespace {

bool has_json_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

bool is_not_found(const std::string& text) {
  return text == io_error_message(ENOENT);
}

}  // namespace

// ---- folders ----

Result<Path> native_storage_root(const app::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "recording-audio" / "v2";
}

Path recordings_folder(const Path& root) { return root / "recordings"; }

Result<Path> prepare_native_storage_root(const app::AppHandle& app) {
  auto root = native_storage_root(app);
  if (!root) return root;
  std::error_code ec;
  fsys::create_directories(recordings_folder(*root), ec);
  if (ec) return std::unexpected(io_error_message(ec));
  return root;
}

Result<Path> native_recording_dir(const app::AppHandle& app, std::string_view recording_uuid) {
  if (auto ok = validate_recording_uuid(recording_uuid); !ok) return std::unexpected(ok.error());
  auto root = prepare_native_storage_root(app);
  if (!root) return root;
  return recordings_folder(*root) / std::string(recording_uuid);
}

Result<Path> native_segments_dir(const app::AppHandle& app, std::string_view recording_uuid) {
  auto dir = native_recording_dir(app, recording_uuid);
  if (!dir) return dir;
  return *dir / "segments";
}

Result<Path> native_recording_dir_under_root(const Path& root, std::string_view recording_uuid) {
  if (auto ok = validate_recording_uuid(recording_uuid); !ok) return std::unexpected(ok.error());
  return recordings_folder(root) / std::string(recording_uuid);
}

Result<Path> native_segments_dir_under_root(const Path& root, std::string_view recording_uuid) {
  auto dir = native_recording_dir_under_root(root, recording_uuid);
  if (!dir) return dir;
  return *dir / "segments";
}

Path segment_pcm_path(const Path& segments_dir, uint64_t index) {
  return segments_dir / (segment_file_stem(index) + ".pcm");
}

Path segment_json_path(const Path& segments_dir, uint64_t index) {
  return segments_dir / (segment_file_stem(index) + ".json");
}

// ---- records ----

Result<StoredRecording> read_stored_recording_file(const Path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_stored_recording(*text);
}

Result<StoredAudioSegmentMetadata> read_segment_metadata_file(const Path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_segment_metadata(*text);
}

Result<std::optional<StoredRecording>> read_recording_json(const Path& record_dir) {
  Path file = record_dir / "recording.json";
  if (!path_examinable(file)) return std::optional<StoredRecording>{};
  auto record = read_stored_recording_file(file);
  if (!record) {
    // Replaced away between the look and the read: as if it were not there.
    if (is_not_found(record.error()) && !path_examinable(file)) return std::optional<StoredRecording>{};
    return std::unexpected(record.error());
  }
  return std::optional<StoredRecording>(std::move(*record));
}

Result<std::optional<StoredRecording>> read_recording_under_root(const Path& root,
                                                                 std::string_view recording_uuid) {
  auto dir = native_recording_dir_under_root(root, recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  return read_recording_json(*dir);
}

Result<void> write_recording_json(const Path& record_dir, const StoredRecording& record) {
  if (record.id != record.recording_uuid)
    return std::unexpected(std::string("Recording local metadata id does not match recordingUuid."));
  if (auto ok = validate_recording_uuid(record.recording_uuid); !ok) return ok;
  std::error_code ec;
  fsys::create_directories(record_dir, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  auto text = pretty_json(record.to_json());
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(record_dir / "recording.json",
                               std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

Result<void> write_recording_json_under_root(const Path& root, const StoredRecording& record) {
  auto dir = native_recording_dir_under_root(root, record.recording_uuid);
  if (!dir) return std::unexpected(dir.error());
  return write_recording_json(*dir, record);
}

// ---- segments ----

Result<void> write_stored_segment(const Path& segments_dir, const StoredAudioSegment& segment) {
  if (auto ok = validate_stored_segment(segment); !ok) return ok;
  std::error_code ec;
  fsys::create_directories(segments_dir, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  auto meta = pretty_json(segment.metadata().to_json());
  if (!meta) return std::unexpected(meta.error());
  Path pcm_path = segment_pcm_path(segments_dir, segment.segment_index);
  Path json_path = segment_json_path(segments_dir, segment.segment_index);
  // Both new files are written and flushed before anything that is listed changes, so a failed
  // write leaves the stored segment as it was.
  auto pcm = PreparedReplacement::prepare(pcm_path, segment.bytes);
  if (!pcm) return std::unexpected(pcm.error());
  auto json = PreparedReplacement::prepare(
      json_path, std::span(reinterpret_cast<const uint8_t*>(meta->data()), meta->size()));
  if (!json) return std::unexpected(json.error());
  // A segment is listed through its metadata file, which must never describe audio that is not
  // beside it. An earlier segment of this index is therefore unlisted before its audio is
  // replaced: a crash in between leaves the index empty, never the old metadata with the new
  // audio (or with none).
  if (path_examinable(json_path)) {
    if (auto ok = remove_file_if_present(json_path); !ok) return ok;
    if (auto ok = flush_folder(segments_dir); !ok) return ok;
  }
  if (auto ok = pcm->commit(); !ok) return ok;
  return json->commit();
}

Result<void> delete_stored_segment(const Path& segments_dir, uint64_t index) {
  // The metadata goes first: once it is gone the segment is no longer listed, and a crash before
  // the audio is removed leaves only an unlisted ".pcm" file.
  if (auto ok = remove_file_if_present(segment_json_path(segments_dir, index)); !ok) return ok;
  if (path_examinable(segments_dir))
    if (auto ok = flush_folder(segments_dir); !ok) return ok;
  if (auto ok = remove_file_if_present(segment_pcm_path(segments_dir, index)); !ok) return ok;
  remove_dir_if_empty(segments_dir);
  return {};
}

Result<std::vector<ListedSegmentMetadata>> read_segment_metadata_entries(const Path& segments_dir) {
  std::vector<ListedSegmentMetadata> out;
  if (!path_examinable(segments_dir)) return out;
  std::error_code ec;
  fsys::directory_iterator it(segments_dir, ec);
  if (ec) return std::unexpected(io_error_message(ec));
  std::vector<Path> files;
  for (fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error_message(ec));
    std::string name = it->path().filename().string();
    if (has_json_extension(name)) files.push_back(it->path());
  }
  if (ec) return std::unexpected(io_error_message(ec));
  for (auto& file : files) {
    auto meta = read_segment_metadata_file(file);
    if (!meta) {
      // Removed by a delete that ran after the listing: the segment is simply gone.
      if (is_not_found(meta.error()) && !path_examinable(file)) continue;
      return std::unexpected(meta.error());
    }
    out.push_back({std::move(file), std::move(*meta)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.metadata.segment_index < b.metadata.segment_index;
  });
  return out;
}

Result<std::vector<StoredAudioSegmentMetadata>> read_segment_metadata_list(const Path& segments_dir) {
  auto entries = read_segment_metadata_entries(segments_dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<StoredAudioSegmentMetadata> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.metadata));
  return out;
}

Result<StoredAudioSegment> check_segment_size_on_disk(StoredAudioSegmentMetadata meta,
                                                      std::vector<uint8_t> bytes) {
  if (bytes.size() != meta.byte_size)
    return std::unexpected(fmt::format("Audio segment {} byte size mismatch on disk.", meta.id));
  return StoredAudioSegment::from_parts(std::move(meta), std::move(bytes));
}

namespace {

// A listed segment's metadata (`meta` when the caller has read it already); none when the
// metadata file is gone since the listing.
Result<std::optional<StoredAudioSegmentMetadata>> listed_metadata(const Path& metadata_file,
                                                                  std::optional<StoredAudioSegmentMetadata> meta) {
  if (meta) return meta;
  auto read = read_segment_metadata_file(metadata_file);
  if (read) return std::optional<StoredAudioSegmentMetadata>(std::move(*read));
  if (is_not_found(read.error()) && !path_examinable(metadata_file))
    return std::optional<StoredAudioSegmentMetadata>{};
  return std::unexpected(read.error());
}

// A listed segment whose ".pcm" file is missing. Without the recording's lock a change may be in
// progress: `again` reads the segment once more under the lock. With the lock held nothing
// changes this recording, so metadata without its audio is what a delete leaves when it was cut
// short between its two removals (as the store's earlier order of removal could be): finish that
// delete instead of letting the file block the whole recording.
template <class T, class Again>
Result<std::optional<T>> settle_missing_audio(const Path& segments_dir, const Path& metadata_file, bool lock_held,
                                              Again again) {
  if (!lock_held) {
    RecordLock settle(segments_dir.parent_path());
    return again();
  }
  if (auto ok = remove_file_if_present(metadata_file); !ok) return std::unexpected(ok.error());
  (void)flush_folder(segments_dir);  // should the removal not last, the next reader repeats it
  return std::optional<T>{};
}

}  // namespace

Result<std::optional<StoredAudioSegment>> read_listed_segment(const Path& segments_dir,
                                                              const Path& metadata_file,
                                                              std::optional<StoredAudioSegmentMetadata> meta,
                                                              bool lock_held) {
  auto listed = listed_metadata(metadata_file, std::move(meta));
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return std::optional<StoredAudioSegment>{};
  auto bytes = read_whole_file(segment_pcm_path(segments_dir, (*listed)->segment_index));
  if (bytes) {
    auto segment = check_segment_size_on_disk(std::move(**listed), std::move(*bytes));
    if (!segment) return std::unexpected(segment.error());
    return std::optional<StoredAudioSegment>(std::move(*segment));
  }
  if (!is_not_found(bytes.error())) return std::unexpected(bytes.error());
  return settle_missing_audio<StoredAudioSegment>(segments_dir, metadata_file, lock_held, [&] {
    return read_listed_segment(segments_dir, metadata_file, std::nullopt, /*lock_held=*/true);
  });
}

Result<std::optional<StoredAudioSegmentMetadata>> check_listed_segment(const Path& segments_dir,
                                                                       const Path& metadata_file,
                                                                       std::optional<StoredAudioSegmentMetadata> meta,
                                                                       bool lock_held) {
  auto listed = listed_metadata(metadata_file, std::move(meta));
  if (!listed || !*listed) return listed;
  Path pcm = segment_pcm_path(segments_dir, (*listed)->segment_index);
  struct stat st{};
  if (::stat(pcm.c_str(), &st) == 0) {
    if (static_cast<uint64_t>(st.st_size) != (*listed)->byte_size)
      return std::unexpected(fmt::format("Audio segment {} byte size mismatch on disk.", (*listed)->id));
    return listed;
  }
  int err = errno;
  if (err != ENOENT) return std::unexpected(io_error_message(err));
  return settle_missing_audio<StoredAudioSegmentMetadata>(segments_dir, metadata_file, lock_held, [&] {
    return check_listed_segment(segments_dir, metadata_file, std::nullopt, /*lock_held=*/true);
  });
}

Result<std::vector<StoredAudioSegmentMetadata>> read_checked_segment_metadata(const Path& segments_dir,
                                                                              bool lock_held) {
  auto list = read_segment_metadata_entries(segments_dir);
  if (!list) return std::unexpected(list.error());
  std::vector<StoredAudioSegmentMetadata> out;
  out.reserve(list->size());
  for (auto& entry : *list) {
    auto meta = check_listed_segment(segments_dir, entry.file, std::move(entry.metadata), lock_held);
    if (!meta) return std::unexpected(meta.error());
    if (*meta) out.push_back(std::move(**meta));
  }
  return out;  // in the listing's order, ascending segment_index
}

Result<std::vector<StoredAudioSegment>> read_segments_with_bytes(const Path& segments_dir,
                                                                 bool lock_held) {
  auto list = read_segment_metadata_entries(segments_dir);
  if (!list) return std::unexpected(list.error());
  std::vector<StoredAudioSegment> out;
  out.reserve(list->size());
  for (auto& entry : *list) {
    auto segment = read_listed_segment(segments_dir, entry.file, std::move(entry.metadata), lock_held);
    if (!segment) return std::unexpected(segment.error());
    if (*segment) out.push_back(std::move(**segment));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.segment_index < b.segment_index;
  });
  return out;
}

}  // namespace sarvo::recording::storage
