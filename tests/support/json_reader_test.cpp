// The JSON readers: nesting limit, duplicate keys, key order, values as they stand, and arrays read
// straight into bytes.
#include <gtest/gtest.h>

#include <algorithm>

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
  // A NUL byte ends nothing: a body with one anywhere is refused, not read up to it.
  for (std::string text : {std::string("{}\0junk", 7), std::string("{\"a\":1}\0", 8), std::string("[1\0]", 4)}) {
    SCOPED_TRACE(text.size());
    EXPECT_FALSE(parse_json_pieces({std::vector<uint8_t>(text.begin(), text.end())}).has_value());
  }
  std::vector<std::vector<uint8_t>> deep(1, std::vector<uint8_t>(100000, '['));
  EXPECT_EQ(parse_json_pieces(std::move(deep)).error(), json_too_deep_text());
}

// A value with every binary value written as the array of numbers it was read from.
Json as_numbers(Json value) {
  if (value.is_binary()) {
    Json array = Json::array();
    for (uint8_t byte : value.get_binary()) array.push_back(static_cast<Json::number_unsigned_t>(byte));
    return array;
  }
  if (value.is_structured())
    for (auto& element : value) element = as_numbers(std::move(element));
  return value;
}

// Arrays at a byte-array path come as bytes when they hold only byte values, and otherwise as the
// reader gives them without the path (so a command refuses them with the same words); wherever the
// pieces are cut, a number included.
TEST(JsonReader, ByteArraysAtTheirPathsComeAsBytes) {
  const std::vector<JsonPath> paths = {{"s", "b"}, {"top"}};
  struct Row {
    const char* name;
    std::string text;
    bool bytes;  // whether s.b (or top) comes as bytes
  } rows[] = {
      {"bytes", R"({"s":{"id":"x","b":[0,1,127,128,254,255],"c":3}})", true},
      {"empty", R"({"s":{"b":[]}})", true},
      {"spaces_and_minus_zero", R"({"s":{"b":[ 7 , -0 ,0 ]}})", true},
      {"the_other_path", R"({"top":[9,8]})", true},
      {"over_255", R"({"s":{"b":[1,2,256]}})", false},
      {"negative", R"({"s":{"b":[1,-1]}})", false},
      {"huge", R"({"s":{"b":[1,18446744073709551615]}})", false},
      {"float", R"({"s":{"b":[1,2.0]}})", false},
      {"exponent", R"({"s":{"b":[1e2]}})", false},
      {"string", R"({"s":{"b":[1,"2",3]}})", false},
      {"null", R"({"s":{"b":[null]}})", false},
      {"boolean", R"({"s":{"b":[1,true]}})", false},
      {"nested_array", R"({"s":{"b":[1,[2],3]}})", false},
      {"nested_object", R"({"s":{"b":[1,{"b":[2]}]}})", false},
      {"not_an_array", R"({"s":{"b":"AAEC"}})", false},
      {"other_key", R"({"s":{"c":[1,2]},"b":[3]})", false},
      {"path_through_an_array", R"({"s":[{"b":[1]}]})", false},
      {"top_is_an_array", R"([{"s":{"b":[1]}}])", false},
      {"repeated_key_last_wins", R"({"s":{"b":[1],"b":[2,3]}})", true},
      {"repeated_key_other_type", R"({"s":{"b":[1],"b":"x"}})", false},
      {"cut_inside", R"({"s":{"b":[1,2)", false},
      {"cut_after_a_comma", R"({"s":{"b":[1,)", false},
      {"trailing_comma", R"({"s":{"b":[1,]}})", false},
      {"too_deep_inside", R"({"s":{"b":[1,)" + nested(kMaxJsonDepth) + "]}}", false},
  };
  for (const auto& row : rows) {
    auto whole = parse_json(row.text);
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, row.text.size()}) {
      SCOPED_TRACE(std::string(row.name) + " in pieces of " + std::to_string(size));
      std::vector<std::vector<uint8_t>> pieces;
      for (std::size_t at = 0; at < row.text.size(); at += size)
        pieces.emplace_back(row.text.begin() + at, row.text.begin() + std::min(row.text.size(), at + size));
      auto parsed = parse_json_pieces(std::move(pieces), paths);
      ASSERT_EQ(parsed.has_value(), whole.has_value()) << (parsed ? parsed->dump() : parsed.error());
      if (!whole) {
        EXPECT_EQ(parsed.error(), whole.error());
        continue;
      }
      EXPECT_EQ(as_numbers(*parsed), *whole);
      const Json* at = parsed->contains("top") ? &(*parsed)["top"] : nullptr;
      if (!at && parsed->is_object() && parsed->contains("s") && (*parsed)["s"].is_object() &&
          (*parsed)["s"].contains("b"))
        at = &(*parsed)["s"]["b"];
      EXPECT_EQ(at && at->is_binary(), row.bytes) << parsed->dump();
    }
  }
}

