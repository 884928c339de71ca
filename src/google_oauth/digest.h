// SHA-256 digests and their comparison (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sarvo::google_oauth {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Compares the digests of two texts in constant time.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace sarvo::google_oauth
