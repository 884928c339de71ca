// File replacement on Windows: the temporary file is written and flushed through the system's
// own calls, then moved over the target with a write-through rename.
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "support/fs.h"
#include "support/win_text_win.h"

namespace sarvo::fs {

// Takes C runtime errno values, as read_file gets them; codes from GetLastError() are a different
// numbering and go through win::error_text instead.
std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

std::expected<void, std::string> fsync_directory(const std::filesystem::path& dir) {
  // Windows has no flush of a folder for ordinary users; the rename below is written through
  // (MOVEFILE_WRITE_THROUGH), which is what the flush of the folder stands for elsewhere.
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::error_text(GetLastError()));
  return {};
}

std::expected<void, WriteError> write_flushed_file(const std::filesystem::path& temp,
                                                   std::span<const uint8_t> data) {
  // CREATE_ALWAYS empties a leftover temporary file of the same name, and the share mode of 0
  // keeps others from opening it until the handle is closed.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(WriteError{WriteStep::CreateTemp, win::error_text(GetLastError())});
  // The handle is closed before the delete, because a file opened without delete sharing can't be
  // deleted while that handle is open. `err` is read by the caller before either call can replace
  // the last error.
  auto fail = [&](WriteStep step, DWORD err) -> std::expected<void, WriteError> {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(temp.c_str());
    return std::unexpected(WriteError{step, win::error_text(err)});
  };
  std::size_t written = 0;
  while (written < data.size()) {
    // WriteFile takes a 32-bit length, so a larger size would be cut off by the cast. Chunks stop
    // at 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, data.data() + written, chunk, &n, nullptr)) return fail(WriteStep::Write, GetLastError());
    written += n;
  }
  if (!FlushFileBuffers(file)) return fail(WriteStep::Fsync, GetLastError());
  if (!CloseHandle(file)) {
    // Tells `fail` not to close the handle again; it still deletes the temporary file.
    file = INVALID_HANDLE_VALUE;
    return fail(WriteStep::Fsync, GetLastError());
  }
  return {};
}

std::expected<void, WriteError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::span<const uint8_t> data, bool flush_parent) {
  if (auto w = write_flushed_file(temp, data); !w) return w;
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved first, since DeleteFileW may set its own last error.
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return std::unexpected(WriteError{WriteStep::Rename, win::error_text(err)});
  }
  if (flush_parent) {
    auto parent = target.parent_path();
    // By now the rename has taken effect, so an FsyncDir error leaves the new content in the
    // target.
    if (auto r = fsync_directory(parent.empty() ? "." : parent); !r)
      return std::unexpected(WriteError{WriteStep::FsyncDir, r.error()});
  }
  return {};
}

std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno on a failed open; ENOENT stands in for zero, whose text would
  // not describe an error.
  if (!in) return std::unexpected(errno_text(errno ? errno : ENOENT));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text(errno));
  return bytes;
}

}  // namespace sarvo::fs