// A byte array of many megabytes comes whole as one byte each, and a bad value at its very end
// still gives every number before it back.
TEST(JsonReader, AHugeByteArrayComesAsItsBytes) {
  const std::size_t count = 5 * 1000 * 1000;
  std::string text = R"({"s":{"b":[)";
  text.reserve(count * 4 + 32);
  for (std::size_t i = 0; i < count; ++i) {
    text += std::to_string((i * 7) % 256);
    text += ',';
  }
  text.back() = ']';
  text += "}}";
  const std::vector<JsonPath> paths = {{"s", "b"}};
  std::vector<std::vector<uint8_t>> pieces;
  for (std::size_t at = 0; at < text.size(); at += 1 << 20)
    pieces.emplace_back(text.begin() + at, text.begin() + std::min(text.size(), at + (1 << 20)));
  auto parsed = parse_json_pieces(std::move(pieces), paths);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& bytes = (*parsed)["s"]["b"].get_binary();
  ASSERT_EQ(bytes.size(), count);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < count; ++i) wrong += bytes[i] != (i * 7) % 256;
  EXPECT_EQ(wrong, 0u);

  text.resize(text.size() - 3);  // "]}}"
  text += ",300]}}";
  std::vector<std::vector<uint8_t>> one(1, std::vector<uint8_t>(text.begin(), text.end()));
  auto refused = parse_json_pieces(std::move(one), paths);
  ASSERT_TRUE(refused.has_value());
  const Json& numbers = (*refused)["s"]["b"];
  ASSERT_TRUE(numbers.is_array());
  ASSERT_EQ(numbers.size(), count + 1);
  EXPECT_EQ(numbers[count - 1], ((count - 1) * 7) % 256);
  EXPECT_EQ(numbers[count], 300);
}


std::vector<std::vector<uint8_t>> in_pieces(const std::string& text, std::size_t size) {
  std::vector<std::vector<uint8_t>> pieces;
  for (std::size_t at = 0; at < text.size(); at += size)
    pieces.emplace_back(text.begin() + at, text.begin() + std::min(text.size(), at + size));
  return pieces;
}

// A string of 64 KiB of text and more is decoded by the piece reader itself, not by the JSON
// reader: it reads as the whole text does, whatever it holds, wherever the pieces are cut and
// wherever it stands (a value, a key, one of several), and whatever the JSON reader refuses in it
// is refused. A fault in its first 64 KiB is refused in the reader's own words.
TEST(JsonReader, LongStringsReadAsTheWholeText) {
  const std::string valid[] = {
      R"(\"\\\/\b\f\n\r\t)",
      R"(\u0000\u001f\u0041\u00e9\u07FF\u0800\uD7FF\uE000\uFFFF)",
      R"(\ud834\udd1e\uDBFF\uDFFF\uD800\uDC00)",
      "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
      "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
  };
  const std::string invalid[] = {
      "\x01", "\x1f", "\t", "\n",
      R"(\x)", R"(\u12G4)", R"(\u12)", R"(\U0041)",
      R"(\ud834)", R"(\ud834\u0041)", R"(\ud834\n)", R"(\udd1e)", R"(\ud834\ud834)",
      "\x80", "\xc0\x80", "\xc1\xbf", "\xc2\x41", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80",
      "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe2\x82",
  };
  struct Row {
    std::string name;
    std::string text;
    bool fault_first;  // the fault lies in the string's first 64 KiB
  };
  std::vector<Row> rows;
  for (std::size_t length : {std::size_t{65535}, std::size_t{65536}, std::size_t{70000}}) {
    const std::string plain(length, 'a');
    auto add = [&](const std::string& name, const std::string& inner, bool fault_first) {
      rows.push_back({name + "_value_" + std::to_string(length), R"({"k":")" + inner + R"(","n":1})", fault_first});
      rows.push_back({name + "_key_" + std::to_string(length), R"({")" + inner + R"(":[1]})", fault_first});
    };
    add("plain", plain, false);
    for (std::size_t i = 0; i < std::size(valid); ++i) {
      add("valid_before_" + std::to_string(i), valid[i] + plain, false);
      add("valid_after_" + std::to_string(i), plain + valid[i], false);
    }
    for (std::size_t i = 0; i < std::size(invalid); ++i) {
      add("invalid_before_" + std::to_string(i), invalid[i] + plain, true);
      add("invalid_after_" + std::to_string(i), plain + invalid[i], false);
    }
    rows.push_back({"unclosed_" + std::to_string(length), R"({"k":")" + plain, false});
    rows.push_back({"backslash_at_the_end_" + std::to_string(length), R"({"k":")" + plain + "\\", false});
    rows.push_back({"cut_after_the_string_" + std::to_string(length), R"({"k":")" + plain + R"(")", false});
  }
  // Several long strings beside short ones, as keys and values: each lands in its own place.
  const std::string a(70000, 'a'), b(80000, 'b'), c(65536, 'c');
  rows.push_back({"several", R"({")" + a + R"(":")" + b + R"(","s":"x","t":[")" + c + R"(",")" + a + R"(","y"],")" + b +
                                 R"(":{")" + c + R"(":null}})",
                  false});
  rows.push_back({"repeated_long_key", R"({")" + a + R"(":1,")" + a + R"(":")" + b + R"("})", false});
  rows.push_back({"long_string_alone", R"(")" + b + R"(")", false});
  rows.push_back({"long_string_then_garbage", R"(")" + b + R"(" x)", false});

  for (const auto& row : rows) {
    auto whole = parse_json(row.text);
    for (std::size_t size : {std::size_t{3}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
      SCOPED_TRACE(row.name + " in pieces of " + std::to_string(size));
      auto parsed = parse_json_pieces(in_pieces(row.text, size));
      ASSERT_EQ(parsed.has_value(), whole.has_value()) << (parsed ? parsed->dump().substr(0, 200) : parsed.error());
      if (whole) {
        EXPECT_TRUE(*parsed == *whole);
      } else if (row.fault_first) {
        EXPECT_EQ(parsed.error(), whole.error());
      }
    }
  }
}

