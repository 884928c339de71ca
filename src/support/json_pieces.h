// Reading one JSON text that arrives in pieces (a large request body, as the bridge reads it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"

namespace sarvo {

// Parses leniently, as parse_json, the concatenation of `pieces`, releasing each piece as soon as
// the reader has passed it: a large text is never held twice, whole and parsed, and a long string
// is held once, as its value.
//
// An array at one of `byte_arrays` whose elements are all integers 0..255 comes as a binary value
// (Json::binary) of those bytes: read straight into bytes, one byte each rather than one JSON value
// each. An array there with any other element, and any other value there, comes as it stands.
//
// With `byte_runs`, every other array of at least kByteRunMin elements that are all integers
// 0..255 (none written "-0") comes as a byte run: a binary value of subtype kByteRunSubtype with
// those bytes, whose number is set in `*byte_runs`. expand_byte_runs gives such a value back as
// the text holds it, for whatever reads it; a value nobody reads costs a byte per element.
//
// The texts of refusals are the JSON reader's, except that a text refused after a string of at
// least 64 KiB may name a position or show a token other than the whole text's.
inline constexpr std::size_t kByteRunMin = 4096;
inline constexpr std::uint64_t kByteRunSubtype = 0x5242;
std::expected<Json, std::string> parse_json_pieces(std::vector<std::vector<uint8_t>> pieces,
                                                   std::span<const JsonPath> byte_arrays = {},
                                                   std::size_t* byte_runs = nullptr);

// Turns every byte run within `value` back into its array of numbers; returns how many there were.
std::size_t expand_byte_runs(Json& value);

}  // namespace sarvo
