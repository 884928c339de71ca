// Whether the program runs from a place that suits in-place updates. The tests are made on the
// text of the executable's path, a few environment variables and the user's own folder names
// (the XDG user-dirs file, read as text; no program is run); nothing else on disk is read.
//
// Reason codes, in the order they are tested:
//   "windows_downloads"    below <home>/downloads/ or <home>/téléchargements/ (home: HOME, else
//                          USERPROFILE; with neither: the path contains one of those folder
//                          names between separators), or below the user's download folder as
//                          the user-dirs file names it
//   "windows_desktop"      the same rules with "desktop", "bureau" and the desktop folder
//   "windows_temp"         equal to or below the folder named by TEMP, TMP or TMPDIR, or below
//                          /tmp/ or /var/tmp/, or containing "/appdata/local/temp/" or
//                          "/windows/temp/"
//   "windows_recycle_bin"  containing "/$recycle.bin/", the desktop trash
//                          "/.local/share/trash/", or a removable medium's "/.trash-<uid>/"
// The per-user install of the Linux package (<home>/.local/bin/sarvo-desktop, home: HOME, as the
// package's install.sh places it) is supported whatever its folder lies in, also a home below a
// temporary folder: it is where the package installs and where the updater replaces the program.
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
  std::string platform = "linux";  // "windows" in the Windows build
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

// The user's download and desktop folders as the XDG user-dirs file names them (raw paths).
struct UserFolders {
  std::optional<std::string> download;
  std::optional<std::string> desktop;
};

// Reads the text of a user-dirs file (lines `XDG_DOWNLOAD_DIR="$HOME/Downloads"`). A value is
// "$HOME", "$HOME/..." or an absolute path in double quotes; anything else is ignored, and so is
// a "$HOME" value when `home` is not given. A folder that is the home folder itself (how the file
// turns a folder off) or the root names no folder. The last line for a key wins.
UserFolders parse_user_dirs(std::string_view text, const std::optional<std::string>& home);

// The user-dirs file of this user: $XDG_CONFIG_HOME/user-dirs.dirs when that variable holds an
// absolute path, else $HOME/.config/user-dirs.dirs; nothing when neither can be formed.
std::optional<std::string> user_dirs_path(const EnvLookup& env);

// The folders named by this user's user-dirs file; none when the file is missing or unreadable.
UserFolders read_user_folders(const EnvLookup& env);

// The status for a given executable path (raw bytes as the system reports them).
InstallLocationStatus install_location_status_for(std::string_view exe_path, const EnvLookup& env,
                                                  const UserFolders& folders = {});

// The executable's path of the per-user install for this environment (from HOME, which must be
// an absolute path); nullopt without one.
std::optional<std::string> per_user_install_path(const EnvLookup& env);

// A development build counts as supported wherever it runs: `isDebugBuild` true, no reason codes.
void mark_development_build(InstallLocationStatus& status);

// The status of the running executable. Error: "failed to read current executable path: {}".
std::expected<InstallLocationStatus, std::string> install_location_status();

}  // namespace sarvo::app
