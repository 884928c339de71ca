/*
 * Pins how the raw bytes of a callback request become a verdict, and tests the form and URL
 * parsers directly. The helpers build a complete request that is accepted, and table rows change a
 * detail of it or replace it, then run through parse_callback_request with one fixed host and
 * state. Size and count limits are tested in pairs, with the last accepted value next to the first
 * refused one. The URL test also parses its own output again to show that serializing is stable.
 */
#include <gtest/gtest.h>

#include "google_oauth/callback_request.h"
#include "google_oauth/url.h"

namespace sarvo::google_oauth {
namespace {

// The same address is written out in the default fields of request() and in many table rows, so a
// change here has to be made there too.
constexpr const char* kHost = "127.0.0.1:50123";
constexpr const char* kState = "Qm9vbGVhblN0YXRlVmFsdWU";

using Kind = CallbackVerdict::Kind;

// The fields argument carries its own line ends, and the last "\r\n" here is the blank line that
// closes the head. The line_start argument includes the space after the method. Rows that need a
// malformed line break or a missing version build their bytes by hand instead.
std::string request(const std::string& target, const std::string& fields = "Host: 127.0.0.1:50123\r\n",
                    const std::string& line_start = "GET ", const std::string& version = "HTTP/1.1") {
  return line_start + target + " " + version + "\r\n" + fields + "\r\n";
}
std::string callback(const std::string& query) { return "/oauth/google/callback?" + query; }
// The code stands last, so a row can append "&x=1" to add a parameter, or pass an already encoded
// code such as "a%0Ab".
std::string good_query(const std::string& code = "abc") {
  return std::string("state=") + kState + "&code=" + code;
}

struct RequestCase {
  // Becomes part of the test's name, so it has to be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::string bytes;
  Kind kind;
  std::string code;  // when kind == Code
};

class CallbackRequestChecks : public ::testing::TestWithParam<RequestCase> {};

TEST_P(CallbackRequestChecks, Decides) {
  const auto& c = GetParam();
  CallbackVerdict verdict = parse_callback_request(c.bytes, kHost, kState);
  EXPECT_EQ(verdict.kind, c.kind);
  // A refusal is judged by its kind alone; the code is compared only where one is expected.
  if (c.kind == Kind::Code) {
    EXPECT_EQ(verdict.code, c.code);
  }
}

std::string padded_to(std::size_t total) {
  // A request of exactly `total` bytes: the callback plus one padding field.
  std::string base = request(callback(good_query()), "Host: 127.0.0.1:50123\r\nX-Pad: \r\n");
  // The base with an empty X-Pad value is 110 bytes, so a total of 8192 takes 8082 padding bytes.
  // A total smaller than the base would wrap around in this unsigned subtraction.
  std::string pad(total - base.size(), 'p');
  return request(callback(good_query()), "Host: 127.0.0.1:50123\r\nX-Pad: " + pad + "\r\n");
}

std::string with_fields(int count) {
  std::string fields = "Host: 127.0.0.1:50123\r\n";
  // Starts at 1 because Host is already the first field: a count of 32 gives Host plus X-F1 to
  // X-F31.
  for (int i = 1; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  return request(callback(good_query()), fields);
}

// Repeated names are compared after decoding, so "c%6Fde" repeats "code", and even an unknown name
// may not appear twice. A wrong state gives CallbackInvalid also when an error is present;
// ProviderDenied needs the right state, but "error" may lack a value. Content-Length may be
// exactly "0", while "00" is refused. The code is judged after decoding: "a+b" becomes "a b", the
// stray byte %FF becomes U+FFFD, and an encoded line feed or DEL is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackRequestChecks,
    ::testing::Values(
        RequestCase{"code", request(callback(good_query())), Kind::Code, "abc"},
        RequestCase{"provider_extras_ignored",
                    request(callback(good_query() + "&scope=email+openid&authuser=0&prompt=consent&iss=x")),
                    Kind::Code, "abc"},
        RequestCase{"http_1_0", request(callback(good_query()), "Host: 127.0.0.1:50123\r\n", "GET ", "HTTP/1.0"),
                    Kind::Code, "abc"},
        RequestCase{"host_name_any_case", request(callback(good_query()), "hOsT:   127.0.0.1:50123  \r\n"),
                    Kind::Code, "abc"},
        RequestCase{"other_fields", request(callback(good_query()), "User-Agent: x\r\nHost: 127.0.0.1:50123\r\nAccept: */*\r\n"),
                    Kind::Code, "abc"},
        RequestCase{"host_localhost", request(callback(good_query()), "Host: localhost:50123\r\n"), Kind::CallbackInvalid, ""},
        RequestCase{"host_without_port", request(callback(good_query()), "Host: 127.0.0.1\r\n"), Kind::CallbackInvalid, ""},
        RequestCase{"host_twice", request(callback(good_query()), "Host: 127.0.0.1:50123\r\nHost: 127.0.0.1:50123\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"host_missing", request(callback(good_query()), "Accept: */*\r\n"), Kind::CallbackInvalid, ""},
        RequestCase{"content_length_0", request(callback(good_query()), "Host: 127.0.0.1:50123\r\nContent-Length: 0\r\n"),
                    Kind::Code, "abc"},
        RequestCase{"content_length_00", request(callback(good_query()), "Host: 127.0.0.1:50123\r\nContent-Length: 00\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"content_length_0_then_5",
                    request(callback(good_query()), "Host: 127.0.0.1:50123\r\ncontent-length: 0\r\nContent-Length: 5\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"transfer_encoding", request(callback(good_query()), "Host: 127.0.0.1:50123\r\nTransfer-Encoding: identity\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"body_after_head", request(callback(good_query())) + "x", Kind::CallbackInvalid, ""},
        RequestCase{"method_lower_case", request(callback(good_query()), "Host: 127.0.0.1:50123\r\n", "get "),
                    Kind::CallbackInvalid, ""},
        RequestCase{"method_post", request(callback(good_query()), "Host: 127.0.0.1:50123\r\n", "POST "),
                    Kind::CallbackInvalid, ""},
        RequestCase{"no_question_mark", request("/oauth/google/callback"), Kind::CallbackInvalid, ""},
        RequestCase{"favicon", request("/favicon.ico"), Kind::CallbackInvalid, ""},
        RequestCase{"longer_path", request("/oauth/google/callbackx?" + good_query()), Kind::CallbackInvalid, ""},
        RequestCase{"path_case", request("/OAuth/google/callback?" + good_query()), Kind::CallbackInvalid, ""},
        RequestCase{"fragment", request(callback(good_query()) + "#frag"), Kind::CallbackInvalid, ""},
        RequestCase{"absolute_form_target", request("http://127.0.0.1:50123" + callback(good_query())),
                    Kind::CallbackInvalid, ""},
        RequestCase{"code_twice", request(callback(good_query() + "&code=def")), Kind::CallbackInvalid, ""},
        RequestCase{"unknown_name_twice", request(callback(good_query() + "&x=1&x=2")), Kind::CallbackInvalid, ""},
        RequestCase{"encoded_name_repeats", request(callback(good_query() + "&c%6Fde=def")), Kind::CallbackInvalid, ""},
        RequestCase{"state_missing", request(callback("code=abc")), Kind::CallbackInvalid, ""},
        RequestCase{"state_wrong", request(callback("state=other&code=abc")), Kind::CallbackInvalid, ""},
        RequestCase{"state_prefix", request(callback(std::string("state=") + kState + "x&code=abc")), Kind::CallbackInvalid, ""},
        RequestCase{"error_right_state", request(callback(std::string("state=") + kState + "&error=access_denied")),
                    Kind::ProviderDenied, ""},
        RequestCase{"error_empty_value", request(callback(std::string("error&state=") + kState)), Kind::ProviderDenied, ""},
        RequestCase{"error_wrong_state", request(callback("state=nope&error=access_denied")), Kind::CallbackInvalid, ""},
        RequestCase{"code_and_error", request(callback(good_query() + "&error=x")), Kind::CallbackInvalid, ""},
        RequestCase{"neither", request(callback(std::string("state=") + kState)), Kind::CallbackInvalid, ""},
        RequestCase{"plus_is_space", request(callback(good_query("a+b"))), Kind::Code, "a b"},
        RequestCase{"percent_decoded", request(callback(good_query("4%2F0Ab%C3%A9"))), Kind::Code, "4/0Ab\xC3\xA9"},
        RequestCase{"not_utf8_replaced", request(callback(good_query("a%FFb"))), Kind::Code, "a\xEF\xBF\xBD" "b"},
        RequestCase{"raw_high_bytes", request(callback(good_query("\xC3\xA9"))), Kind::Code, "\xC3\xA9"},
        RequestCase{"code_line_feed", request(callback(good_query("a%0Ab"))), Kind::CallbackInvalid, ""},
        RequestCase{"code_del", request(callback(good_query("a%7Fb"))), Kind::CallbackInvalid, ""},
        RequestCase{"code_empty", request(callback(good_query(""))), Kind::CallbackInvalid, ""},
        RequestCase{"code_4096", request(callback(good_query(std::string(4096, 'c')))), Kind::Code, std::string(4096, 'c')},
        RequestCase{"code_4097", request(callback(good_query(std::string(4097, 'c')))), Kind::CallbackInvalid, ""},
        RequestCase{"head_8192", padded_to(8192), Kind::Code, "abc"},
        RequestCase{"head_8193", padded_to(8193), Kind::CallbackInvalid, ""},
        RequestCase{"fields_32", with_fields(32), Kind::Code, "abc"},
        RequestCase{"fields_33", with_fields(33), Kind::CallbackInvalid, ""},
        RequestCase{"no_version", "GET " + callback(good_query()) + "\r\nHost: 127.0.0.1:50123\r\n\r\n",
                    Kind::CallbackInvalid, ""},
        RequestCase{"http_2", request(callback(good_query()), "Host: 127.0.0.1:50123\r\n", "GET ", "HTTP/2.0"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"field_without_colon", request(callback(good_query()), "Host: 127.0.0.1:50123\r\nBroken\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"space_before_colon", request(callback(good_query()), "Host : 127.0.0.1:50123\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"folded_field", request(callback(good_query()), "Host: 127.0.0.1:50123\r\nX: a\r\n b\r\n"),
                    Kind::CallbackInvalid, ""},
        RequestCase{"bare_line_feeds", "GET " + callback(good_query()) + " HTTP/1.1\nHost: 127.0.0.1:50123\n\n",
                    Kind::CallbackInvalid, ""},
        RequestCase{"incomplete_head", "GET " + callback(good_query()) + " HTTP/1.1\r\nHost: 127.0.0.1:50123\r\n",
                    Kind::CallbackInvalid, ""},
        RequestCase{"empty", "", Kind::CallbackInvalid, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormUrlencoded, SplitsDecodesAndKeepsOrder) {
  // Six pieces between the ampersands give five pairs, because the empty one is dropped. Each
  // piece is split at its first "=" before decoding, so "c=x%3Dy=z" has the name "c" and the value
  // "x=y=z". A "%" without two hex digits stays as it is.
  auto pairs = parse_form_urlencoded("a=1&&b&c=x%3Dy=z&d=%zz&+e+=%2B");
  // Stops the test on a wrong count, since the lines below index up to pairs[4].
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x=y=z"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"d", "%zz"}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{" e ", "+"}));
  // Encoding leaves "*", "-", "." and "_" alone but turns "~" into %7E, unlike the usual
  // percent-encoding of URLs. The accented letter becomes its two UTF-8 bytes.
  EXPECT_EQ(form_urlencode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

TEST(AbsoluteUrl, ParsesLikeABrowser) {
  struct Case {
    const char* input;
    const char* serialized;  // nullptr: fails
  };
  const Case cases[] = {
      {"https://accounts.google.com", "https://accounts.google.com/"},
      {"HTTPS://Accounts.Google.COM:443/o/oauth2/v2/auth", "https://accounts.google.com/o/oauth2/v2/auth"},
      {"http://127.0.0.1:8080/a/./b/../c?x=1#f", "http://127.0.0.1:8080/a/c?x=1#f"},
      {"http://0x7f.1:80/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:9/p", "http://[::1]:9/p"},
      {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://h/a b?c d'e#f g", "http://h/a%20b?c%20d%27e#f%20g"},
      {"  http://h/\t\n ", "http://h/"},
      {"http:\\\\h\\p", "http://h/p"},
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"accounts.google.com", nullptr},
      {"/token", nullptr},
      {"http://", nullptr},
      {"http://h:99999/", nullptr},
      {"http://h:8x/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://[::1/", nullptr},
      {"http://ex ample.com/", nullptr},
      {"http://@h/", "http://h/"},
      {"http://u@/", nullptr},
      {"mailto:a@b", "mailto:a@b"},
      // No host and a path that starts with an empty segment: "/." keeps it from reading back as
      // an authority (found by the fuzz target).
      {"web+x:/a/..//b", "web+x:/.//b"},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.input);
    if (!c.serialized) {
      EXPECT_FALSE(url.has_value()) << c.input;
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->serialize(), c.serialized) << c.input;
      // The output must be a fixed point: parsing it again has to give the same text. In the last
      // row "a/.." cancels out and leaves "//b", which without the "/." prefix would come back
      // with "b" as its host.
      auto again = parse_absolute_url(url->serialize());
      ASSERT_TRUE(again.has_value()) << c.input;
      EXPECT_EQ(again->serialize(), c.serialized) << c.input;
    }
  }
}

}  // namespace
}  // namespace sarvo::google_oauth
