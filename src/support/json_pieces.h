// Reading one JSON text that arrives in pieces (a large request body, as the bridge reads it).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/json.h"

namespace sarvo {

// Parses leniently, as parse_json, the concatenation of `pieces`, releasing each piece as soon as
// the reader has passed it: a large text is never held twice, whole and parsed.
std::expected<Json, std::string> parse_json_pieces(std::vector<std::vector<uint8_t>> pieces);

}  // namespace sarvo
