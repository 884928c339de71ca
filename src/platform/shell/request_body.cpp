#include "platform/shell/request_body.h"

#include <algorithm>
#include <utility>

namespace sarvo::platform::shell {
namespace {

// One read asks for at most this much: a large body is taken in steps the main loop barely
// notices, with the loop's other work between them.
constexpr std::size_t kChunk = 1024 * 1024;

using BodyError = IncomingCall::BodyError;

struct BodyRead {
  GInputStream* stream = nullptr;
  std::size_t limit = 0;
  std::vector<uint8_t> body;
  std::size_t filled = 0;
  IncomingCall::BodyDone done;

  ~BodyRead() { g_object_unref(stream); }
};

void finish(BodyRead* read, std::expected<std::vector<uint8_t>, BodyError> result) {
  auto done = std::move(read->done);
  delete read;
  done(std::move(result));
}

void read_next(BodyRead* read);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<BodyRead*>(data);
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    if (error) g_error_free(error);
    finish(read, std::unexpected(BodyError::Unreadable));
    return;
  }
  if (n == 0) {
    read->body.resize(read->filled);
    finish(read, std::move(read->body));
    return;
  }
  read->filled += static_cast<std::size_t>(n);
  if (read->filled > read->limit) {
    finish(read, std::unexpected(BodyError::TooLarge));
    return;
  }
  read_next(read);
}

void read_next(BodyRead* read) {
  // Never ask for more than one byte past the limit: that byte is enough to refuse.
  std::size_t room = read->limit - std::min(read->limit, read->filled) + 1;
  std::size_t want = std::min(kChunk, room);
  if (read->body.size() < read->filled + want) {
    // Grows by half again (a body of known length was reserved whole, plus the byte that ends it).
    std::size_t grown = std::max(read->filled + want, read->body.size() + read->body.size() / 2);
    read->body.resize(std::min(grown, read->limit + 1));
  }
  g_input_stream_read_async(read->stream, read->body.data() + read->filled, want, G_PRIORITY_DEFAULT, nullptr,
                            on_read, read);
}

}  // namespace

std::optional<uint64_t> stream_length(GInputStream* stream) {
  if (!stream || !G_IS_SEEKABLE(stream)) return std::nullopt;
  GSeekable* seekable = G_SEEKABLE(stream);
  if (!g_seekable_can_seek(seekable)) return std::nullopt;
  goffset at = g_seekable_tell(seekable);
  if (!g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) return std::nullopt;
  goffset end = g_seekable_tell(seekable);
  if (!g_seekable_seek(seekable, at, G_SEEK_SET, nullptr, nullptr)) return std::nullopt;
  if (end < at) return std::nullopt;
  return static_cast<uint64_t>(end - at);
}

void read_request_body(GInputStream* stream, std::optional<uint64_t> declared_length, std::size_t limit,
                       IncomingCall::BodyDone done) {
  if (!stream) {
    done(std::vector<uint8_t>{});
    return;
  }
  auto known = stream_length(stream);
  if ((declared_length && *declared_length > limit) || (known && *known > limit)) {
    done(std::unexpected(BodyError::TooLarge));
    return;
  }
  auto* read = new BodyRead{G_INPUT_STREAM(g_object_ref(stream)), limit, {}, 0, std::move(done)};
  // The whole body at once when its length is known; one byte more to see its end.
  if (auto length = known ? known : declared_length)
    read->body.resize(static_cast<std::size_t>(std::min<uint64_t>(*length, limit)) + 1);
  read_next(read);
}

}  // namespace sarvo::platform::shell
