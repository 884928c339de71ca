/*
 * Finds where the running executable lies and collects a reason code when that is a downloads,
 * desktop, temporary or trash folder. The path is decoded, its separators unified and its case
 * lowered, then compared as text with folder names, environment variables and the user-dirs file.
 * The rules work on whatever environment lookup and folders they are given; only the outermost
 * function ties them to the real process. The raw path is kept beside the lowered one, because the
 * per-user install is recognised by its exact bytes.
 */
#include "app/install_location.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"
#include "support/fs.h"

namespace sarvo::app {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends `bytes` decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte only; later bytes always range from 0x80 to 0xBF. The
    // narrowed cases below reject overlong forms (after E0 and F0), surrogates (after ED) and code
    // points above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Stray continuation bytes and the lead bytes C0, C1 and F5 to FF end up here, each giving one
    // replacement character.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the bytes that fit, lead byte included. For E2 82 41 it stops at 2: one U+FFFD is
    // written, the loop moves on by 2, and 41 is then read as "A". A sequence cut off by the end
    // of the input is treated the same way.
    std::size_t valid = 1;
    while (valid < length && i + valid < n) {
      unsigned char c = at(i + valid);
      unsigned char min = valid == 1 ? lo : 0x80, max = valid == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += valid;
  }
}

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The variable's normalised, lower-cased value; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // Validation has to come before normalising, which would turn bad bytes into U+FFFD and leave
  // nothing to reject.
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return lowercase_text(normalize_path_separators(*value));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The folder holding the executable: the path without its last component; none for a path that
// has no component besides the root.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  // A bare file name yields an empty parent, which is distinct from nullopt.
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  // Trailing separators and "." components are not part of the parent's name.
  while (true) {
    if (!parent.empty() && parent.back() == '/') {
      parent.remove_suffix(1);
    } else if (parent.ends_with("/.")) {
      parent.remove_suffix(2);
    } else {
      break;
    }
  }
  // For "/app" the cut leaves nothing, but the parent is the root.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace

// A variable set to nothing gives an empty string, not nullopt. The value is copied, so it does
// not depend on later changes to the environment.
EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string normalize_path_separators(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  append_lossy(out, path);
  // Swapping single bytes cannot damage a character, because a backslash never occurs inside a
  // multi-byte UTF-8 sequence.
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

// GLib expects valid UTF-8 here, so paths go through normalize_path_separators first. The returned
// buffer is owned by this function and freed after the copy.
std::string lowercase_text(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : "";
  g_free(lowered);
  return out;
}

namespace {

// The folder names that count as the user's downloads or desktop folder: the English and the
// French default names (lower case).
constexpr std::string_view kDownloadNames[] = {"downloads", "téléchargements"};
constexpr std::string_view kDesktopNames[] = {"desktop", "bureau"};

// A lone "/" is kept, so callers can still recognise the root.
std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The executable lies below `folder` (a raw path from the user-dirs file).
bool path_within_folder(std::string_view lower_exe, const std::optional<std::string>& folder) {
  // An undecodable folder is refused rather than replaced: with U+FFFD on both sides, two
  // different raw paths could compare equal.
  if (!folder || !valid_utf8(*folder)) return false;
  std::string lower = without_trailing_separators(lowercase_text(normalize_path_separators(*folder)));
  if (lower.empty() || lower == "/") return false;
  // The added separator keeps the match on a component boundary: "/home/a/dl" covers
  // "/home/a/dl/app" but not "/home/a/dl2/app".
  return lower_exe.starts_with(lower + "/");
}

template <std::size_t N>
bool path_within_named_folder(std::string_view lower_exe, const std::string_view (&names)[N],
                              const std::optional<std::string>& user_folder, const EnvLookup& env) {
  // The default names are tried first and need no user-dirs file; the configured folder then
  // catches one that was moved or renamed.
  for (auto name : names)
    if (path_within_home_folder(lower_exe, name, env)) return true;
  return path_within_folder(lower_exe, user_folder);
}

// A double-quoted user-dirs value with its backslash escapes removed; nullopt when malformed.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      // A backslash with nothing after it makes the value malformed; otherwise the next character
      // is taken literally, so an escaped quote does not end the string.
      if (++i == value.size()) return std::nullopt;
      out += value[i];
    } else if (c == '"') {
      // Only blanks may follow the closing quote; any other text rejects the whole value.
      auto rest = value.substr(i + 1);
      if (rest.find_first_not_of(" \t\r") != std::string_view::npos) return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Unusable lines are skipped without touching what an earlier line set, and a later usable line
// for the same key replaces it. Without `home`, values based on $HOME are dropped while absolute
// ones still count.
UserFolders parse_user_dirs(std::string_view text, const std::optional<std::string>& home) {
  UserFolders folders;
  const std::optional<std::string> plain_home =
      home ? std::optional(without_trailing_separators(*home)) : std::nullopt;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline leaves `text` empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::optional<std::string>* slot = key == "XDG_DOWNLOAD_DIR"  ? &folders.download
                                       : key == "XDG_DESKTOP_DIR" ? &folders.desktop
                                                                  : nullptr;
    if (!slot) continue;
    auto value = unquote(trim(line.substr(equals + 1)));
    if (!value) continue;
    std::optional<std::string> path;
    if (*value == "$HOME" || value->starts_with("$HOME/")) {
      // Skips the 5 characters of "$HOME": with home "/home/a", "$HOME/Downloads" becomes
      // "/home/a/Downloads". A value such as "$HOMEX" matches neither branch and is ignored.
      if (plain_home) path = *plain_home + value->substr(5);
    } else if (value->starts_with("/")) {
      path = *value;
    }
    if (!path) continue;
    std::string folder = without_trailing_separators(*path);
    // The home folder itself turns the folder off; the root is no folder of the user's.
    if (folder == "/" || (plain_home && folder == *plain_home)) {
      *slot = std::nullopt;
      continue;
    }
    *slot = std::move(folder);
  }
  return folders;
}

std::optional<std::string> user_dirs_path(const EnvLookup& env) {
  // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME.
  if (auto config = env("XDG_CONFIG_HOME"); config && config->starts_with("/"))
    return without_trailing_separators(*config) + "/user-dirs.dirs";
  if (auto home = env("HOME"); home && home->starts_with("/"))
    return without_trailing_separators(*home) + "/.config/user-dirs.dirs";
  return std::nullopt;
}

UserFolders read_user_folders(const EnvLookup& env) {
  auto path = user_dirs_path(env);
  if (!path) return {};
  std::error_code ec;
  // The file is a few lines; anything far larger is not a user-dirs file.
  auto size = std::filesystem::file_size(*path, ec);
  // A missing or oversized file is no error: the result is empty and the checks rely on the
  // default folder names alone.
  if (ec || size > 64 * 1024) return {};
  auto bytes = fs::read_file(*path);
  if (!bytes) return {};
  return parse_user_dirs(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                         env("HOME"));
}

// Expects `lower_exe` already normalised and lowered. With a known home, the folder must sit
// directly in it.
bool path_within_home_folder(std::string_view lower_exe, std::string_view folder_name,
                             const EnvLookup& env) {
  auto home = env_text(env, "HOME");
  if (!home) home = env_text(env, "USERPROFILE");
  if (home) return lower_exe.starts_with(*home + "/" + std::string(folder_name) + "/");
  // With no usable home, the folder name counts anywhere in the path, so "/data/downloads/app"
  // matches too.
  return contains(lower_exe, "/" + std::string(folder_name) + "/");
}

bool path_within_env_dir(std::string_view lower_exe, const char* variable, const EnvLookup& env) {
  auto dir = env_text(env, variable);
  if (!dir) return false;
  return lower_exe == *dir || lower_exe.starts_with(*dir + "/");
}

// Keeps the raw case and bytes of HOME, since the result is compared with the unmodified
// executable path.
std::optional<std::string> per_user_install_path(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home || !home->starts_with("/")) return std::nullopt;
  return without_trailing_separators(*home) + "/.local/bin/sarvo-desktop";
}

