// File replacement: write a temporary file beside the target, flush it, rename it over the target.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sarvo::fs {

enum class WriteStep { CreateTemp, Write, Fsync, Rename, FsyncDir };

struct WriteError {
  WriteStep step;
  std::string cause;  // the operating system's reason
};

// Writes `data` to `temp`, flushes it to disk and renames it over `target`. On any failure the
// temporary file is removed and the target keeps its previous content. With `flush_parent` the
// folder is flushed after the rename as well.
std::expected<void, WriteError> replace_file(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::span<const uint8_t> data, bool flush_parent);

// The first half of a replacement: writes `data` to a new `temp` and flushes it to disk. On any
// failure `temp` is removed.
std::expected<void, WriteError> write_flushed_file(const std::filesystem::path& temp,
                                                   std::span<const uint8_t> data);

std::expected<void, std::string> fsync_directory(const std::filesystem::path& dir);

std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path);

// The text of errno for messages.
std::string errno_text(int err);

}  // namespace sarvo::fs
