#include "platform/shell/channel_stream.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sarvo::platform::shell {
namespace {

static_assert(std::endian::native == std::endian::little, "frames carry little-endian lengths and floats");

void put_u32(char* at, std::size_t value) {
  const auto v = static_cast<uint32_t>(value);
  std::memcpy(at, &v, sizeof v);
}

// A 1 MiB socket buffer where the system allows it (it caps the figure at its own limit): a page
// held up for a moment leaves the frames with the kernel rather than in the backlog.
constexpr int kSendBuffer = 1 << 20;

}  // namespace

std::string channel_frame(const Json& message, std::string_view field, std::span<const float> samples) {
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string frame(channel_frame_header_bytes + text.size() + field.size() + samples.size_bytes(), '\0');
  char* at = frame.data();
  put_u32(at, text.size());
  put_u32(at + 4, field.size());
  put_u32(at + 8, samples.size_bytes());
  at += channel_frame_header_bytes;
  std::memcpy(at, text.data(), text.size());
  at += text.size();
  if (!field.empty()) std::memcpy(at, field.data(), field.size());
  at += field.size();
  if (!samples.empty()) std::memcpy(at, samples.data(), samples.size_bytes());
  return frame;
}

std::string channel_opening_frame() { return std::string(channel_frame_header_bytes, '\0'); }

std::shared_ptr<ChannelStream> ChannelStream::create() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  shutdown(fds[1], SHUT_WR);  // the page never writes
  return std::shared_ptr<ChannelStream>(new ChannelStream(fds[0], fds[1]));
}

ChannelStream::ChannelStream(int writing_fd, int reading_fd) : fd_(writing_fd), reading_fd_(reading_fd) {}

ChannelStream::~ChannelStream() {
  // The main loop's watch holds the stream: none is left by now.
  if (fd_ >= 0) ::close(fd_);
  if (reading_fd_ >= 0) ::close(reading_fd_);
}

int ChannelStream::take_reading_fd() {
  std::lock_guard lock(mutex_);
  return std::exchange(reading_fd_, -1);
}

bool ChannelStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The writer sends straight to the socket while nothing waits; otherwise its frame goes behind
// what waits. The main loop's drain takes what waits out under the lock and sends it without
// holding the lock: a writer never waits for a send of the main loop (a loaded machine may leave
// that thread off the processor in the middle of one), only for a move of the text.
bool ChannelStream::write(std::string_view frame) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (draining_ || !backlog_.empty()) {
    if (backlog_.size() + frame.size() > max_backlog_bytes) {
      closed_ = true;
      return false;
    }
    backlog_.append(frame);
    watch_locked();
    return true;
  }
  std::size_t sent = 0;
  if (!send_some(frame, sent)) {
    closed_ = true;  // the reader has gone
    return false;
  }
  if (sent == frame.size()) return true;
  if (frame.size() - sent > max_backlog_bytes) {
    closed_ = true;
    return false;
  }
  backlog_.assign(frame.substr(sent));
  watch_locked();
  return true;
}

bool ChannelStream::send_some(std::string_view bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // full for now, or gone
  }
  return true;
}

void ChannelStream::watch_locked() {
  if (watch_ != 0) return;
  watch_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd_, G_IO_OUT,
                              +[](gint fd, GIOCondition condition, gpointer data) -> gboolean {
                                return on_writable(fd, condition, data);
                              },
                              new std::shared_ptr<ChannelStream>(shared_from_this()),
                              [](gpointer data) { delete static_cast<std::shared_ptr<ChannelStream>*>(data); });
}

int ChannelStream::on_writable(int, unsigned, void* data) {
  auto& self = **static_cast<std::shared_ptr<ChannelStream>*>(data);
  std::string sending;
  {
    std::lock_guard lock(self.mutex_);
    if (self.closed_ || self.backlog_.empty()) {
      self.watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    sending.swap(self.backlog_);
    self.draining_ = true;
  }
  // Only this thread sends while `draining_` is set; the descriptor stays open until `closed_`
  // is set under the lock, which this turn checks before it lets go.
  std::size_t sent = 0;
  const bool reader_there = self.send_some(sending, sent);
  std::lock_guard lock(self.mutex_);
  self.draining_ = false;
  if (!reader_there) self.closed_ = true;
  if (self.closed_) {
    self.backlog_.clear();
    self.watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  // What did not go stays ahead of what came meanwhile.
  if (sent < sending.size()) self.backlog_.insert(0, std::string_view(sending).substr(sent));
  if (!self.backlog_.empty()) return G_SOURCE_CONTINUE;
  self.watch_ = 0;
  return G_SOURCE_REMOVE;
}

void ChannelStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  backlog_.clear();
  if (watch_ != 0) {
    g_source_remove(watch_);  // its hold on the stream goes with it
    watch_ = 0;
  }
  // The end of the stream reaches the reader now. A drain of the main loop that is sending right
  // now keeps the descriptor until its turn ends (the destructor closes it then).
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

}  // namespace sarvo::platform::shell
