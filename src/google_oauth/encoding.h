// base64url without padding, and random bytes from the system's secure source (OpenSSL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarvo::google_oauth {

std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the URL-safe alphabet and impossible lengths.
std::optional<std::string> base64url_decode(std::string_view text);

// `count` bytes from a cryptographically secure source; nullopt when it fails.
std::optional<std::string> random_bytes(std::size_t count);

}  // namespace sarvo::google_oauth
