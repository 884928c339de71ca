/*
 * Checks UTF-8 text by walking it one code point at a time through a shared decoder. The decoder
 * needs pos inside the text and moves it on even for malformed input, so the loops end.
 */
#include "support/text.h"

#include <cstdint>
#include <optional>

namespace sarvo::text {
namespace {

// Decodes one code point at `pos`; nullopt (and one byte consumed) for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // pos + extra is the index of the last byte needed, so a sequence cut off by the end is refused
  // before any read past it.
  if (pos + extra >= s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i <= extra; ++i) {
    uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3, then becomes 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += extra + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto cp = next_code_point(utf8, pos);
    if (!cp || !is_white_space(*cp)) return false;
  }
  return true;
}

bool has_control_character(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto cp = next_code_point(utf8, pos);
    // Malformed bytes are skipped: a lone 0x85 does not count, while C2 85 decodes to U+0085 and
    // does.
    if (cp && (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F))) return true;
  }
  return false;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size())
    if (!next_code_point(bytes, pos)) return false;
  return true;
}

}  // namespace sarvo::text
