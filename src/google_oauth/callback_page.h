// The acknowledgement page that the browser shows after the loopback callback: its texts, their
// rules, and the complete HTTP answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/json.h"

namespace sarvo::google_oauth {

inline constexpr std::size_t max_callback_title_bytes = 256;
inline constexpr std::size_t max_callback_message_bytes = 1024;

struct CallbackPage {
  std::string locale;  // "en" or "fr"
  std::string title;
  std::string message;

  // The `callbackPage` argument: an object with the string members locale, title and message
  // (others ignored), or an array of exactly those three strings in that order.
  static std::expected<CallbackPage, std::string> from_json(const Json& value);
};

// True when the locale is "en" or "fr" and the title (at most 256 bytes) and the message (at
// most 1,024 bytes) are neither blank nor hold a control character.
bool validate_callback_page(const CallbackPage& page);

// "&" first, then "<", ">", the double quote and the apostrophe.
std::string escape_html(std::string_view text);

inline constexpr std::string_view status_ok = "200 OK";
inline constexpr std::string_view status_bad_request = "400 Bad Request";

// The complete answer: status line, header fields and the HTML body.
std::string render_callback_response(const CallbackPage& page, std::string_view status_text);

}  // namespace sarvo::google_oauth
