// Where a download the user saves is written until it is complete: a folder only the owner can
// enter, beside the chosen file, so that neither the partial nor the finished file is ever
// readable by another user. Once complete the file gets its final permissions (the replaced
// file's, else owner read and write only) and is moved over the chosen name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace sarvo::platform::shell {

struct PrivateDownload {
  std::filesystem::path target;  // the file the user chose (a link there is followed)
  std::filesystem::path folder;  // the private folder beside it
  std::filesystem::path file;    // where the download is written: inside `folder`
};

// Makes the private folder beside `chosen`. Fails with the system's reason when it cannot be made
// (a folder that may not be written), or when `chosen` names a folder.
std::expected<PrivateDownload, std::string> prepare_private_download(const std::filesystem::path& chosen);

// Moves the complete download over the target and removes the private folder. On failure the
// target keeps what it held, and the private folder is removed.
std::expected<void, std::string> finish_private_download(const PrivateDownload& download);

// Removes the private folder and whatever a failed or cancelled download left in it.
void abandon_private_download(const PrivateDownload& download);

}  // namespace sarvo::platform::shell
