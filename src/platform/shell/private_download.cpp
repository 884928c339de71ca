#include "platform/shell/private_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "support/fs.h"

namespace sarvo::platform::shell {

std::expected<PrivateDownload, std::string> prepare_private_download(const std::filesystem::path& chosen) {
  std::error_code ec;
  std::filesystem::path target = chosen;
  // Replace the file a link points to, not the link itself, as writing through it would.
  if (std::filesystem::is_symlink(chosen, ec)) {
    target = std::filesystem::weakly_canonical(chosen, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (std::filesystem::is_directory(target, ec)) return std::unexpected(fs::errno_text(EISDIR));
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // mkdtemp makes the folder with mode 0700 whatever the umask.
  std::string pattern = (parent / ".download-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return std::unexpected(fs::errno_text(errno));
  PrivateDownload download;
  download.target = target;
  download.folder = name.data();
  download.file = download.folder / (target.filename().empty() ? std::filesystem::path("download") : target.filename());
  return download;
}

void abandon_private_download(const PrivateDownload& download) {
  std::error_code ec;
  std::filesystem::remove_all(download.folder, ec);
}

std::expected<void, std::string> finish_private_download(const PrivateDownload& download) {
  auto fail = [&](int err) -> std::expected<void, std::string> {
    abandon_private_download(download);
    return std::unexpected(fs::errno_text(err));
  };
  // A replaced file keeps its permissions; a new one is its owner's alone.
  struct stat existing{};
  mode_t mode = S_IRUSR | S_IWUSR;
  if (::stat(download.target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return fail(EISDIR);
    mode = existing.st_mode & 07777;
  }
  if (::chmod(download.file.c_str(), mode) != 0) return fail(errno);
  if (::rename(download.file.c_str(), download.target.c_str()) != 0) return fail(errno);
  abandon_private_download(download);
  auto parent = download.target.parent_path();
  // The file is in place; a folder that cannot be flushed does not undo that.
  (void)fs::fsync_directory(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

}  // namespace sarvo::platform::shell
