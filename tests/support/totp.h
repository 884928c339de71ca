// Time-based one-time passwords as an authenticator app computes them (HMAC-SHA-1, 30-second
// steps, 6 digits), from an unpadded base32 secret: the codes a test types as the user would.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace sarvo::testing {

// The code for `at`; nullopt when `secret_base32` is not base32.
std::optional<std::string> totp_code(const std::string& secret_base32,
                                     std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// How long the code of `at` stays the current one.
std::chrono::milliseconds totp_time_left(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace sarvo::testing