InstallLocationStatus install_location_status_for(std::string_view exe_path, const EnvLookup& env,
                                                  const UserFolders& folders) {
  InstallLocationStatus status;
  status.current_exe = normalize_path_separators(exe_path);
  std::string lower = lowercase_text(status.current_exe);
  // This test precedes the folder rules, so the per-user install never receives a reason code,
  // even if its home lies below a temporary folder.
  if (auto installed = per_user_install_path(env); installed && exe_path == *installed) {
    if (auto parent = parent_of(exe_path)) status.app_path = normalize_path_separators(*parent);
    return status;
  }

  if (path_within_named_folder(lower, kDownloadNames, folders.download, env))
    status.reason_codes.push_back("windows_downloads");
  if (path_within_named_folder(lower, kDesktopNames, folders.desktop, env))
    status.reason_codes.push_back("windows_desktop");
  // The fixed paths count even when none of the three variables is set.
  if (path_within_env_dir(lower, "TEMP", env) || path_within_env_dir(lower, "TMP", env) ||
      path_within_env_dir(lower, "TMPDIR", env) || lower.starts_with("/tmp/") ||
      lower.starts_with("/var/tmp/") || contains(lower, "/appdata/local/temp/") ||
      contains(lower, "/windows/temp/"))
    status.reason_codes.push_back("windows_temp");
  // The last pattern has no closing separator because a user id follows in such folder names, as
  // in "/.trash-1000/".
  if (contains(lower, "/$recycle.bin/") || contains(lower, "/.local/share/trash/") ||
      contains(lower, "/.trash-"))
    status.reason_codes.push_back("windows_recycle_bin");

  // The parent is cut from the raw path, where a backslash is an ordinary character: "/opt/a\b"
  // gives "/opt", although current_exe reads "/opt/a/b".
  if (auto parent = parent_of(exe_path)) status.app_path = normalize_path_separators(*parent);
  // Must follow all the checks above, as a single code makes the location unsupported.
  status.is_supported = status.reason_codes.empty();
  status.is_debug_build = false;
  status.platform = "linux";
  return status;
}

std::expected<InstallLocationStatus, std::string> install_location_status() {
  std::string buffer(512, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected("failed to read current executable path: " + fs::errno_text(errno));
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer may
    // hold only part of it. Only a shorter result is accepted; otherwise the buffer grows
    // fourfold, from 512 bytes to 8 MiB at the eighth attempt.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      auto env = process_environment();
      auto status = install_location_status_for(buffer, env, read_user_folders(env));
      if (config::build::development_build) mark_development_build(status);
      return status;
    }
    buffer.resize(buffer.size() * 4);
  }
  return std::unexpected(std::string("failed to read current executable path: the path is too long"));
}

}  // namespace sarvo::app
