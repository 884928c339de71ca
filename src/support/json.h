// JSON values keep their keys in insertion order, so serializers write fields in the order given.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace sarvo {

using Json = nlohmann::ordered_json;

// Parses a complete JSON text; refuses duplicate object keys and trailing content.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Parses leniently (duplicate keys: last wins), still refusing malformed text.
std::expected<Json, std::string> parse_json(std::string_view text);

// Short name of a JSON value's type for error texts ("string", "number", ...).
std::string json_type_name(const Json& value);

}  // namespace sarvo
