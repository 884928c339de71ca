// Text at the Windows API's edge: UTF-8 inside the program, UTF-16 in the system's calls, and the
// system's own words for an error code. Windows builds only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sarvo::win {

// UTF-8 to UTF-16. Malformed UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// True when `wide` holds no unpaired surrogate.
bool valid_utf16(std::wstring_view wide);

// The system's description of a Windows error code, without the trailing line break, followed by
// " (os error {code})": "Access is denied. (os error 5)".
std::string error_text(uint32_t code);

// The same for an HRESULT, in hexadecimal: "Element not found. (HRESULT 0x80070490)".
std::string hresult_text(long hr);

}  // namespace sarvo::win
