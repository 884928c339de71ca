// A channel whose messages reach the page as frames of one byte stream instead of one script each:
// the page asks for the stream (a request to "ipc://localhost/channel/<id>") before it hands the
// channel to a command, and the reply's body stays open, every message of the channel written into
// it in order. Samples cross as their own bytes, and a message costs the page one read of the
// body, not a script to compile.
//
// A frame: three unsigned 32-bit little-endian lengths (the message's JSON text, the name of the
// field that takes the samples, the samples' bytes), then the text, the name and the samples as
// 32-bit little-endian floats. A frame of three zero lengths opens the stream: the page waits for
// it before it uses the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "support/json.h"

namespace sarvo::platform::shell {

inline constexpr std::size_t channel_frame_header_bytes = 12;

// The frame of one message; `samples` go into `field` (no samples: an empty name and none).
std::string channel_frame(const Json& message, std::string_view field = {},
                          std::span<const float> samples = {});
// The frame that opens a stream.
std::string channel_opening_frame();

// The writing end of one stream, written from any thread. Bytes the reading end cannot take yet
// wait in memory (up to `max_backlog_bytes`) and go out from the main loop as it drains them.
class ChannelStream : public std::enable_shared_from_this<ChannelStream> {
 public:
  static constexpr std::size_t max_backlog_bytes = 64u << 20;

  // A connected pair; the reading end's descriptor is `take_reading_fd()`'s. Null when the system
  // refuses one.
  static std::shared_ptr<ChannelStream> create();
  ~ChannelStream();
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;

  // The reading end, once (-1 afterwards): its owner closes it.
  int take_reading_fd();

  // Queues the frame behind those before it. False once the reader has gone (the page closed the
  // channel or left), the stream was closed, or the reader fell `max_backlog_bytes` behind.
  bool write(std::string_view frame);
  // Closes the writing end at once (for a page that has gone): what waits in memory is dropped;
  // the reader gets what the socket holds, then the end of the stream.
  void close();
  bool closed() const;

 private:
  explicit ChannelStream(int writing_fd, int reading_fd);
  // Sends what the socket takes of `bytes` from `sent` on; false when the reader has gone.
  bool send_some(std::string_view bytes, std::size_t& sent);
  void watch_locked();
  static int on_writable(int fd, unsigned condition, void* data);

  mutable std::mutex mutex_;
  int fd_ = -1;
  int reading_fd_ = -1;
  std::string backlog_;
  bool draining_ = false;  // the main loop is sending what it took of the backlog
  unsigned watch_ = 0;
  bool closed_ = false;
};

}  // namespace sarvo::platform::shell
