// The checks of one loopback callback request: the request head, the callback address and its
// query. Kept free of heavy headers: the request fuzzer builds it alone.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google_oauth/url.h"

namespace sarvo::google_oauth {

inline constexpr std::size_t max_callback_request_bytes = 8192;
inline constexpr std::size_t max_callback_header_fields = 32;
inline constexpr std::size_t max_authorization_code_bytes = 4096;
inline constexpr std::string_view callback_path = "/oauth/google/callback";

struct HeaderField {
  std::string_view name;
  std::string_view value;  // without surrounding white space
};

// One HTTP/1.x request head, parsed in place into a fixed table of header slots.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 0;
  std::array<HeaderField, max_callback_header_fields> fields{};
  std::size_t field_count = 0;
};

// True when `bytes` is exactly one complete request head (request line, at most 32 header
// fields, the empty line) and nothing after it.
bool parse_request_head(std::string_view bytes, RequestHead& head);

// What a callback request yields.
struct CallbackVerdict {
  enum class Kind { Code, CallbackInvalid, ProviderDenied };
  Kind kind = Kind::CallbackInvalid;
  std::string code;  // the authorization code when kind == Code

  static CallbackVerdict invalid() { return {}; }
  static CallbackVerdict denied() { return {Kind::ProviderDenied, {}}; }
};

// True when the request announces a body: a Transfer-Encoding field, or a Content-Length field
// whose value is anything but "0".
bool has_request_body_headers(const RequestHead& head);

// The ordered checks of a complete request buffer.
CallbackVerdict parse_callback_request(std::string_view request, std::string_view expected_host,
                                       std::string_view expected_state);

// The checks of the callback address's query.
CallbackVerdict parse_callback_query(const Url& url, std::string_view expected_state);

// application/x-www-form-urlencoded pairs: "+" is a space, percent escapes are decoded, and
// bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The form-urlencoded serialization of one name or value.
std::string form_urlencode(std::string_view text);

}  // namespace sarvo::google_oauth
