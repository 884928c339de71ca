// The URL opener on Windows: hands an address to the system's default handler for its scheme
// (the system browser for http and https) through ShellExecuteExW's "open" verb. No command
// interpreter is involved. Windows builds only.
//
// Only absolute addresses of the schemes "http", "https", "mailto" and "tel" are handed over: the
// shell's "open" also runs programs and opens local files, which an address from a page must
// never do.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sarvo::platform::shell {

// The scheme check alone: the error names why an address is refused.
std::expected<void, std::string> check_openable_url(std::string_view url);

// Opens `url` with the default handler; returns once the handler was started.
std::expected<void, std::string> open_url_windows(const std::string& url);

}  // namespace sarvo::platform::shell
