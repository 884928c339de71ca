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

// A body of unknown length is read in blocks of this size.
constexpr std::size_t kBlock = 64 * 1024;

// The blocking read, on a worker thread of GLib's pool: one hand-over for the whole body.
//
// A body of known length is read straight into a buffer of that size, with one byte more to see
// its end (it grows only if the stream gives more). The web view gives no length for a command's
// body, which is therefore read in blocks and joined once it has ended: a buffer grown on the way
// would keep up to half as much again, for as long as the body is kept.
void read_all(BodyRead* read) {
  const std::size_t most = read->limit + 1;  // one byte past the limit is enough to refuse
  std::vector<std::vector<uint8_t>> blocks;  // the full blocks so far
  std::size_t in_blocks = 0;
  // What was read on the caller's thread comes first (only a body of known length has any).
  std::vector<uint8_t> body = std::move(read->head);
  std::size_t filled = body.size();
  body.resize(std::max(filled, read->length ? static_cast<std::size_t>(std::min<uint64_t>(*read->length, read->limit)) + 1
                                            : std::min(kBlock, most)));
  for (;;) {
    if (filled == body.size()) {
      if (read->length) {
        body.resize(std::min(most, std::max(filled + kBlock, filled + filled / 2)));
      } else {
        in_blocks += filled;
        blocks.push_back(std::move(body));
        body = std::vector<uint8_t>(std::min(kBlock, most - in_blocks));
        filled = 0;
      }
    }
    GError* error = nullptr;
    gssize n = g_input_stream_read(read->stream, body.data() + filled, body.size() - filled, nullptr, &error);
    if (n < 0) {
      if (error) g_error_free(error);
      read->result = std::unexpected(BodyError::Unreadable);
      return;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (in_blocks + filled > read->limit) {
      read->result = std::unexpected(BodyError::TooLarge);
      return;
    }
  }
  body.resize(filled);
  if (blocks.empty()) {
    if (body.capacity() > 2 * filled + 64) body.shrink_to_fit();
    read->result = std::move(body);
    return;
  }
  std::vector<uint8_t> whole;
  whole.reserve(in_blocks + filled);
  for (auto& block : blocks) {
    whole.insert(whole.end(), block.begin(), block.end());
    std::vector<uint8_t>().swap(block);
  }
  whole.insert(whole.end(), body.begin(), body.end());
  read->result = std::move(whole);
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
