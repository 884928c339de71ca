#include "support/paths.h"

#include <cstdlib>

namespace sarvo {

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  // Read the environment on every call (GLib caches its answer for the life of the process).
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / app_identifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("unknown home directory"));
  return std::filesystem::path(home) / ".local" / "share" / app_identifier;
}

}  // namespace sarvo
