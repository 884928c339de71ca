// The JSON readers: nesting limit, duplicate keys, key order, and values as they stand.
#include <gtest/gtest.h>

#include "support/json.h"

namespace sarvo {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimitWithoutCrashing) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"depth_10", nested(10, "1"), true},
      {"at_the_limit", nested(kMaxJsonDepth, "1"), true},
      {"objects_at_the_limit", [] {
         std::string t;
         for (std::size_t i = 0; i < kMaxJsonDepth; ++i) t += R"({"k":)";
         t += "0";
         return t + std::string(kMaxJsonDepth, '}');
       }(), true},
      {"one_over", nested(kMaxJsonDepth + 1, "1"), false},
      {"depth_1000", nested(1000), false},
      // A deep value followed by another key: the shape that overflowed the stack.
      {"deep_then_key", R"({"x":)" + nested(70000) + R"(,"y":1})", false},
      {"depth_100000", nested(100000), false},
      {"unclosed_deep", std::string(200000, '['), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool strict : {false, true}) {
      auto parsed = strict ? parse_json_strict(row.text) : parse_json(row.text);
      EXPECT_EQ(parsed.has_value(), row.accepted);
      if (!row.accepted && row.text.find(']') != std::string::npos) { EXPECT_EQ(parsed.error(), json_too_deep_text()); }
    }
  }
  EXPECT_EQ(json_too_deep_text(), "the JSON text is nested deeper than 256 levels");
}

TEST(JsonReader, KeysValuesAndErrors) {
  // Keys in the order written; lenient: a repeated key's last value in the first one's place.
  auto lenient = parse_json(R"({"b":1,"a":[1,2,{"c":null}],"b":"x","d":1.5,"e":-3,"f":true})").value();
  EXPECT_EQ(lenient.dump(), R"({"b":"x","a":[1,2,{"c":null}],"d":1.5,"e":-3,"f":true})");
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(parse_json_strict(R"({"a":{"a":1},"b":{"a":2}})").value().dump(), R"({"a":{"a":1},"b":{"a":2}})");
  EXPECT_EQ(parse_json_strict(R"([{"a":1},{"a":1}])").value().size(), 2u);
  EXPECT_TRUE(parse_json("18446744073709551615").value().is_number_unsigned());
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\u12\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_json(bad).has_value());
    EXPECT_FALSE(parse_json_strict(bad).has_value());
  }
  // A large text member arrives whole.
  std::string big(5 << 20, 'q');
  auto with_big = parse_json(R"({"v":")" + big + R"(","w":2})").value();
  EXPECT_EQ(with_big["v"].get_ref<const std::string&>(), big);
  EXPECT_EQ(with_big["w"], 2);
}

}  // namespace
}  // namespace sarvo
