// Reading a command request's body from the web view, within a size limit, without blocking the
// main loop.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "platform/shell/shell_host.h"

namespace sarvo::platform::shell {

// The length a stream will give, when it knows it without being read (a seekable stream: the
// web view's body of bytes in memory).
std::optional<uint64_t> stream_length(GInputStream* stream);

// Reads `stream` to its end on a worker thread (the caller's main loop keeps running) and calls
// `done` once, on the thread-default main context of the caller; a short body whose bytes can
// all be read without waiting (up to 64 KiB in memory) is read at once and `done` is called
// before this returns. A body above `limit`
// bytes is refused (TooLarge): before any read when the declared length (Content-Length) or the
// stream's own length says so, otherwise as soon as the bytes read pass the limit; the rest is
// never read. A read error is Unreadable. A null stream is an empty body. Takes its own
// reference on the stream.
void read_request_body(GInputStream* stream, std::optional<uint64_t> declared_length, std::size_t limit,
                       IncomingCall::BodyDone done);

}  // namespace sarvo::platform::shell
