// The JSON readers: nesting limit, duplicate keys, key order, and values as they stand.
#include <gtest/gtest.h>

#include "support/json.h"
#include "support/json_pieces.h"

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

// A text read in pieces parses as the whole text does, wherever the cuts fall: inside a key, a
// number, an escape or a UTF-8 character; empty pieces are passed over.
TEST(JsonReader, PiecesParseAsTheWholeText) {
  const std::string texts[] = {
      R"({"k\u00e9y":"v\"al\\ue","n":[1,-2.5e3,255,0],"t":true,"z":null,"u":"é€𝄞"})",
      R"([[[]],{"a":{"b":[{}]}}])",
      R"({"x":1,"x":2})",  // the lenient reader: the last one wins
      R"({"x":)",          // malformed, in pieces as well as whole
  };
  for (const auto& text : texts) {
    auto whole = parse_json(text);
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size()}) {
      std::vector<std::vector<uint8_t>> pieces;
      for (std::size_t at = 0; at < text.size(); at += size) {
        pieces.emplace_back(text.begin() + at, text.begin() + std::min(text.size(), at + size));
        pieces.emplace_back();  // an empty piece between each two
      }
      auto parsed = parse_json_pieces(std::move(pieces));
      SCOPED_TRACE(text + " in pieces of " + std::to_string(size));
      ASSERT_EQ(parsed.has_value(), whole.has_value()) << (parsed ? "" : parsed.error());
      if (whole) { EXPECT_EQ(*parsed, *whole); }
    }
  }
  EXPECT_FALSE(parse_json_pieces({}).has_value()) << "no text at all is no JSON";
  std::vector<std::vector<uint8_t>> deep(1, std::vector<uint8_t>(100000, '['));
  EXPECT_EQ(parse_json_pieces(std::move(deep)).error(), json_too_deep_text());
}

}  // namespace
}  // namespace sarvo
