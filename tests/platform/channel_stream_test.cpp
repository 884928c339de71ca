// The frames of a channel's stream and the stream's writing end: what a reader gets, in order,
// when it reads at once, late (the frames waiting in memory and drained by the main loop), or not
// at all any more.
#include "platform/shell/channel_stream.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace sarvo::platform::shell {
namespace {

uint32_t u32_at(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

TEST(ChannelFrame, HoldsTheTextTheFieldAndTheSamplesBytesBehindTheirLengths) {
  const std::vector<float> samples = {0.1f, -0.0f, std::numeric_limits<float>::denorm_min(),
                                      std::numeric_limits<float>::max(), -1.0f};
  struct Case {
    const char* name;
    Json message;
    std::string field;
    std::vector<float> samples;
  } cases[] = {
      {"a message alone", Json{{"type", "stopped"}}, "", {}},
      {"samples in their field", Json{{"type", "pcm"}, {"samples", nullptr}, {"sampleRate", 48000}}, "samples", samples},
      {"a field without samples", Json{{"type", "pcm"}, {"samples", nullptr}}, "samples", {}},
      {"text beyond ASCII", Json{{"type", "error"}, {"code", "é✓"}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = channel_frame(c.message, c.field, c.samples);
    const std::string text = c.message.dump();
    ASSERT_EQ(frame.size(), channel_frame_header_bytes + text.size() + c.field.size() + c.samples.size() * 4);
    EXPECT_EQ(u32_at(frame, 0), text.size());
    EXPECT_EQ(u32_at(frame, 4), c.field.size());
    EXPECT_EQ(u32_at(frame, 8), c.samples.size() * 4);
    EXPECT_EQ(frame.substr(12, text.size()), text);
    EXPECT_EQ(frame.substr(12 + text.size(), c.field.size()), c.field);
    EXPECT_EQ(std::memcmp(frame.data() + 12 + text.size() + c.field.size(), c.samples.data(), c.samples.size() * 4), 0);
  }
  // The opening frame: three zero lengths, which no message has (its text is never empty).
  EXPECT_EQ(channel_opening_frame(), std::string(12, '\0'));
}

// Reads what is there within `wait`, iterating the main loop meanwhile (which drains a backlog).
std::string read_some(int fd, std::chrono::milliseconds wait) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  char buffer[1 << 16];
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ChannelStream, AReaderGetsEveryFrameInOrderWhetherItReadsAtOnceOrLate) {
  auto stream = ChannelStream::create();
  ASSERT_TRUE(stream);
  int fd = stream->take_reading_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(stream->take_reading_fd(), -1);
  // Far more than the socket holds, written from another thread while nobody reads: the rest
  // waits in memory, behind what went, and the main loop sends it once the reader reads.
  std::string expected;
  std::vector<std::string> frames;
  for (int i = 0; i < 400; ++i) {
    std::vector<float> block(4800, static_cast<float>(i));
    frames.push_back(channel_frame(Json{{"type", "pcm"}, {"n", i}}, "samples", block));
    expected += frames.back();
  }
  std::thread writer([&] {
    for (const auto& f : frames) ASSERT_TRUE(stream->write(f));
  });
  writer.join();
  std::string got;
  for (int i = 0; i < 200 && got.size() < expected.size(); ++i) got += read_some(fd, std::chrono::milliseconds(50));
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  // Once all went out, a frame goes straight to the socket again.
  ASSERT_TRUE(stream->write(channel_frame(Json{{"type", "stopped"}})));
  EXPECT_EQ(read_some(fd, std::chrono::milliseconds(200)), channel_frame(Json{{"type", "stopped"}}));
  // Closing ends the stream for the reader.
  stream->close();
  EXPECT_TRUE(stream->closed());
  EXPECT_FALSE(stream->write(channel_frame(Json{{"type", "stopped"}})));
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST(ChannelStream, AWriteFailsOnceTheReaderHasGoneOrFallsTooFarBehind) {
  {
    auto stream = ChannelStream::create();
    ASSERT_TRUE(stream);
    ::close(stream->take_reading_fd());
    EXPECT_FALSE(stream->write(channel_frame(Json{{"type", "stopped"}})));
    EXPECT_TRUE(stream->closed());
  }
  {
    // A reader that never reads: the backlog takes up to its bound, then the writes fail.
    auto stream = ChannelStream::create();
    ASSERT_TRUE(stream);
    int fd = stream->take_reading_fd();
    const std::string piece(1 << 20, 'x');
    std::size_t written = 0;
    while (stream->write(piece)) {
      written += piece.size();
      ASSERT_LE(written, ChannelStream::max_backlog_bytes + (8u << 20)) << "the backlog has no bound";
    }
    EXPECT_GE(written, ChannelStream::max_backlog_bytes);
    EXPECT_TRUE(stream->closed());
    stream->close();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace sarvo::platform::shell
