// A command's payload from a request body that was read in pieces.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace sarvo::app {

// As set_payload, for the concatenation of `body`'s pieces, each piece released once it is read:
// a large body is never held twice. A JSON body's arrays at `byte_arrays` are read as bytes
// where they hold only byte values (the command's CommandEntry::byte_arrays).
void set_payload(CommandRequest& request, std::string_view content_type, std::vector<Bytes> body,
                 std::span<const JsonPath> byte_arrays = {});

}  // namespace sarvo::app
