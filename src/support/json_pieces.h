// Reading one JSON text that arrives in pieces (a large request body, as the bridge reads it).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"

namespace sarvo {

// Parses leniently, as parse_json, the concatenation of `pieces`, releasing each piece as soon as
// the reader has passed it: a large text is never held twice, whole and parsed.
//
// An array at one of `byte_arrays` whose elements are all integers 0..255 comes as a binary value
// (Json::binary) of those bytes: read straight into bytes, one byte each rather than one JSON value
// each. An array there with any other element, and any other value there, comes as it stands.
std::expected<Json, std::string> parse_json_pieces(std::vector<std::vector<uint8_t>> pieces,
                                                   std::span<const JsonPath> byte_arrays = {});

}  // namespace sarvo
