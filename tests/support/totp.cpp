/*
 * Computes the six-digit code for a base32 secret at a given time. totp_code decodes the key,
 * counts the whole steps since the epoch, runs HMAC-SHA-1 over that count and cuts the digits out
 * of the digest. totp_time_left uses the same step length, so its answer matches the moment the
 * code changes.
 */
#include "support/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace sarvo::testing {
namespace {

constexpr std::int64_t kStepMs = 30'000;

// Collects 5 bits per character and emits a byte whenever 8 are there; leftover bits are dropped.
// "MY" is 01100 11000, which gives the byte 0x66 and two spare bits. Either case is accepted, '='
// ends the text, and a space or an empty result gives nullopt.
std::optional<std::vector<unsigned char>> base32_decode(const std::string& text) {
  std::vector<unsigned char> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else if (c == '=') break;
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xff));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> totp_code(const std::string& secret_base32, std::chrono::system_clock::time_point at) {
  auto key = base32_decode(secret_base32);
  if (!key) return std::nullopt;
  std::uint64_t counter = static_cast<std::uint64_t>(epoch_ms(at) / kStepMs);
  unsigned char message[8];
  // The counter is hashed as 8 bytes, most significant first, so it is filled from the end.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message, sizeof message, digest, &length) ||
      length < 20)
    return std::nullopt;
  // The offset is at most 15, so the four bytes read end at index 18 at the latest; the check for
  // 20 bytes above covers that.
  int offset = digest[length - 1] & 0x0f;
  std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  char code[8];
  // Zero padding keeps the code at six digits: 1234 becomes 001234.
  std::snprintf(code, sizeof code, "%06u", binary % 1'000'000u);
  return std::string(code);
}

std::chrono::milliseconds totp_time_left(std::chrono::system_clock::time_point at) {
  // On a step boundary this is the full 30 seconds, not 0; at 29,000 ms it is 1,000 ms.
  return std::chrono::milliseconds(kStepMs - epoch_ms(at) % kStepMs);
}

}  // namespace sarvo::testing
