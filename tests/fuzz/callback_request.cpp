// libFuzzer target: the loopback callback's request-head parser, the callback checks, the URL
// parser and the query checks. Any broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "google_oauth/callback_request.h"
#include "google_oauth/url.h"

using namespace sarvo::google_oauth;

namespace {

constexpr std::string_view kHost = "127.0.0.1:50123";
constexpr std::string_view kState = "c3RhdGUtdmFsdWUtMTIzNDU";

void check(bool condition) {
  if (!condition) std::abort();
}

void check_code(const CallbackVerdict& verdict) {
  if (verdict.kind != CallbackVerdict::Kind::Code) {
    check(verdict.code.empty());
    return;
  }
  check(!verdict.code.empty() && verdict.code.size() <= max_authorization_code_bytes);
  for (char c : verdict.code) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole request as the listener hands it over.
  CallbackVerdict verdict = parse_callback_request(input, kHost, kState);
  check_code(verdict);
  if (size > max_callback_request_bytes) check(verdict.kind == CallbackVerdict::Kind::CallbackInvalid);

  RequestHead head;
  if (parse_request_head(input, head)) {
    check(head.field_count <= max_callback_header_fields);
    check(!head.method.empty() && !head.target.empty());
    (void)has_request_body_headers(head);
  }

  // The input as the query of the callback address.
  std::string address = "http://127.0.0.1:50123/oauth/google/callback?";
  address.append(input);
  if (auto url = parse_absolute_url(address)) {
    check(url->scheme == "http" && url->host && *url->host == "127.0.0.1");
    check_code(parse_callback_query(*url, kState));
    // Serializing and parsing again is stable.
    std::string once = url->serialize();
    auto again = parse_absolute_url(once);
    check(again && again->serialize() == once);
  }

  // The input as an address of its own.
  if (auto url = parse_absolute_url(input)) {
    std::string once = url->serialize();
    auto again = parse_absolute_url(once);
    check(again && again->serialize() == once);
  }

  for (const auto& [name, value] : parse_form_urlencoded(input)) (void)name, (void)value;
  return 0;
}
