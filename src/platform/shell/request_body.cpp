#include "platform/shell/request_body.h"

#include <algorithm>
#include <utility>

namespace sarvo::platform::shell {
namespace {

using BodyError = IncomingCall::BodyError;

struct BodyRead {
  GInputStream* stream = nullptr;
  std::size_t limit = 0;
  std::optional<uint64_t> length;  // declared or known
  std::expected<std::vector<uint8_t>, BodyError> result;
  IncomingCall::BodyDone done;
  std::vector<uint8_t> head;  // bytes already read on the caller's thread

  ~BodyRead() { g_object_unref(stream); }
};

// The blocking read, on a worker thread of GLib's pool: one hand-over for the whole body.
void read_all(BodyRead* read) {
  std::vector<uint8_t> body = std::move(read->head);
  std::size_t filled = body.size();
  // The whole body at once when its length is known; one byte more to see its end.
  if (read->length)
    body.resize(std::max(body.size(), static_cast<std::size_t>(std::min<uint64_t>(*read->length, read->limit)) + 1));
  for (;;) {
    // Never ask for more than one byte past the limit: that byte is enough to refuse.
    std::size_t room = read->limit - std::min(read->limit, filled) + 1;
    std::size_t want = std::min<std::size_t>(room, 1024 * 1024);
    if (body.size() < filled + want)
      body.resize(std::min(std::max(filled + want, body.size() + body.size() / 2), read->limit + 1));
    GError* error = nullptr;
    gssize n = g_input_stream_read(read->stream, body.data() + filled, want, nullptr, &error);
    if (n < 0) {
      if (error) g_error_free(error);
      read->result = std::unexpected(BodyError::Unreadable);
      return;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > read->limit) {
      read->result = std::unexpected(BodyError::TooLarge);
      return;
    }
  }
  body.resize(filled);
  read->result = std::move(body);
}

// Short bodies are read on the caller's thread when their bytes are all there.
constexpr std::size_t kReadAtOnceBytes = 64 * 1024;

enum class Ready { End, Waiting, Failed };

// Reads up to `most` bytes into `body` without ever waiting: End when the stream's end was seen
// (or `most` bytes were read), Waiting when the rest would have to be waited for.
Ready read_without_waiting(GPollableInputStream* stream, std::size_t most, std::vector<uint8_t>& body) {
  body.resize(most);
  std::size_t filled = 0;
  Ready ready = Ready::End;
  while (filled < most) {
    GError* error = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(stream, body.data() + filled, most - filled, nullptr, &error);
    if (n < 0) {
      ready = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ? Ready::Waiting : Ready::Failed;
      g_error_free(error);
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  body.resize(filled);
  return ready;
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
  // A short body already in memory (every level poll's "{}") needs neither a worker thread nor
  // a second turn of the main loop.
  std::vector<uint8_t> head;
  if (known && *known <= kReadAtOnceBytes && G_IS_POLLABLE_INPUT_STREAM(stream) &&
      g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
    // One byte past the limit is enough to refuse, and one past the length to see the end.
    std::size_t most = static_cast<std::size_t>(std::min<uint64_t>(*known, limit)) + 1;
    switch (read_without_waiting(G_POLLABLE_INPUT_STREAM(stream), most, head)) {
      case Ready::Failed:
        done(std::unexpected(BodyError::Unreadable));
        return;
      case Ready::End:
        if (head.size() > limit)
          done(std::unexpected(BodyError::TooLarge));
        else if (head.size() < most)
          done(std::move(head));
        else
          break;  // longer than it said: the worker reads on
        return;
      case Ready::Waiting:
        break;  // the worker goes on from what was read
    }
  }
  auto* read = new BodyRead{G_INPUT_STREAM(g_object_ref(stream)), limit, known ? known : declared_length,
                            std::vector<uint8_t>{}, std::move(done), std::move(head)};
  // The task's callback runs on this thread's main context once the worker is done.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto* read = static_cast<BodyRead*>(data);
        auto done = std::move(read->done);
        auto result = std::move(read->result);
        delete read;
        done(std::move(result));
      },
      read);
  g_task_set_task_data(task, read, nullptr);
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    read_all(static_cast<BodyRead*>(data));
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

}  // namespace sarvo::platform::shell
