/*
 * Checks an exported document, asks the user where to put it and writes it there.
 * `validate_export_document` comes first and yields the format that `save_document_with_dialog`
 * shows as its filter; the dialog function does not check name or body again. The chosen path then
 * goes to `write_document_file`, which fills a temporary file and renames it over the target. Its
 * error text goes no further: the dialog function replaces it with a fixed sentence.
 */
#include "document_export/document_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/dialog/file_uri.h"
#include "support/fs.h"

namespace sarvo::document_export {
namespace {

bool name_character_allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool starts_with_bytes(std::span<const uint8_t> body, std::initializer_list<uint8_t> prefix) {
  if (body.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (uint8_t b : prefix)
    if (body[i++] != b) return false;
  return true;
}

// The temporary file's name beside the target: hidden, unique per process and call.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  // The process id tells running processes apart; the counter tells apart calls that read the same
  // clock value.
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  auto name = fmt::format(".{}.{}-{}-{}.partial", target.filename().string(), ::getpid(), stamp,
                          counter.fetch_add(1));
  // It has to be the same folder: `rename` replaces a file in one step only within one file
  // system.
  return target.parent_path() / name;
}

}  // namespace

std::expected<ExportDocumentFormat, std::string> validate_export_document(
    std::string_view file_name, std::span<const uint8_t> body) {
  // The allowed characters leave out `/`, so the name cannot lead into another folder.
  bool name_ok = file_name.size() >= min_name_bytes && file_name.size() <= max_name_bytes &&
                 file_name.starts_with("sarvo-") &&
                 file_name.find("..") == std::string_view::npos;
  for (char c : file_name) name_ok = name_ok && name_character_allowed(c);
  if (!name_ok || body.size() > max_document_bytes)
    return std::unexpected(std::string("Invalid document export"));
  // Name and opening bytes must agree: a body starting with `%PDF-` but named `sarvo-a.docx` is
  // unsupported, and so is `sarvo-a.PDF`, as the ending is compared with its case.
  if (file_name.ends_with(".pdf") && starts_with_bytes(body, {'%', 'P', 'D', 'F', '-'}))
    return pdf_format;
  if (file_name.ends_with(".docx") && starts_with_bytes(body, {0x50, 0x4B, 0x03, 0x04}))
    return word_format;
  return std::unexpected(std::string("Unsupported document export"));
}

std::expected<void, std::string> write_document_file(const std::filesystem::path& chosen,
                                                     std::span<const uint8_t> body) {
  std::error_code ec;
  // Replace the file a link points to, not the link itself, as writing through it would.
  std::filesystem::path target = chosen;
  if (std::filesystem::is_symlink(chosen, ec)) {
    auto resolved = std::filesystem::weakly_canonical(chosen, ec);
    if (ec) return std::unexpected(ec.message());
    target = resolved;
  }
  // An existing file that may not be written stays as it is, as an in-place write would leave it.
  struct stat existing{};
  bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(fs::errno_text(EISDIR));
    // `rename` needs write permission on the folder, not on the file, so without this test a
    // read-only file would be replaced.
    if (::access(target.c_str(), W_OK) != 0) return std::unexpected(fs::errno_text(errno));
  }
  auto temp = temporary_sibling(target);
  // A new document is its owner's alone, whatever the umask: it holds clinical notes.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(fs::errno_text(errno));
  // Takes the error as a value, since `close` and `unlink` may change `errno`. It captures `fd` by
  // reference and so sees the -1 set after closing.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fs::errno_text(err));
  };
  // The replaced file keeps its permissions.
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < body.size()) {
    // `write` may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
    // last 4.
    ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the target's name does not point to data that
  // did not reach the disk.
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  // Keeps `fail` from closing the number again, which another thread may have been given by then.
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  auto parent = target.parent_path();
  // The document is in place; a folder that cannot be flushed does not undo that.
  (void)fs::fsync_directory(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

std::expected<bool, std::string> save_document_with_dialog(const app::AppHandle& app,
                                                           std::string_view file_name,
                                                           std::span<const uint8_t> body,
                                                           ExportDocumentFormat format) {
  platform::shell::SaveDialogOptions options;
  options.default_name = std::string(file_name);
  options.filter_name = std::string(format.label);
  options.filter_extensions = {std::string(format.extension)};
  auto answer = app.shell().save_dialog(options);
  if (!answer) {
    // This one text is passed on unchanged; other dialog errors become the fixed sentence.
    if (answer.error() == platform::dialog::invalid_destination_text)
      return std::unexpected(answer.error());
    return std::unexpected(std::string("Could not save document"));
  }
  if (!answer->has_value()) return false;
  const std::filesystem::path& path = **answer;
  if (!path.is_absolute() || path.filename().empty())
    return std::unexpected(std::string(platform::dialog::invalid_destination_text));
  if (!write_document_file(path, body)) return std::unexpected(std::string("Could not save document"));
  return true;
}

}  // namespace sarvo::document_export
