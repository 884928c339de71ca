// Whether the program runs from a place that suits in-place updates. The tests are made on the
// text of the executable's path and a few environment variables; nothing on disk is read.
//
// Reason codes, in the order they are tested:
//   "windows_downloads"    below <home>/downloads/ (home: HOME, else USERPROFILE; with neither:
//                          the path contains "/downloads/")
//   "windows_desktop"      the same rule with "desktop"
//   "windows_temp"         equal to or below the folder named by TEMP, TMP or TMPDIR, or below
//                          /tmp/ or /var/tmp/, or containing "/appdata/local/temp/" or
//                          "/windows/temp/"
//   "windows_recycle_bin"  containing "/$recycle.bin/", the desktop trash
//                          "/.local/share/trash/", or a removable medium's "/.trash-<uid>/"
// All comparisons run on the lower-cased normalised texts (Unicode lower case). The codes keep
// the names the interface knows; `platform` says "linux".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace sarvo::app {

struct InstallLocationStatus {
  bool is_supported = true;
  bool is_debug_build = false;
  std::string platform = "linux";
  std::string current_exe;
  std::optional<std::string> app_path;
  std::vector<std::string> reason_codes;

  // {isSupported, isDebugBuild, platform, currentExe, appPath, reasonCodes}, in this order.
  Json to_json() const;
};

// Reads an environment variable's raw bytes; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
EnvLookup process_environment();

// The path as text: parts that are not valid UTF-8 become U+FFFD, every backslash becomes "/".
// Nothing else changes (no repeated separator, trailing separator or dot part is touched).
std::string normalize_path_separators(std::string_view path);

// The Unicode lower-case mapping of a UTF-8 text.
std::string lowercase_text(std::string_view text);

// `lower_exe` lies in the user's folder `folder_name` ("downloads", "desktop").
bool path_within_home_folder(std::string_view lower_exe, std::string_view folder_name,
                             const EnvLookup& env);

// `lower_exe` equals or lies below the folder named by the variable `variable`; an unset
// variable, or one that is not valid UTF-8, never matches.
bool path_within_env_dir(std::string_view lower_exe, const char* variable, const EnvLookup& env);

// The status for a given executable path (raw bytes as the system reports them).
InstallLocationStatus install_location_status_for(std::string_view exe_path, const EnvLookup& env);

// The status of the running executable. Error: "failed to read current executable path: {}".
std::expected<InstallLocationStatus, std::string> install_location_status();

}  // namespace sarvo::app
