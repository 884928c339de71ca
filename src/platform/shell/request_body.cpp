#include "platform/shell/request_body.h"

#include <algorithm>

namespace sarvo::platform::shell {

std::optional<std::vector<uint8_t>> read_request_body(GInputStream* stream,
                                                      std::optional<uint64_t> declared_length,
                                                      std::size_t limit) {
  std::vector<uint8_t> body;
  if (!stream) return body;
  if (declared_length && *declared_length > limit) return std::nullopt;
  if (declared_length) body.reserve(static_cast<std::size_t>(*declared_length));
  uint8_t buffer[64 * 1024];
  for (;;) {
    // Never ask for more than one byte past the limit: that byte is enough to refuse.
    std::size_t room = limit - std::min(limit, body.size()) + 1;
    gssize n = g_input_stream_read(stream, buffer, std::min(sizeof buffer, room), nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), buffer, buffer + n);
    if (body.size() > limit) return std::nullopt;
  }
  return body;
}

}  // namespace sarvo::platform::shell
