/*
 * Replaces a file's content by way of a temporary file, so the target's name never points at
 * half-written data. The order is fixed: write, fsync and close the temporary file, rename it over
 * the target, then fsync the parent folder if asked. Flushing before the rename matters, since a
 * crash could otherwise leave the target incomplete. Errors carry the step reached and the
 * system's text.
 */
#include "support/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace sarvo::fs {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

std::expected<void, std::string> fsync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int rc = ::fsync(fd);
  // close() may overwrite errno, so the reason from fsync() is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, WriteError> write_flushed_file(const std::filesystem::path& temp,
                                                   std::span<const uint8_t> data) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(WriteError{WriteStep::CreateTemp, errno_text(errno)});
  // `err` is taken by value, so errno is read before close() and unlink() can change it.
  auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(WriteError{step, errno_text(err)});
  };
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteStep::Write, errno);
    }
    // A write may be short: if 4 of 10 bytes are taken, the next call starts at offset 4 with 6
    // left.
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(WriteStep::Fsync, errno);
  if (::close(fd) != 0) {
    // `fail` sees this through its reference capture and skips a second close(), which could hit a
    // descriptor number already reused by another thread.
    fd = -1;
    return fail(WriteStep::Fsync, errno);
  }
  return {};
}

std::expected<void, WriteError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::span<const uint8_t> data, bool flush_parent) {
  if (auto w = write_flushed_file(temp, data); !w) return w;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(WriteError{WriteStep::Rename, errno_text(err)});
  }
  if (flush_parent) {
    auto parent = target.parent_path();
    // A bare file name has an empty parent path, which means the current folder.
    if (auto r = fsync_directory(parent.empty() ? "." : parent); !r)
      return std::unexpected(WriteError{WriteStep::FsyncDir, r.error()});
  }
  return {};
}

std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text(errno ? errno : ENOENT));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text(errno));
  return bytes;
}

}  // namespace sarvo::fs
