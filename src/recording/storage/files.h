// File operations of the v2 store: whole-file replacement through a temporary file, reads,
// removals, and the per-recording lock that serialises changes to one recording's files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "recording/storage/records.h"

namespace sarvo::recording::storage {

// The display text of a file-system error: its message and " (os error N)".
std::string io_error_message(const std::error_code& ec);
std::string io_error_message(int err);

// Replaces `target` with `bytes`: a temporary file ".{name}.tmp-{pid}-{nanos}" beside it is
// written, flushed, and renamed over the target (which is never removed first, so a crash leaves
// either the old or the new file whole); the folder is flushed afterwards.
Result<void> write_file_atomically(const std::filesystem::path& target,
                                   std::span<const uint8_t> bytes);

// The same replacement in two steps, for changes that must not begin before every new file is
// safely on disk: `prepare` writes and flushes the temporary file, `commit` renames it over the
// target and flushes the folder. A replacement that is never committed removes its temporary
// file when it goes.
class PreparedReplacement {
 public:
  static Result<PreparedReplacement> prepare(const std::filesystem::path& target,
                                             std::span<const uint8_t> bytes);
  PreparedReplacement(PreparedReplacement&& other) noexcept;
  PreparedReplacement& operator=(PreparedReplacement&&) = delete;
  PreparedReplacement(const PreparedReplacement&) = delete;
  ~PreparedReplacement();
  Result<void> commit();

 private:
  PreparedReplacement(std::filesystem::path target, std::filesystem::path temp);
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once renamed or handed on
};
// The temporary name used for a replacement of `target` (exposed for tests).
std::string temporary_name_for(const std::filesystem::path& target, unsigned long long nanos);

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path);
Result<std::string> read_text_file(const std::filesystem::path& path);

// Removes one file; a missing file counts as removed.
Result<void> remove_file_if_present(const std::filesystem::path& path);
// Removes the folder only when it holds no entry at all; never fails.
void remove_dir_if_empty(const std::filesystem::path& dir);

// Flushes a folder's entries (creations, renames, removals) to the device.
Result<void> flush_folder(const std::filesystem::path& dir);

// True when the path's metadata can be read (it exists, following links).
bool path_examinable(const std::filesystem::path& path);

// One lock per recording folder, shared by every writer in the process: the capture worker, the
// command thread, the sync passes. Every read-modify-write of a record and every change of a
// segment's files runs under it, so overlapping writers never lose each other's changes.
class RecordLock {
 public:
  explicit RecordLock(const std::filesystem::path& record_dir);
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace sarvo::recording::storage
