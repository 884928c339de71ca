#include "platform/shell/request_body.h"

namespace sarvo::platform::shell {

std::expected<app::Bytes, std::string> read_request_body(GInputStream* stream,
                                                        std::optional<uint64_t> declared_length,
                                                        std::size_t limit) {
  app::Bytes body;
  if (!stream) return body;
  if (declared_length && *declared_length > limit) return std::unexpected(app::body_too_large_text());
  if (declared_length) body.reserve(static_cast<std::size_t>(*declared_length));
  uint8_t buffer[64 * 1024];
  for (;;) {
    // Never ask for more than one byte past the limit: that byte is enough to refuse.
    std::size_t room = limit - std::min(limit, body.size()) + 1;
    gssize n = g_input_stream_read(stream, buffer, std::min(sizeof buffer, room), nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), buffer, buffer + n);
    if (body.size() > limit) return std::unexpected(app::body_too_large_text());
  }
  return body;
}

}  // namespace sarvo::platform::shell
