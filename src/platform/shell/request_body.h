// Reading a command request's body from the web view, within a size limit.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sarvo::platform::shell {

// Reads `stream` to its end. A body above `limit` bytes is refused (nullopt): at once when the
// declared length (Content-Length) says so, otherwise as soon as the bytes read pass the limit;
// the rest is never read. A null stream is an empty body.
std::optional<std::vector<uint8_t>> read_request_body(GInputStream* stream,
                                                      std::optional<uint64_t> declared_length,
                                                      std::size_t limit);

}  // namespace sarvo::platform::shell
