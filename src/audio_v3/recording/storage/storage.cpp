/*
 * Stores each recording as a folder holding a JSON manifest, numbered WAV segments, an optional
 * delivery context and, at the end of capture, a finished marker. Creation claims the folder for a
 * live session; segment writes then raise the manifest's counters, and later calls move its status
 * on to stopped, blocked or cancelled. Manifest changes read, merge and rewrite the file under a
 * per-folder lock, because several parties change it. Locks and claims live in one registry within
 * this process. At start-up a purge visits folders still marked as recording and either finishes
 * them as stopped or removes them.
 */
#include "audio_v3/recording/storage/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "bridge/app_handle.h"
#include "audio_v3/recording/disk_writer/wav.h"
#include "audio_v3/recording/storage/test_hooks.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/time.h"

namespace sarvo::audio_v3::recording::storage {
namespace {

std::string os_text(int err) { return sarvo::fs::errno_text(err); }
std::string os_text(const std::error_code& ec) { return sarvo::fs::errno_text(ec.value()); }

// ---- per-recording locks and claims ----
// Keyed by the folder's absolute, normalised path. Entries go once nobody holds the lock or a
// claim, so the table never outgrows the recordings in use.
struct FolderEntry {
  std::shared_ptr<std::mutex> lock;
  std::size_t users = 0;   // holders of `lock` (or waiting for it)
  std::size_t claims = 0;  // live sessions writing the folder
};

// Guards the registry table and its counts. It is held only for short bookkeeping and never while
// waiting for a folder's own lock, so one busy recording does not stall the others and the two
// kinds of lock cannot deadlock.
std::mutex registry_mutex;
std::unordered_map<std::string, FolderEntry> registry;

// Gives different spellings of one folder the same key: "/data/./r1/" and "/data/x/../r1" both
// become "/data/r1". The work is on the text alone, so symlinks are not resolved and two paths
// joined by a link get separate locks.
std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  // Falls back to the path as given, so a key always exists, though a relative one.
  if (ec) abs = folder;
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Holds one folder's lock for the length of a scope. The mutex is not recursive: code that holds a
// FolderLock must not call a function that takes it for the same folder, such as update_manifest
// or v3_write_manifest. This is why some functions below call write_manifest_file directly.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : key_(folder_key(folder)) {
    {
      std::lock_guard g(registry_mutex);
      auto& entry = registry[key_];
      if (!entry.lock) entry.lock = std::make_shared<std::mutex>();
      // Counted before waiting, so the entry cannot be erased while this thread queues. Otherwise
      // a third thread could create a fresh mutex for the same folder and enter beside the holder.
      entry.users++;
      lock_ = entry.lock;
    }
    // Taken after registry_mutex is released; waiting inside that block would stop every other
    // folder's bookkeeping, including the unlock being waited for.
    lock_->lock();
  }
  ~FolderLock() {
    lock_->unlock();
    std::lock_guard g(registry_mutex);
    auto it = registry.find(key_);
    // The last user erases the entry unless a claim still needs it; a claim that outlives the lock
    // erases it in its own destructor.
    if (it != registry.end() && --it->second.users == 0 && it->second.claims == 0)
      registry.erase(it);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<std::mutex> lock_;
};

// The answer holds only for the moment of the call. To act on it, hold the folder's lock:
// v3_create_recording_in makes its claim under that lock, so no new claim from there can slip in
// between check and action.
bool key_is_claimed(const std::string& key) {
  std::lock_guard g(registry_mutex);
  auto it = registry.find(key);
  return it != registry.end() && it->second.claims > 0;
}

// ---- injected faults (tests) ----
std::mutex fault_mutex;
std::shared_ptr<testing_hooks::WriteFault> write_fault;
std::atomic<bool> write_fault_set{false};

// Returns the errno value that a test wants for this target, or 0 to go on normally. The flag
// spares ordinary writes the mutex.
int injected_fault(const fs::path& target) {
  if (!write_fault_set.load(std::memory_order_relaxed)) return 0;
  std::shared_ptr<testing_hooks::WriteFault> hook;
  {
    std::lock_guard g(fault_mutex);
    hook = write_fault;
  }
  // Runs on a private copy of the pointer, outside fault_mutex, so the hook may itself call
  // set_write_fault and stays alive if another thread replaces it.
  return hook && *hook ? (*hook)(target) : 0;
}

std::atomic<uint64_t> temp_sequence{0};

// The process id and a running number keep concurrent writers apart, as in
// "000003.wav.412-7.partial". The shape matters beyond uniqueness: v3_create_recording_in and
// start-up recovery recognise leftovers by the leading name and the ".partial" ending.
std::string temp_name_for(std::string_view name) {
  return fmt::format("{}.{}-{}.partial", name, static_cast<long>(::getpid()),
                     temp_sequence.fetch_add(1, std::memory_order_relaxed));
}

enum class ReadOutcome { Ok, Missing, Failed };
struct ReadResult {
  ReadOutcome outcome;
  std::vector<uint8_t> bytes;
  int err = 0;
};

// Reads straight into a buffer of the file's size: one read for a whole file, no copy from a
// chunk. A file that grew meanwhile is still read to its end.
ReadResult read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno. A missing file gets its own outcome
    // because callers treat an absent manifest or context as normal.
    int err = errno;
    return {err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed, {}, err};
  }
  ReadResult result{ReadOutcome::Ok, {}, 0};
  struct stat st{};
  std::size_t room = 65536;
  // A 100-byte file gets a 101-byte buffer: the first read returns 100, the second returns 0 and
  // ends the loop without growing. An empty or non-regular file keeps the 64 KiB default.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    room = static_cast<std::size_t>(st.st_size) + 1;  // one byte more: the end shows at once
  std::size_t got = 0;
  result.bytes.resize(room);
  for (;;) {
    // Reached only when the file outgrew the measured size, or had none to measure. Without more
    // room the read would ask for 0 bytes, get 0 and be taken for the end of the file.
    if (got == result.bytes.size()) result.bytes.resize(result.bytes.size() * 2);
    ssize_t n = ::read(fd, result.bytes.data() + got, result.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops the partial bytes and records errno before close() can change it.
      result = {ReadOutcome::Failed, {}, errno};
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Trims the spare room, so the vector's size equals the file's length.
  if (result.outcome == ReadOutcome::Ok) result.bytes.resize(got);
  return result;
}

// An empty text is refused explicitly, because all_of is true for an empty range.
bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The index of a segment file name, or none for any other name.
std::optional<uint64_t> segment_index_of(std::string_view name) {
  constexpr std::string_view ext = ".wav";
  if (name.size() <= ext.size() || !name.ends_with(ext)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // At least six digits, matching the padding of v3_segment_file_name: "000012.wav" gives 12,
  // "1000000.wav" gives 1000000 and "12.wav" gives nothing. Extra zeros pass, so "0000012.wav"
  // also gives 12 and two names can share one index.
  if (stem.size() < 6 || !is_ascii_digits(stem)) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  // Digits beyond the range of uint64_t make from_chars report an error, and the file then counts
  // as no segment.
  if (ec != std::errc() || ptr != stem.data() + stem.size()) return std::nullopt;
  return value;
}

// Keeps the actual file name beside the index, since the name cannot always be rebuilt from the
// index.
struct ListedSegment {
  uint64_t index;
  uint64_t size;
  std::string name;
};

// Lists the segment files in ascending index order and skips other names. A folder that does not
// exist gives an empty list; any other failure to open it is an error.
std::expected<std::vector<ListedSegment>, std::string> list_segments_named(const fs::path& folder) {
  std::vector<ListedSegment> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected("Failed to read recording dir: " + os_text(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read dir entry: " + os_text(ec));
    std::string name = it->path().filename().string();
    auto index = segment_index_of(name);
    if (!index) continue;
    std::error_code size_ec;
    uint64_t size = it->file_size(size_ec);
    // file_size follows symlinks and fails for a dangling one. The entry's own size stands in, or
    // 0 if it vanished meanwhile, so one odd entry does not fail the listing.
    if (size_ec) {
      struct stat st{};
      size = ::lstat(it->path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    out.push_back({*index, size, std::move(name)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this check a listing cut short would pass for a complete one.
  if (ec) return std::unexpected("Failed to read dir entry: " + os_text(ec));
  // Directory order is arbitrary. Equal indices keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedSegment& a, const ListedSegment& b) { return a.index < b.index; });
  return out;
}

// ---- JSON reading with the reader's descriptions ----
std::string shown(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For the text "x" in segment_count this gives: invalid type for field `segment_count`: string
// "x", expected u64.
std::string mismatch(std::string_view field, const Json& v, std::string_view expected) {
  return fmt::format("invalid type for field `{}`: {}, expected {}", field, shown(v), expected);
}

std::expected<std::string, std::string> get_string(const Json& o, std::string_view field) {
  auto it = o.find(field);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", field));
  if (!it->is_string()) return std::unexpected(mismatch(field, *it, "a string"));
  return it->get<std::string>();
}

// Three outcomes: a number, an empty optional when the field is absent, or an error when it is
// present but wrong. Null, -1 and 3.0 are all errors, not treated as absent.
std::expected<std::optional<uint64_t>, std::string> get_u64(const Json& o, std::string_view field) {
  auto it = o.find(field);
  if (it == o.end()) return std::optional<uint64_t>{};
  if (it->is_number_unsigned()) return std::optional<uint64_t>(it->get<uint64_t>());
  // The JSON library keeps signed and unsigned integers as separate kinds, so a non-negative
  // signed value is accepted here and converted without loss.
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return std::optional<uint64_t>(static_cast<uint64_t>(it->get<int64_t>()));
  return std::unexpected(mismatch(field, *it, "u64"));
}

// Turns the absent case of get_u64 into an error; a wrong type has already been reported there.
std::expected<uint64_t, std::string> require_u64(const Json& o, std::string_view field) {
  auto v = get_u64(o, field);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(fmt::format("missing field `{}`", field));
  return **v;
}

// The status that a write may leave: "cancelled" is final, "blocked" gives way only to it.
std::string merged_status(std::string_view on_disk, std::string_view wanted) {
  if (on_disk == status_cancelled) return std::string(status_cancelled);
  if (on_disk == status_blocked && wanted != status_cancelled) return std::string(status_blocked);
  return std::string(wanted);
}

std::expected<std::vector<uint8_t>, std::string> serialize_manifest(const RecordingManifest& m) {
  // dump() throws on text that is not valid UTF-8; here that becomes an ordinary error.
  try {
    std::string text = m.to_json().dump();
    return std::vector<uint8_t>(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize manifest: {}", e.what()));
  }
}

// Replaces the manifest without reading it or merging statuses. The caller must hold the folder's
// lock and have settled the final values, or another party's change is lost.
std::expected<void, std::string> write_manifest_file(const fs::path& folder,
                                                     const RecordingManifest& m) {
  auto bytes = serialize_manifest(m);
  if (!bytes) return std::unexpected(bytes.error());
  return v3_write_atomically(folder, manifest_file_name, *bytes);
}

// A snapshot of the session's own counters; changes that others made on disk are not in it and
// must be merged by the caller.
RecordingManifest manifest_of(const V3RecordingHandle& h, std::string_view status) {
  return RecordingManifest{h.recording_id,       std::string(status),  h.created_at_ms,
                           h.segment_count,      h.lost_segment_count, h.lost_buffer_count,
                           h.loss_reported};
}

// Uses lstat, so a symlink counts as present even when its target is gone. Any failure, not just a
// missing file, reads as absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// ---- claims ----
RecordingClaim::RecordingClaim(std::string key) : key_(std::move(key)) {
  std::lock_guard g(registry_mutex);
  auto& entry = registry[key_];
  if (!entry.lock) entry.lock = std::make_shared<std::mutex>();
  entry.claims++;
}

RecordingClaim::~RecordingClaim() {
  std::lock_guard g(registry_mutex);
  auto it = registry.find(key_);
  // Erases the entry only when no FolderLock uses it either; otherwise the last lock user does so.
  if (it != registry.end() && --it->second.claims == 0 && it->second.users == 0) registry.erase(it);
}

// A snapshot without the folder's lock, fit for an early refusal but not for guarding a removal.
bool v3_recording_is_being_written(const fs::path& folder) { return key_is_claimed(folder_key(folder)); }

namespace testing_hooks {
void set_write_fault(WriteFault fault) {
  std::lock_guard g(fault_mutex);
  // An empty function clears the fault. The pointer is replaced, not altered, so a hook already
  // running in another thread keeps its own copy.
  write_fault = fault ? std::make_shared<WriteFault>(std::move(fault)) : nullptr;
  write_fault_set.store(write_fault != nullptr);
}
}  // namespace testing_hooks

// ---- records ----
Json RecordingManifest::to_json() const {
  Json j = Json::object();
  j["recording_id"] = recording_id;
  j["status"] = status;
  j["created_at_ms"] = created_at_ms;
  j["segment_count"] = segment_count;
  j["lost_segment_count"] = lost_segment_count;
  j["lost_buffer_count"] = lost_buffer_count;
  j["loss_reported"] = loss_reported;
  return j;
}

// The id, status, creation time and segment count are required. The two loss counters and the loss
// flag may be absent and then read as 0 and false, so a manifest without them still loads. Unknown
// fields are ignored, and the status may be any text.
std::expected<RecordingManifest, std::string> RecordingManifest::from_json_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& o = *parsed;
  if (!o.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct RecordingManifest", shown(o)));
  RecordingManifest m;
  auto id = get_string(o, "recording_id");
  if (!id) return std::unexpected(id.error());
  auto status = get_string(o, "status");
  if (!status) return std::unexpected(status.error());
  auto created = require_u64(o, "created_at_ms");
  if (!created) return std::unexpected(created.error());
  auto count = require_u64(o, "segment_count");
  if (!count) return std::unexpected(count.error());
  auto lost_segments = get_u64(o, "lost_segment_count");
  if (!lost_segments) return std::unexpected(lost_segments.error());
  auto lost_buffers = get_u64(o, "lost_buffer_count");
  if (!lost_buffers) return std::unexpected(lost_buffers.error());
  bool reported = false;
  if (auto it = o.find("loss_reported"); it != o.end()) {
    if (!it->is_boolean()) return std::unexpected(mismatch("loss_reported", *it, "a boolean"));
    reported = it->get<bool>();
  }
  // Filled in only after all fields have passed, so no half-read manifest is returned.
  m.recording_id = std::move(*id);
  m.status = std::move(*status);
  m.created_at_ms = *created;
  m.segment_count = *count;
  m.lost_segment_count = lost_segments->value_or(0);
  m.lost_buffer_count = lost_buffers->value_or(0);
  m.loss_reported = reported;
  return m;
}

Json DeliveryContext::to_json() const {
  Json j = Json::object();
  j["session_uuid"] = session_uuid;
  j["client_instance_id"] = client_instance_id;
  return j;
}

// Both fields are required and must be strings. Callers that ask only whether a context is present
// treat a failure here as none.
std::expected<DeliveryContext, std::string> DeliveryContext::from_json_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& o = *parsed;
  if (!o.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct DeliveryContext", shown(o)));
  auto session = get_string(o, "session_uuid");
  if (!session) return std::unexpected(session.error());
  auto client = get_string(o, "client_instance_id");
  if (!client) return std::unexpected(client.error());
  return DeliveryContext{std::move(*session), std::move(*client)};
}

Json V3SegmentInfo::to_json() const {
  Json j = Json::object();
  j["segment_index"] = segment_index;
  j["byte_size"] = byte_size;
  return j;
}

// ---- paths and ids ----
std::expected<fs::path, std::string> v3_storage_root_from_data_dir(
    const std::expected<fs::path, std::string>& app_data_dir) {
  if (!app_data_dir) return std::unexpected("Failed to resolve app data dir: " + app_data_dir.error());
  // Appended as one text with its forward slash, as the folder layout names it.
  return fs::path(app_data_dir->string() + "/" + std::string(storage_root_relative));
}

std::expected<fs::path, std::string> v3_storage_root(const app::AppHandle& app) {
  return v3_storage_root_from_data_dir(app.app_data_dir());
}

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores. Since the id becomes a folder
// name, barring "/" and "." keeps it to a single path component: "a/b" and ".." are both refused.
std::expected<void, std::string> v3_validate_recording_id(std::string_view id) {
  if (id.empty() || id.size() > 64)
    return std::unexpected(std::string("Invalid recording id: empty or too long."));
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::unexpected(std::string("Invalid recording id: forbidden characters."));
  }
  return {};
}

// Only builds the path: the folder may not exist and is not created. Command handlers pass ids
// through here, which is where they get validated.
std::expected<fs::path, std::string> v3_recording_dir(const app::AppHandle& app, std::string_view id) {
  if (auto v = v3_validate_recording_id(id); !v) return std::unexpected(v.error());
  auto root = v3_storage_root(app);
  if (!root) return std::unexpected(root.error());
  return *root / std::string(id);
}

// Six digits are a minimum, not a limit: 7 gives "000007.wav" and 1000000 gives "1000000.wav".
// segment_index_of reads both back, and the two must change together.
std::string v3_segment_file_name(uint64_t index) { return fmt::format("{:06}.wav", index); }

// ---- atomic write ----
std::expected<void, std::string> v3_write_atomically(const fs::path& folder, std::string_view name,
                                                     const std::vector<uint8_t>& bytes) {
  fs::path target = folder / std::string(name);
  // Placed in the target's own folder, because a rename cannot cross file systems.
  fs::path temp = folder / temp_name_for(name);
  if (int err = injected_fault(target); err != 0) {
    // Behaves like a write that failed after the temporary file was created.
    ::unlink(temp.c_str());
    return std::unexpected("Failed to write file: " + os_text(err));
  }
  auto written = sarvo::fs::replace_file(target, temp, bytes, false);
  if (!written) {
    // The message names the step that failed; a failed directory sync is reported as a failed
    // rename.
    switch (written.error().step) {
      case sarvo::fs::WriteStep::CreateTemp:
        return std::unexpected("Failed to create temp file: " + written.error().cause);
      case sarvo::fs::WriteStep::Write:
        return std::unexpected("Failed to write file: " + written.error().cause);
      case sarvo::fs::WriteStep::Fsync:
        return std::unexpected("Failed to fsync file: " + written.error().cause);
      case sarvo::fs::WriteStep::Rename:
      case sarvo::fs::WriteStep::FsyncDir:
        return std::unexpected("Failed to rename file: " + written.error().cause);
    }
  }
  // Make the rename itself durable; the new content is in place whatever this answers.
  (void)sarvo::fs::fsync_directory(folder);
  return {};
}

// ---- manifest ----
std::expected<V3RecordingHandle, std::string> v3_create_recording_in(const fs::path& root,
                                                                     std::string_view id) {
  // Sampled first, so the creation time does not include a wait for the folder's lock.
  int64_t now = now_epoch_ms();
  if (auto v = v3_validate_recording_id(id); !v) return std::unexpected(v.error());
  fs::path folder = root / std::string(id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create directory: " + os_text(ec));

  FolderLock lock(folder);
  // Catches a live session in this process even if its folder looks empty; the scan below catches
  // recordings left on disk.
  if (key_is_claimed(lock.key()))
    return std::unexpected(fmt::format("A recording with id {} already exists.", id));
  // Only a delivery context set ahead of the start may already be there: old segments or an old
  // manifest must never mix into a new recording.
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("Failed to read recording dir: " + os_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read dir entry: " + os_text(ec));
    std::string name = it->path().filename().string();
    // Temporaries of the context file, such as "delivery.json.412-0.partial", are tolerated too.
    // They may belong to an interrupted context write and say nothing about an earlier recording.
    bool context = name == delivery_context_file_name ||
                   (name.starts_with(std::string(delivery_context_file_name) + ".") &&
                    name.ends_with(".partial"));
    if (!context) return std::unexpected(fmt::format("A recording with id {} already exists.", id));
  }
  if (ec) return std::unexpected("Failed to read dir entry: " + os_text(ec));

  V3RecordingHandle handle;
  handle.directory = folder;
  handle.recording_id = std::string(id);
  // A clock set before the epoch would turn into a huge unsigned number, so it is stored as 0.
  handle.created_at_ms = now > 0 ? static_cast<uint64_t>(now) : 0;
  // Claimed while the folder's lock is still held. If it came after the unlock, a removal could
  // delete the folder between the check and the claim. When the manifest write below fails, the
  // handle is destroyed and the claim goes with it.
  handle.claim = std::make_shared<RecordingClaim>(lock.key());
  if (auto w = write_manifest_file(folder, manifest_of(handle, status_recording)); !w)
    return std::unexpected(w.error());
  return handle;
}

std::expected<V3RecordingHandle, std::string> v3_create_recording(const app::AppHandle& app,
                                                                  std::string_view id) {
  // Checked before the root is resolved, so a bad id is reported as such even when the data
  // directory is unavailable.
  if (auto v = v3_validate_recording_id(id); !v) return std::unexpected(v.error());
  auto root = v3_storage_root(app);
  if (!root) return std::unexpected(root.error());
  return v3_create_recording_in(*root, id);
}

// An absent manifest is an empty optional, while an unreadable or malformed one is an error. No
// lock is taken here: a caller that will write back must already hold it.
std::expected<std::optional<RecordingManifest>, std::string> v3_read_manifest(const fs::path& folder) {
  auto read = read_whole(folder / std::string(manifest_file_name));
  if (read.outcome == ReadOutcome::Missing) return std::optional<RecordingManifest>{};
  if (read.outcome == ReadOutcome::Failed)
    return std::unexpected("Failed to read manifest: " + os_text(read.err));
  auto m = RecordingManifest::from_json_text(
      std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()));
  if (!m) return std::unexpected("Failed to parse manifest: " + m.error());
  return std::optional<RecordingManifest>(std::move(*m));
}

// Writes the session's view of the recording, merged with what is on disk. The handle is not
// updated, so values raised by others live only in the manifest and are merged anew at each write.
std::expected<void, std::string> v3_write_manifest(const V3RecordingHandle& handle,
                                                   std::string_view status) {
  RecordingManifest next = manifest_of(handle, status);
  // Tried before the lock is taken, so a handle that cannot be serialized fails without waiting or
  // touching the disk.
  auto check = serialize_manifest(next);
  if (!check) return std::unexpected(check.error());
  FolderLock lock(handle.directory);
  // Keep what others changed since: a final status, the loss report, raised counters.
  if (auto disk = v3_read_manifest(handle.directory); disk && *disk) {
    const RecordingManifest& d = **disk;
    next.status = merged_status(d.status, next.status);
    next.loss_reported = next.loss_reported || d.loss_reported;
    // The larger value wins instead of the sum, so writing the same handle twice counts nothing
    // twice: 4 in the handle and 6 on disk give 6.
    next.segment_count = std::max(next.segment_count, d.segment_count);
    next.lost_segment_count = std::max(next.lost_segment_count, d.lost_segment_count);
    next.lost_buffer_count = std::max(next.lost_buffer_count, d.lost_buffer_count);
  }
  return write_manifest_file(handle.directory, next);
}

// The segment goes to disk before the manifest counts it. After a crash in between, the manifest
// lacks a segment that exists, which start-up recovery makes good from the file name; the reverse
// order would count a segment that was never written.
std::expected<void, std::string> v3_write_segment_file(V3RecordingHandle& handle, uint64_t index,
                                                       const std::vector<uint8_t>& bytes) {
  if (auto w = v3_write_atomically(handle.directory, v3_segment_file_name(index), bytes); !w)
    return w;
  // The count is one past the highest index, not a number of files: writing index 4 gives 5 even
  // if index 2 is missing. The largest index is left out because adding 1 would wrap to 0.
  if (index != std::numeric_limits<uint64_t>::max())
    handle.segment_count = std::max(handle.segment_count, index + 1);
  return v3_write_manifest(handle, status_recording);
}

// Runs a change on the current manifest under the folder's lock and returns the result. The
// callback returns whether to write; false leaves the disk alone and still succeeds. It must not
// call anything that locks the same folder.
std::expected<RecordingManifest, std::string> update_manifest(const fs::path& folder,
                                                              std::string_view missing_text,
                                                              const ManifestChange& change) {
  FolderLock lock(folder);
  auto read = v3_read_manifest(folder);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(std::string(missing_text));
  RecordingManifest manifest = std::move(**read);
  // Kept aside because the callback may overwrite the status, and merged_status needs the one from
  // disk. A callback that sets "stopped" on a cancelled recording therefore still leaves it
  // cancelled.
  std::string before = manifest.status;
  bool write = false;
  try {
    write = change(manifest);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to update manifest: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Failed to update manifest: unexpected fault"));
  }
  if (!write) return manifest;
  manifest.status = merged_status(before, manifest.status);
  if (auto w = write_manifest_file(folder, manifest); !w) return std::unexpected(w.error());
  return manifest;
}

std::expected<void, std::string> v3_add_lost_buffers(const fs::path& folder, uint64_t count) {
  // Returns before the manifest is read, so adding nothing succeeds even when there is no
  // manifest.
  if (count == 0) return {};
  auto r = update_manifest(folder, "Cannot add lost buffers: manifest is missing.",
                           [count](RecordingManifest& m) {
                             // Stops at the maximum instead of wrapping: with room for 2 more,
                             // adding 5 adds 2.
                             uint64_t room = std::numeric_limits<uint64_t>::max() - m.lost_buffer_count;
                             m.lost_buffer_count += std::min(count, room);
                             return true;
                           });
  if (!r) return std::unexpected(r.error());
  return {};
}

// Cancelling wins over any status on disk and may be repeated.
std::expected<void, std::string> v3_mark_recording_cancelled(const fs::path& folder) {
  auto r = update_manifest(folder, "Cannot cancel recording: manifest is missing.",
                           [](RecordingManifest& m) {
                             m.status = status_cancelled;
                             return true;
                           });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> v3_mark_recording_blocked(const fs::path& folder) {
  auto r = update_manifest(folder, "Cannot block recording: manifest is missing.",
                           [](RecordingManifest& m) {
                             // Returning false skips a needless write; the caller still gets
                             // success, so success does not prove that the recording is now
                             // blocked.
                             if (m.status == status_cancelled) return false;  // already final
                             m.status = status_blocked;
                             return true;
                           });
  if (!r) return std::unexpected(r.error());
  return {};
}

// Blocks a recording that has no readable delivery context, and returns true only if it changed
// the status. v3_write_delivery_context takes the same lock, so either this call sees the new
// context or that one sees the block and lifts it.
std::expected<bool, std::string> v3_mark_recording_blocked_without_context(const fs::path& folder) {
  FolderLock lock(folder);
  auto context = v3_read_delivery_context(folder);
  // A context that cannot be read or parsed counts as none, so the recording can still be blocked.
  if (context && *context) return false;  // it arrived meanwhile
  auto read = v3_read_manifest(folder);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(std::string("Cannot block recording: manifest is missing."));
  RecordingManifest manifest = std::move(**read);
  // Capture may still be running, and a final status stays as it is.
  if (manifest.status == status_recording || manifest.status == status_cancelled ||
      manifest.status == status_blocked)
    return false;
  manifest.status = status_blocked;
  // Written directly, because update_manifest would take the lock this function already holds.
  if (auto w = write_manifest_file(folder, manifest); !w) return std::unexpected(w.error());
  return true;
}

// The flag is only ever raised: v3_write_manifest combines it with the value on disk, so a session
// whose handle still says false does not undo it.
std::expected<void, std::string> v3_mark_loss_reported(const fs::path& folder) {
  auto r = update_manifest(folder, "Cannot mark capture loss reported: manifest is missing.",
                           [](RecordingManifest& m) {
                             m.loss_reported = true;
                             return true;
                           });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The file's mere existence is the message that the writer reached its end. With no content to
// tear, it needs no temporary file, and creating it again succeeds.
std::expected<void, std::string> v3_write_finished_marker(const fs::path& folder) {
  fs::path marker = folder / std::string(finished_marker_file_name);
  if (int err = injected_fault(marker); err != 0)
    return std::unexpected("Failed to create temp file: " + os_text(err));
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("Failed to create temp file: " + os_text(errno));
  ::close(fd);
  (void)sarvo::fs::fsync_directory(folder);
  return {};
}

// The result is ignored on purpose, since the marker is usually optional to its callers and may
// not exist.
void v3_remove_finished_marker(const fs::path& folder) {
  ::unlink((folder / std::string(finished_marker_file_name)).c_str());
}

// Finishes a recording whose writer left the marker but whose manifest still says recording.
// Returns true only when this call made the change; without a marker it returns false and touches
// nothing.
std::expected<bool, std::string> v3_complete_finished_recording(const fs::path& folder,
                                                                uint64_t lost_segment_count,
                                                                uint64_t lost_buffer_count) {
  if (!exists_no_follow(folder / std::string(finished_marker_file_name))) return false;
  auto segments = list_segments_named(folder);
  if (!segments) return std::unexpected(segments.error());
  uint64_t covered = 0;
  for (const auto& s : *segments)
    if (s.index != std::numeric_limits<uint64_t>::max()) covered = std::max(covered, s.index + 1);
  bool completed = false;
  auto r = update_manifest(folder, "Cannot complete recording: manifest is missing.",
                           [&](RecordingManifest& m) {
                             // Another party may have settled the status already; then the
                             // manifest stays as it is and the marker is still removed below.
                             if (m.status != status_recording) return false;
                             m.status = status_stopped;
                             m.segment_count = std::max(m.segment_count, covered);
                             // The arguments are totals, not additions, so the larger value is
                             // kept and a repeated call does not count the losses twice.
                             m.lost_segment_count = std::max(m.lost_segment_count, lost_segment_count);
                             m.lost_buffer_count = std::max(m.lost_buffer_count, lost_buffer_count);
                             // Noted separately, because update_manifest succeeds whether or not
                             // the callback asked for a write.
                             completed = true;
                             return true;
                           });
  if (!r) return std::unexpected(r.error());
  // Only after the manifest is written: on a failure above, the marker stays and a later attempt
  // can still finish the recording.
  v3_remove_finished_marker(folder);
  return completed;
}

// ---- delivery context ----
std::expected<std::optional<DeliveryContext>, std::string> v3_read_delivery_context(
    const fs::path& folder) {
  auto read = read_whole(folder / std::string(delivery_context_file_name));
  if (read.outcome == ReadOutcome::Missing) return std::optional<DeliveryContext>{};
  if (read.outcome == ReadOutcome::Failed)
    return std::unexpected("Failed to read delivery context: " + os_text(read.err));
  auto c = DeliveryContext::from_json_text(
      std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()));
  if (!c) return std::unexpected("Failed to parse delivery context: " + c.error());
  return std::optional<DeliveryContext>(std::move(*c));
}

// Stores the context and, if its absence had blocked the recording, marks it stopped again. It may
// run before the recording starts, which is why it creates the folder and does not require a
// manifest.
std::expected<void, std::string> v3_write_delivery_context(const fs::path& folder,
                                                           const DeliveryContext& context) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create directory: " + os_text(ec));
  std::vector<uint8_t> bytes;
  try {
    std::string text = context.to_json().dump();
    bytes.assign(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize delivery context: {}", e.what()));
  }
  // Covers the look at the old context, the write and the status change as one step, so a block
  // cannot be set between them.
  FolderLock lock(folder);
  // Was the recording waiting for this? Without a readable context the delivery pass blocks a
  // finished recording; that block is lifted now that the context is here.
  auto before = v3_read_delivery_context(folder);
  bool had_context = before && *before;
  if (auto w = v3_write_atomically(folder, delivery_context_file_name, bytes); !w) return w;
  // A context was already there, so a block must have another cause and stays.
  if (had_context) return {};
  auto manifest = v3_read_manifest(folder);
  // The context itself is stored by now, so a missing or unreadable manifest is no failure of this
  // call.
  if (!manifest || !*manifest || (*manifest)->status != status_blocked) return {};
  RecordingManifest revived = std::move(**manifest);
  // The one place where "blocked" gives way to "stopped". It has to go through
  // write_manifest_file, since merged_status would turn the status back to "blocked".
  revived.status = status_stopped;
  if (auto w = write_manifest_file(folder, revived); !w) return std::unexpected(w.error());
  log::info(purge_log_target,
            "audio_v3 delivery context: recording {} was blocked for want of a delivery context; "
            "marked it stopped again for delivery.",
            revived.recording_id);
  return {};
}

// ---- listings, segments, removal ----
std::expected<std::vector<std::string>, std::string> v3_list_recordings(const fs::path& root) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return std::unexpected("Failed to read storage root: " + os_text(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read storage root entry: " + os_text(ec));
    // The entry's own type, as the directory listing gives it: no lstat of each recording
    // folder (a symlink is never a recording, so nothing is followed).
    std::error_code kind_ec;
    // The symlink test comes first because is_directory follows links. An entry whose kind cannot
    // be told is skipped.
    if (it->is_symlink(kind_ec) || kind_ec || !it->is_directory(kind_ec) || kind_ec) continue;
    std::string name = it->path().filename().string();
    // Folders whose names could not be recording ids are ignored, so a purge never touches them.
    if (!v3_validate_recording_id(name)) continue;
    ids.push_back(std::move(name));
  }
  if (ec) return std::unexpected("Failed to read storage root entry: " + os_text(ec));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<std::vector<SegmentFile>, std::string> v3_list_segment_files(const fs::path& folder) {
  auto named = list_segments_named(folder);
  if (!named) return std::unexpected(named.error());
  std::vector<SegmentFile> out;
  out.reserve(named->size());
  for (const auto& s : *named) out.push_back({s.index, s.size});
  return out;
}

std::expected<std::vector<uint8_t>, std::string> v3_read_segment(const fs::path& folder,
                                                                 uint64_t index) {
  auto read = read_whole(folder / v3_segment_file_name(index));
  // A missing file fails too; read_whole keeps its errno, so the text still gives the cause.
  if (read.outcome != ReadOutcome::Ok)
    return std::unexpected(fmt::format("Failed to read segment {}: {}", index, os_text(read.err)));
  // Moved explicitly: a member of a local is not moved by a plain return, and the whole segment
  // would be copied.
  return std::move(read.bytes);
}

// Reads a segment without its header into a string that the caller can reuse. Returns all bytes
// read, header included: with header_bytes 100 and an 1100-byte file, rest holds 1000 and the
// result is 1100. A result below header_bytes means that the file ends inside the header, and rest
// is then empty.
std::expected<uint64_t, std::string> v3_read_segment_after_header(const fs::path& folder, uint64_t index,
                                                                  std::size_t header_bytes, std::string& rest) {
  rest.clear();
  // Clears the string, so no partial audio is left behind with an error.
  auto failed = [&](int err) {
    rest.clear();
    return std::unexpected(fmt::format("Failed to read segment {}: {}", index, os_text(err)));
  };
  int fd = ::open((folder / v3_segment_file_name(index)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // Shared with the lambda below: once set, it ends the current fill and the loop around it.
  int err = 0;
  // Reads into [got, n) until the buffer is full or the file ends; returns the bytes held.
  auto fill = [&](char* data, std::size_t n, std::size_t got) {
    while (got < n && err == 0) {
      ssize_t r = ::read(fd, data + got, n - got);
      if (r < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  std::vector<char> header(header_bytes);
  std::size_t head = fill(header.data(), header.size(), 0);
  std::size_t got = 0;
  if (err == 0 && head == header_bytes) {
    struct stat st{};
    std::size_t room = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= header_bytes)
      room = static_cast<std::size_t>(st.st_size) - header_bytes + 1;  // one byte more: the end shows at once
    // The string's bytes are never zeroed first: the read writes them.
    bool full = true;
    while (err == 0 && full) {
      // Growing keeps the bytes already in the string, and the read goes on at offset got. The
      // returned count becomes the string's length, so unfilled room is never exposed.
      rest.resize_and_overwrite(room, [&](char* data, std::size_t n) { return got = fill(data, n, got); });
      // A completely full buffer may mean that the file grew, so the room doubles and reading goes
      // on; a partly filled one has met the end of the file.
      full = got == room;
      room *= 2;
    }
  }
  ::close(fd);
  if (err != 0) return failed(err);
  return static_cast<uint64_t>(head + got);
}

// A segment that is already gone counts as deleted, so the call can be repeated.
std::expected<void, std::string> v3_delete_segment(const fs::path& folder, uint64_t index) {
  fs::path file = folder / v3_segment_file_name(index);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("Failed to delete segment {}: {}", index, os_text(errno)));
  return {};
}

// Returns how many files this call removed. It stops at the first real failure, leaving the
// remaining segments in place.
std::expected<uint64_t, std::string> v3_delete_all_segments(const fs::path& folder) {
  auto named = list_segments_named(folder);
  if (!named) return std::unexpected(named.error());
  uint64_t deleted = 0;
  for (const auto& s : *named) {
    // Uses the listed name and not one rebuilt from the index, since "0000012.wav" would come back
    // as "000012.wav" and be missed.
    if (::unlink((folder / s.name).c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(fmt::format("Failed to delete segment {}: {}", s.index, os_text(errno)));
    }
    deleted++;
  }
  return deleted;
}

// Removes the folder and everything in it. The claim is tested under the folder's lock, the same
// one that creation holds while it claims, so a starting recording cannot lose its folder here.
std::expected<void, std::string> v3_remove_recording_dir(const fs::path& folder) {
  FolderLock lock(folder);
  if (key_is_claimed(lock.key()))
    return std::unexpected(
        std::string("Failed to remove recording dir: the recording is being written."));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("Failed to remove recording dir: " + os_text(ec));
  return {};
}

// ---- start-up recovery ----
bool v3_segment_file_is_whole(const std::vector<uint8_t>& header, uint64_t file_size) {
  namespace wav = disk_writer;
  // The size test must come first: the subtraction below would wrap for a file shorter than a
  // header.
  if (file_size < wav::wav_header_bytes || header.size() < wav::wav_header_bytes) return false;
  uint64_t pcm = file_size - wav::wav_header_bytes;
  // Samples take two bytes, so 7 bytes of audio mean a write cut mid-sample. More than one
  // segment's worth is refused as well.
  if (pcm % 2 != 0 || pcm > wav::segment_bytes) return false;
  // Rebuilds the header that this length of audio should have. A file whose header announces a
  // different length than it holds fails the comparison.
  auto expected = wav::v3_wav_header(pcm);
  return std::equal(expected.begin(), expected.end(), header.begin());
}

namespace {

// The index of a temporary file of an interrupted segment write ("000003.wav.<tag>.partial").
std::optional<uint64_t> partial_segment_index_of(std::string_view name) {
  if (!name.ends_with(".partial")) return std::nullopt;
  auto at = name.find(".wav.");
  if (at == std::string_view::npos) return std::nullopt;
  // In "000003.wav.412-7.partial" the match is at 6, so the first 10 characters, "000003.wav", are
  // parsed and give 3. Temporaries of the manifest or the context have no ".wav." and give
  // nothing.
  return segment_index_of(name.substr(0, at + 4));
}

// Returns as many of the first bytes as could be read, or none if the file cannot be opened. The
// shorter result needs no error of its own, because v3_segment_file_is_whole refuses it.
std::vector<uint8_t> read_head(const fs::path& path, std::size_t bytes) {
  std::vector<uint8_t> out(bytes);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::read(fd, out.data() + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

// Settles a folder that still says recording although no session here writes it. It sorts the
// files, counts what was lost, then either removes the folder or deletes the debris and marks it
// stopped. Example without a marker: whole 0, 1, 3, torn 2, interrupted 3 and 4 give lost indices
// 2 and 4, and a segment count of at least 4.
std::expected<SalvageOutcome, std::string> v3_salvage_unfinished_recording(const fs::path& folder) {
  SalvageOutcome out;
  FolderLock lock(folder);
  if (key_is_claimed(lock.key()))
    return std::unexpected(std::string("the recording is being written by a live session"));
  auto read = v3_read_manifest(folder);
  if (!read) return std::unexpected(read.error());
  // Nothing to recover: the result goes back without a kind being set here, and the folder is
  // untouched.
  if (!*read || (*read)->status != status_recording) return out;
  RecordingManifest manifest = std::move(**read);
  out.writer_finished = exists_no_follow(folder / std::string(finished_marker_file_name));

  // Sort the folder's files: whole segments stay, torn ones and temporaries go.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("Failed to read recording dir: " + os_text(ec));
  // Names are only collected during the scan. Deleting waits until the scan is complete and it is
  // decided whether the folder stays.
  std::vector<std::string> doomed;
  std::vector<uint64_t> whole, torn, interrupted;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read dir entry: " + os_text(ec));
    std::string name = it->path().filename().string();
    if (name.ends_with(".partial")) {
      // Covers every temporary, including those of the manifest and the context, but only segment
      // temporaries yield an index.
      doomed.push_back(name);
      if (auto index = partial_segment_index_of(name)) interrupted.push_back(*index);
      continue;
    }
    auto index = segment_index_of(name);
    if (!index) continue;
    struct stat st{};
    // lstat together with S_ISREG means that a symlink or a directory with a segment's name is
    // treated as torn.
    bool regular = ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && v3_segment_file_is_whole(read_head(it->path(), disk_writer::wav_header_bytes),
                                            static_cast<uint64_t>(st.st_size))) {
      whole.push_back(*index);
    } else {
      doomed.push_back(name);
      torn.push_back(*index);
    }
  }
  if (ec) return std::unexpected("Failed to read dir entry: " + os_text(ec));

  // Count each lost index once; an interrupted write whose segment is whole on disk lost nothing,
  // and a finished writer has already counted its failed writes.
  std::sort(whole.begin(), whole.end());
  auto is_whole = [&](uint64_t i) { return std::binary_search(whole.begin(), whole.end(), i); };
  std::vector<uint64_t> lost;
  for (uint64_t i : torn)
    if (!is_whole(i)) lost.push_back(i);
  if (!out.writer_finished)
    for (uint64_t i : interrupted)
      if (!is_whole(i)) lost.push_back(i);
  // unique removes only neighbouring duplicates, so the sort must come first. An index that is
  // both torn and interrupted then counts once.
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());

  // Starts from the manifest's count, so segments that it already counted stay counted even if
  // their files are gone.
  uint64_t covered = manifest.segment_count;
  for (uint64_t i : whole)
    if (i != std::numeric_limits<uint64_t>::max()) covered = std::max(covered, i + 1);
  out.whole_segments = whole.size();
  out.dropped_segments = lost.size();
  out.segment_count = covered;

  // Zero means that no whole segment exists and the manifest never counted one. A finished
  // writer's folder is kept even then, as stopped and with its loss counts.
  if (covered == 0 && !out.writer_finished) {
    // Not one segment was ever written: nothing to deliver.
    std::error_code rm;
    fs::remove_all(folder, rm);
    if (rm && rm != std::errc::no_such_file_or_directory)
      return std::unexpected("Failed to remove recording dir: " + os_text(rm));
    out.kind = SalvageOutcome::Kind::Removed;
    return out;
  }

  // Done while the manifest still says recording, so if a deletion fails, the next start-up takes
  // up this folder again.
  for (const auto& name : doomed) {
    if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("Failed to delete {}: {}", name, os_text(errno)));
  }
  manifest.status = status_stopped;
  manifest.segment_count = covered;
  // Added to the stored count up to the maximum, so it cannot wrap.
  uint64_t room = std::numeric_limits<uint64_t>::max() - manifest.lost_segment_count;
  manifest.lost_segment_count += std::min<uint64_t>(lost.size(), room);
  // No status merge is needed, as the status was read as recording under this same lock. The
  // marker goes last, so a failed write leaves it for the next attempt.
  if (auto w = write_manifest_file(folder, manifest); !w) return std::unexpected(w.error());
  v3_remove_finished_marker(folder);
  out.kind = SalvageOutcome::Kind::Stopped;
  return out;
}

// Returns only the number of folders removed, not of those finished as stopped. A recording that
// fails is logged and skipped, so it does not hold up the rest.
uint64_t v3_purge_orphan_recordings(const fs::path& root) {
  auto ids = v3_list_recordings(root);
  if (!ids) {
    log::warn(purge_log_target, "audio_v3 startup purge: cannot list storage root: {}", ids.error());
    return 0;
  }
  uint64_t removed = 0;
  for (const auto& id : *ids) {
    fs::path folder = root / id;
    auto manifest = v3_read_manifest(folder);
    if (!manifest) {
      log::warn(purge_log_target, "audio_v3 startup purge: manifest read failed for {}: {}", id,
                manifest.error());
      continue;
    }
    // A cheap first look without the lock; recovery reads the manifest again under it. A folder
    // without a manifest is left alone, as it may hold a delivery context set ahead of its
    // recording.
    if (!*manifest || (*manifest)->status != status_recording) continue;
    auto salvaged = v3_salvage_unfinished_recording(folder);
    if (!salvaged) {
      // Tells a failed removal from a failed recovery by the start of the error text, so this
      // prefix must match the one that v3_salvage_unfinished_recording produces.
      if (salvaged.error().starts_with("Failed to remove recording dir: "))
        log::warn(purge_log_target, "audio_v3 startup purge: failed to remove orphan {}: {}", id,
                  salvaged.error());
      else
        log::warn(purge_log_target, "audio_v3 startup salvage: failed to finish recording {}: {}",
                  id, salvaged.error());
      continue;
    }
    switch (salvaged->kind) {
      case SalvageOutcome::Kind::Removed:
        removed++;
        break;
      case SalvageOutcome::Kind::Stopped:
        if (salvaged->writer_finished)
          // A session that reached its end but could not write its last manifest.
          log::warn(purge_log_target,
                    "audio_v3 startup purge: kept finished recording {} whose final manifest write "
                    "had failed; marked it stopped.",
                    id);
        else
          log::warn(purge_log_target,
                    "audio_v3 startup salvage: recording {} was interrupted during capture; "
                    "finished it as stopped with {} whole segment(s), {} torn segment(s) dropped.",
                    id, salvaged->whole_segments, salvaged->dropped_segments);
        break;
      // The status changed between the first look and the locked read, so there is nothing to
      // report.
      case SalvageOutcome::Kind::NotUnfinished:
        break;
    }
  }
  return removed;
}

static uint64_t startup_purge_unguarded(const app::AppHandle& app);

// Wraps the real purge so that no exception reaches start-up. A result of 0 can therefore mean
// nothing removed or a purge that could not run.
uint64_t v3_startup_purge(const app::AppHandle& app) {
  try {
    return startup_purge_unguarded(app);
  } catch (...) {
    return 0;  // start-up never fails here
  }
}

static uint64_t startup_purge_unguarded(const app::AppHandle& app) {
  auto root = v3_storage_root(app);
  if (!root) {
    log::warn(recorder_log_target, "audio_v3 startup purge: cannot resolve storage root: {}",
              root.error());
    return 0;
  }
  return v3_purge_orphan_recordings(*root);
}

}  // namespace sarvo::audio_v3::recording::storage
