// Helpers for tests of the session writer: a predictable converter, feeding the pipe, reading
// segment files back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audio_v3/recording/disk_writer/disk_writer.h"
#include "audio_v3/recording/disk_writer/wav.h"
#include "support/fs.h"

namespace sarvo::audio_v3::recording::testing {

namespace dw = disk_writer;

// Keeps every `step`-th input sample (no filtering): easy to predict, enough for the plumbing.
class DecimatingConverter : public dw::ChunkConverter {
 public:
  // `fail_on_call` counts from zero and the default -1 matches no call. `step` must not be zero,
  // since it is used as a divisor here and in process.
  explicit DecimatingConverter(std::size_t step, int fail_on_call = -1)
      : step_(step), fail_on_call_(fail_on_call) {}
  std::size_t input_frames() const override { return dw::converter_chunk_frames; }
  // The extra one covers a chunk that starts on a kept sample: with step 3, a chunk of 4 keeps
  // samples 0 and 3, which is 4 / 3 + 1 = 2.
  std::size_t max_output_frames() const override { return dw::converter_chunk_frames / step_ + 1; }
  std::expected<std::size_t, std::string> process(std::span<const float> in,
                                                  std::span<float> out) override {
    // The counter rises on the failing call too, so calls after it succeed again. The failed chunk
    // does not advance `phase_`.
    if (calls_++ == fail_on_call_) return std::unexpected(std::string("injected converter fault"));
    std::size_t n = 0;
    for (float x : in) {
      // The phase runs on across chunks, so the spacing has no seam: with step 3 and chunks of 4,
      // the second chunk starts at phase 4 and keeps its third sample, phase 6.
      if (phase_++ % step_ == 0) out[n++] = x;
    }
    return n;
  }
  // The count of valid frames is ignored: the whole chunk is decimated, padding included, and the
  // call counts towards `fail_on_call_`.
  std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk, std::size_t,
                                                          std::span<float> out) override {
    return process(chunk, out);
  }

 private:
  std::size_t step_;
  int fail_on_call_;
  int calls_ = 0;
  std::size_t phase_ = 0;
};

inline dw::ConverterFactory decimating_factory(int fail_on_call = -1) {
  return [fail_on_call](double ratio) -> std::expected<std::unique_ptr<dw::ChunkConverter>, std::string> {
    // Adding 0.5 rounds to the nearest step, so 16000 / 48000 gives 3 even if the division lands
    // just below it. The ratio must be positive and no more than 2, or the step would not be
    // usable.
    auto step = static_cast<std::size_t>(1.0 / ratio + 0.5);
    return std::make_unique<DecimatingConverter>(step, fail_on_call);
  };
}

inline dw::ConverterFactory refusing_factory() {
  return [](double) -> std::expected<std::unique_ptr<dw::ChunkConverter>, std::string> {
    return std::unexpected(std::string("ratio out of range"));
  };
}

// Sends `samples` in buffers of at most `block` samples, waiting (bounded) for free buffers as a
// slow test feeder may.
inline void feed(dw::SamplePipe& pipe, std::span<const float> samples, std::size_t block = 4'800) {
  std::size_t at = 0;
  while (at < samples.size()) {
    std::optional<uint8_t> index;
    for (int i = 0; i < 20'000 && !(index = pipe.take_from_pool()); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    // A fatal assertion returns from this helper alone; the calling test goes on unless it checks
    // for the failure.
    ASSERT_TRUE(index.has_value()) << "the writer never returned a buffer";
    auto& buffer = pipe.buffer(*index);
    // With a large enough buffer, 10000 samples go out as 4800, 4800 and 400. `block` must be
    // above zero for the loop to advance.
    std::size_t n = std::min({block, samples.size() - at, dw::SampleBuffer::capacity});
    std::memcpy(buffer.data.get(), samples.data() + at, n * sizeof(float));
    buffer.length = n;
    ASSERT_TRUE(pipe.send_work(*index));
    at += n;
  }
}

// Waits (bounded) until the writer has handed every buffer back and, with `shared`, until every
// segment cut so far has been written (or found lost).
inline void wait_drained(dw::SamplePipe& pipe, const dw::WriterShared* shared = nullptr) {
  auto idle = [&] {
    return pipe.pool_available() == dw::pool_buffer_count &&
           (!shared || shared->segments_pending.load() == 0);
  };
  for (int i = 0; i < 100'000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(idle()) << pipe.pool_available() << " " << (shared ? shared->segments_pending.load() : 0);
}

struct WavFile {
  uint32_t riff_size = 0, data_size = 0, rate = 0, byte_rate = 0;
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  uint32_t fmt_size = 0;
  bool tags_ok = false;
  std::vector<int16_t> samples;
};

inline WavFile parse_wav(const std::vector<uint8_t>& b) {
  WavFile w;
  // A file too short for the header keeps `tags_ok` false, so the header check fails without a
  // read past the end.
  if (b.size() < 44) return w;
  auto u32 = [&](std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  w.tags_ok = std::memcmp(&b[0], "RIFF", 4) == 0 && std::memcmp(&b[8], "WAVE", 4) == 0 &&
              std::memcmp(&b[12], "fmt ", 4) == 0 && std::memcmp(&b[36], "data", 4) == 0;
  w.riff_size = u32(4);
  w.fmt_size = u32(16);
  w.format = u16(20);
  w.channels = u16(22);
  w.rate = u32(24);
  w.byte_rate = u32(28);
  w.block_align = u16(32);
  w.bits = u16(34);
  w.data_size = u32(40);
  // Sized from the file, not from `data_size`, so a header that disagrees with the real length
  // stays visible. An odd last byte is dropped.
  w.samples.resize((b.size() - 44) / 2);
  std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
  return w;
}

// The exact header every segment file must carry for `data_bytes` of PCM.
inline void expect_canonical_header(const WavFile& w, uint32_t data_bytes) {
  EXPECT_TRUE(w.tags_ok);
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 bytes of header plus the
  // data.
  EXPECT_EQ(w.riff_size, data_bytes + 36);
  EXPECT_EQ(w.fmt_size, 16u);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 16'000u);
  EXPECT_EQ(w.byte_rate, 32'000u);
  EXPECT_EQ(w.block_align, 2);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.data_size, data_bytes);
}

}  // namespace sarvo::audio_v3::recording::testing
