#include "app/install_location.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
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
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace

Json InstallLocationStatus::to_json() const {
  Json j = Json::object();
  j["isSupported"] = is_supported;
  j["isDebugBuild"] = is_debug_build;
  j["platform"] = platform;
  j["currentExe"] = current_exe;
  j["appPath"] = app_path ? Json(*app_path) : Json(nullptr);
  j["reasonCodes"] = reason_codes;
  return j;
}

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
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string lowercase_text(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : "";
  g_free(lowered);
  return out;
}

bool path_within_home_folder(std::string_view lower_exe, std::string_view folder_name,
                             const EnvLookup& env) {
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

InstallLocationStatus install_location_status_for(std::string_view exe_path, const EnvLookup& env) {
  InstallLocationStatus status;
  status.current_exe = normalize_path_separators(exe_path);
  std::string lower = lowercase_text(status.current_exe);

  if (path_within_home_folder(lower, "downloads", env)) status.reason_codes.push_back("windows_downloads");
  if (path_within_home_folder(lower, "desktop", env)) status.reason_codes.push_back("windows_desktop");
  if (path_within_env_dir(lower, "TEMP", env) || path_within_env_dir(lower, "TMP", env) ||
      path_within_env_dir(lower, "TMPDIR", env) || lower.starts_with("/tmp/") ||
      lower.starts_with("/var/tmp/") || contains(lower, "/appdata/local/temp/") ||
      contains(lower, "/windows/temp/"))
    status.reason_codes.push_back("windows_temp");
  if (contains(lower, "/$recycle.bin/") || contains(lower, "/.local/share/trash/") ||
      contains(lower, "/.trash-"))
    status.reason_codes.push_back("windows_recycle_bin");

  if (auto parent = parent_of(exe_path)) status.app_path = normalize_path_separators(*parent);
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
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return install_location_status_for(buffer, process_environment());
    }
    buffer.resize(buffer.size() * 4);
  }
  return std::unexpected(std::string("failed to read current executable path: the path is too long"));
}

}  // namespace sarvo::app
