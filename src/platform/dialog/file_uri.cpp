/*
 * Accepts an address only when it names an absolute local path with a last component. The scheme,
 * query and host are checked on the raw text before percent-decoding, so "%3F" becomes a question
 * mark in the name instead of starting a query.
 */
#include "platform/dialog/file_uri.h"

#include <cctype>
#include <string>

namespace sarvo::platform::dialog {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || !iequals(uri.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Query and fragment are not part of a file's path.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // "file:/path" (no authority) is allowed by RFC 8089 too; anything else has no absolute path.
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      // Two digits must follow: "%20" gives 2 * 16 + 0 = 32, a space, while "%2" at the end is
      // refused.
      if (i + 2 >= rest.size()) return std::nullopt;
      int hi = hex_value(rest[i + 1]);
      int lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return std::nullopt;
      path.push_back(decoded);
      i += 2;
    } else {
      path.push_back(c);
    }
  }
  std::filesystem::path result(path);
  // A trailing slash leaves the file name empty, so such an address is refused.
  if (!result.is_absolute() || result.filename().empty()) return std::nullopt;
  return result;
}

}  // namespace sarvo::platform::dialog
