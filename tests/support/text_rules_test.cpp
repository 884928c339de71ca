// The Unicode text rules and the two loopback-host rules of the support layer.
#include <gtest/gtest.h>

#include <string>

#include "support/loopback.h"
#include "support/text.h"

namespace sarvo {
namespace {

TEST(TextRules, BlankControlAndWellFormed) {
  struct Case {
    std::string text;
    bool blank, control, valid;
  };
  const Case cases[] = {
      {"", true, false, true},
      {" \t\r\n\v\f", true, true, true},  // tab and line ends are control characters too
      {"\xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xAF", true, true, true},  // NEL, NBSP, ideographic, NNBSP
      {"\xE2\x80\x8B", false, false, true},  // zero width space: not White_Space
      {" token ", false, false, true},
      {"a\x7F", false, true, true},
      {"\xC2\x9F", false, true, true},  // U+009F
      {"\xC0\xA0", false, false, false},  // an overlong space is no space
      {"\xC2\x05", false, true, false},   // a broken sequence, then U+0005
      {"\xED\xA0\x80", false, false, false},  // a surrogate
      {"\xF4\x90\x80\x80", false, false, false},  // beyond U+10FFFF
      {" \xE2\x80", false, false, false},  // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(text::is_blank(c.text), c.blank);
    EXPECT_EQ(text::has_control_character(c.text), c.control);
    EXPECT_EQ(text::is_valid_utf8(c.text), c.valid);
  }
}

TEST(LoopbackRules, AddressesAlwaysTheNameOnlyForConfiguredHosts) {
  struct Case {
    const char* host;
    bool address;
    bool host_rule;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},     {"127.255.0.9", true, true}, {"[::1]", true, true},
      {"::1", true, true},           {"[0:0:0:0:0:0:0:1]", true, true},
      {"localhost", false, true},    {"LocalHost", false, true},  {"[localhost]", false, true},
      {"localhost.evil.example", false, false}, {"128.0.0.1", false, false}, {"10.0.0.1", false, false},
      {"127.0.0", false, false},     {"127.0.0.1.example", false, false}, {"::2", false, false},
      {"[::ffff:127.0.0.1]", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_address(c.host), c.address);
    EXPECT_EQ(is_loopback_host(c.host), c.host_rule);
  }
}

}  // namespace
}  // namespace sarvo
