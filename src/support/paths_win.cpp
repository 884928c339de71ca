// The application data folder on Windows: the user's roaming application data folder joined with
// the application identifier.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "support/paths.h"
#include "support/win_text_win.h"

namespace sarvo {

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    if (folder) CoTaskMemFree(folder);
    return std::unexpected("unknown roaming application data folder: " + win::hresult_text(hr));
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path / app_identifier;
}

}  // namespace sarvo
