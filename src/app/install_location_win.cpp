// The install-location status on Windows: the tests run on the text of the executable's path as
// the system reports it (GetModuleFileNameW), HOME, USERPROFILE, TEMP and TMP. Reason codes, in
// the order they are tested:
//   "windows_downloads"    below <home>/downloads/ (home: HOME, else USERPROFILE; with neither:
//                          the path contains "/downloads/")
//   "windows_desktop"      the same rule with "desktop"
//   "windows_temp"         equal to or below the folder named by TEMP or TMP, or containing
//                          "/appdata/local/temp/" or "/windows/temp/"
//   "windows_recycle_bin"  containing "/$recycle.bin/"
// All comparisons run on the lower-cased normalised texts (Unicode lower case); no separator is
// trimmed and nothing is made canonical.
#include <windows.h>

#include <cstdlib>

#include "app/install_location.h"
#include "build_settings.h"
#include "support/win_text_win.h"

namespace sarvo::app {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Valid UTF-8 (the strict decoder refuses anything else).
bool valid_utf8(std::string_view text) {
  if (text.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return lowercase_text(normalize_path_separators(*value));
}

// The folder holding the executable: the path up to its last separator (either kind); none when
// the path has no separator or is a root alone ("C:\").
std::optional<std::string> parent_of(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  if (slash + 1 == path.size()) return std::nullopt;  // a path that ends with a separator: a folder
  // "C:\x.exe" has the parent "C:\" (the root keeps its separator).
  if (parent.size() == 2 && parent[1] == ':') return std::string(path.substr(0, slash + 1));
  if (parent.empty()) return std::string(path.substr(0, 1));
  return std::string(parent);
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    std::wstring wide_name = win::to_wide(name);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;  // unset (an empty value reports size 1)
    std::wstring value(size, L'\0');
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(n);
    // A value that is not valid UTF-16 is handed on as bytes that are not valid UTF-8, so the
    // rules treat it as unset.
    if (!win::valid_utf16(value)) return std::string("\xFF");
    return win::to_utf8(value);
  };
}

std::string normalize_path_separators(std::string_view path) {
  // Invalid UTF-8 becomes U+FFFD through the system's lenient decoder.
  std::string out = win::to_utf8(win::to_wide(path));
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string lowercase_text(std::string_view text) {
  std::wstring wide = win::to_wide(text);
  if (wide.empty()) return {};
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()), nullptr,
                        0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(text);
  std::wstring lower(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()), lower.data(), n,
                nullptr, nullptr, 0);
  return win::to_utf8(lower);
}

bool path_within_home_folder(std::string_view lower_exe, std::string_view folder_name, const EnvLookup& env) {
  auto home = env_text(env, "HOME");
  if (!home) home = env_text(env, "USERPROFILE");
  if (home) return lower_exe.starts_with(*home + "/" + std::string(folder_name) + "/");
  return contains(lower_exe, "/" + std::string(folder_name) + "/");
}

bool path_within_env_dir(std::string_view lower_exe, const char* variable, const EnvLookup& env) {
  auto dir = env_text(env, variable);
  if (!dir) return false;
  return lower_exe == *dir || lower_exe.starts_with(*dir + "/");
}

InstallLocationStatus install_location_status_for(std::string_view exe_path, const EnvLookup& env,
                                                  const UserFolders&) {
  InstallLocationStatus status;
  status.current_exe = normalize_path_separators(exe_path);
  std::string lower = lowercase_text(status.current_exe);
  if (path_within_home_folder(lower, "downloads", env)) status.reason_codes.push_back("windows_downloads");
  if (path_within_home_folder(lower, "desktop", env)) status.reason_codes.push_back("windows_desktop");
  if (path_within_env_dir(lower, "TEMP", env) || path_within_env_dir(lower, "TMP", env) ||
      contains(lower, "/appdata/local/temp/") || contains(lower, "/windows/temp/"))
    status.reason_codes.push_back("windows_temp");
  if (contains(lower, "/$recycle.bin/")) status.reason_codes.push_back("windows_recycle_bin");
  if (auto parent = parent_of(exe_path)) status.app_path = normalize_path_separators(*parent);
  status.is_supported = status.reason_codes.empty();
  status.is_debug_build = false;
  status.platform = "windows";
  return status;
}

std::expected<InstallLocationStatus, std::string> install_location_status() {
  std::wstring buffer(260, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    DWORD err = GetLastError();
    if (n == 0) return std::unexpected("failed to read current executable path: " + win::error_text(err));
    if (n < buffer.size() && err != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(n);
      // Unpaired surrogates become U+FFFD here already; the rest is plain text.
      auto status = install_location_status_for(win::to_utf8(buffer), process_environment());
      if (config::build::development_build) mark_development_build(status);
      return status;
    }
    buffer.resize(buffer.size() * 4);
  }
  return std::unexpected(std::string("failed to read current executable path: the path is too long"));
}

}  // namespace sarvo::app
