// Text rules shared by the session store and the sign-in page texts: Unicode white space and
// control characters over UTF-8 text.
#pragma once

#include <string_view>

namespace sarvo::session_credentials {

// True when nothing is left after removing leading and trailing characters with the Unicode
// White_Space property (the empty text is blank). Invalid UTF-8 counts as non-blank content.
bool is_blank(std::string_view utf8);

// True when any character is U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view utf8);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace sarvo::session_credentials
