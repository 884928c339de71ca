// Reading a command request's body from the web view, within the bridge's size limit.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/command.h"

namespace sarvo::platform::shell {

// Reads `stream` to its end. A body above `limit` bytes is refused with the bridge's sentence:
// at once when the declared length (Content-Length) says so, otherwise as soon as the bytes read
// pass the limit; the rest is never read. A null stream is an empty body.
std::expected<app::Bytes, std::string> read_request_body(
    GInputStream* stream, std::optional<uint64_t> declared_length,
    std::size_t limit = app::max_request_body_bytes);

}  // namespace sarvo::platform::shell
