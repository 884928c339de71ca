// JSON values keep their keys in insertion order, so serializers write fields in the order given.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the readers accept. Far beyond any message, file or
// command argument of the program; it keeps every recursive walk over a parsed value (copies,
// comparisons, serialisation) well within a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// A place in a JSON text: the keys of the objects that lead to it from the top ({} is the top).
using JsonPath = std::vector<std::string>;

// The readers' refusal of a text nested deeper than kMaxJsonDepth.
std::string json_too_deep_text();

// Parses a complete JSON text; refuses duplicate object keys and trailing content.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Parses leniently (duplicate keys: last wins), still refusing malformed text.
std::expected<Json, std::string> parse_json(std::string_view text);

// Short name of a JSON value's type for error texts ("string", "number", ...).
std::string json_type_name(const Json& value);

// At most `limit` bytes of a value's compact serialisation, written without recursion (so any
// depth is safe) and cut on a character boundary with "…" when longer. For error texts that show
// a caller's value.
std::string json_excerpt(const Json& value, std::size_t limit = 64);

}  // namespace sarvo