// With byte runs, a long array of byte values anywhere comes as its bytes, and expanding the
// value gives back exactly what the whole text holds; a short array, one with any other element
// ("-0" included) and one at a byte-array path come as they did without byte runs.
TEST(JsonReader, LongByteArraysComeAsByteRunsThatExpandToTheText) {
  auto numbers = [](std::size_t count, const std::string& last = "") {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += std::to_string((i * 31) % 256) + ",";
    if (!last.empty()) text += last + ",";
    text.back() = ']';
    return text;
  };
  const std::string run = numbers(kByteRunMin);
  const std::vector<JsonPath> paths = {{"path"}};
  struct Row {
    const char* name;
    std::string text;
    std::size_t runs;
  } rows[] = {
      {"one_run", R"({"a":)" + run + "}", 1},
      {"run_at_the_top", run, 1},
      {"one_element_short", R"({"a":)" + numbers(kByteRunMin - 1) + "}", 0},
      {"long_ending_in_256", R"({"a":)" + numbers(kByteRunMin, "256") + "}", 0},
      {"long_ending_in_minus_zero", R"({"a":)" + numbers(kByteRunMin, "-0") + "}", 0},
      {"long_ending_in_a_float", R"({"a":)" + numbers(kByteRunMin, "1.0") + "}", 0},
      {"long_ending_in_an_array", R"({"a":)" + numbers(kByteRunMin, "[]") + "}", 0},
      {"nested_and_beside_others", R"({"a":[)" + run + "," + run + R"(],"b":{"c":)" + run + R"(,"d":[1,2]},"e":[]})", 3},
      {"runs_inside_a_refused_array", R"({"a":[)" + run + R"(,-1]})", 1},
      {"at_a_byte_array_path", R"({"path":)" + run + "}", 0},
      {"cut_inside", R"({"a":)" + run.substr(0, run.size() - 5), 0},
  };
  for (const auto& row : rows) {
    auto whole = parse_json(row.text);
    for (std::size_t size : {std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + " in pieces of " + std::to_string(size));
      std::size_t runs = 99;
      auto parsed = parse_json_pieces(in_pieces(row.text, size), paths, &runs);
      ASSERT_EQ(parsed.has_value(), whole.has_value());
      if (!whole) {
        EXPECT_EQ(parsed.error(), whole.error());
        continue;
      }
      EXPECT_EQ(runs, row.runs);
      auto without = parse_json_pieces(in_pieces(row.text, size), paths);
      ASSERT_TRUE(without.has_value());
      EXPECT_TRUE(as_numbers(*without) == *whole);
      Json expanded = *parsed;
      EXPECT_EQ(expand_byte_runs(expanded), row.runs);
      EXPECT_TRUE(expanded == *without) << "only byte runs change, and back to what the reader gives without them";
      EXPECT_EQ(expand_byte_runs(expanded), 0u);
      if (std::string_view(row.name) == "one_run") {
        const Json& at = (*parsed)["a"];
        ASSERT_TRUE(at.is_binary());
        EXPECT_EQ(at.get_binary().subtype(), kByteRunSubtype);
        EXPECT_EQ(at.get_binary().size(), kByteRunMin);
      }
    }
  }
}

}  // namespace
}  // namespace sarvo
