// The native PCM processor, its converter and the capture data path's hand-off.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "recording/capture/data_path.h"
#include "recording/resampler/pcm_processor.h"

namespace sarvo::recording {
namespace {

using namespace resampler;

TEST(CanonicalConversion, ClampsScalesAndTruncates) {
  EXPECT_EQ(to_canonical_sample(1.5f), 32767);
  EXPECT_EQ(to_canonical_sample(1.0f), 32767);
  EXPECT_EQ(to_canonical_sample(0.5f), 16383);
  EXPECT_EQ(to_canonical_sample(-0.5f), -16384);
  EXPECT_EQ(to_canonical_sample(-1.0f), -32768);
  EXPECT_EQ(to_canonical_sample(-7.0f), -32768);
  EXPECT_EQ(to_canonical_sample(std::nanf("")), 0);
  EXPECT_EQ(final_segment_duration_ms(2), 0u);
  EXPECT_EQ(final_segment_duration_ms(16), 1u);
  EXPECT_EQ(final_segment_duration_ms(100000), 3125u);
  EXPECT_EQ(final_segment_duration_ms(20000), 625u);
  EXPECT_EQ(final_segment_duration_ms(UINT64_MAX - 1) > 0, true);
}

TEST(PcmProcessor, SixteenKilohertzCutsFullSegmentsAndAShortLastOne) {
  auto p = *NativePcmProcessor::create(16000, 5);
  EXPECT_FALSE(p->has_converter());
  std::vector<float> frames(170000, 0.25f);
  auto out = p->push(frames);
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.batch.segments.size(), 1u);
  EXPECT_EQ(out.batch.segments[0].segment_index, 5u);
  EXPECT_EQ(out.batch.segments[0].bytes.size(), 320000u);
  EXPECT_EQ(out.batch.segments[0].duration_ms, 10000u);
  EXPECT_EQ(out.batch.source_frames, 170000u);
  EXPECT_EQ(out.batch.canonical_bytes, 340000u);
  auto last = p->flush();
  ASSERT_EQ(last.batch.segments.size(), 1u);
  EXPECT_EQ(last.batch.segments[0].segment_index, 6u);
  EXPECT_EQ(last.batch.segments[0].byte_size, 20000u);
  EXPECT_EQ(last.batch.segments[0].duration_ms, 625u);
  EXPECT_EQ(last.batch.source_frames, 0u);
  EXPECT_EQ(NativePcmProcessor::create(0).error(), "Native PCM processor requires a non-zero source sample rate.");
}

TEST(PcmProcessor, FortyEightKilohertzToneKeepsItsPitchAndLength) {
  auto p = *NativePcmProcessor::create(48000);
  ASSERT_TRUE(p->has_converter());
  const double f = 1000.0;
  std::vector<float> frames(48000 * 3 + 1234);
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / 48000.0));
  std::vector<uint8_t> pcm;
  for (std::size_t off = 0; off < frames.size(); off += 480) {
    auto out = p->push(std::span(frames).subspan(off, std::min<std::size_t>(480, frames.size() - off)));
    ASSERT_FALSE(out.error);
    for (auto& s : out.batch.segments) pcm.insert(pcm.end(), s.bytes.begin(), s.bytes.end());
  }
  EXPECT_LT(p->pending_frames(), kChunkFrames);
  auto tail = p->flush();
  for (auto& s : tail.batch.segments) pcm.insert(pcm.end(), s.bytes.begin(), s.bytes.end());
  std::size_t n = pcm.size() / 2;
  // 3.0257 s of input: within a few milliseconds of the same length at 16 kHz.
  EXPECT_NEAR(static_cast<double>(n), frames.size() / 3.0, 40.0);
  // Correlate against the tone at 16 kHz past the start-up edge: strong at 1 kHz.
  double dot_s = 0, dot_c = 0, energy = 0;
  for (std::size_t i = 1000; i < n - 1000; ++i) {
    double x = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)) / 32768.0;
    dot_s += x * std::sin(2 * std::numbers::pi * f * i / 16000.0);
    dot_c += x * std::cos(2 * std::numbers::pi * f * i / 16000.0);
    energy += x * x;
  }
  double count = static_cast<double>(n - 2000);
  double amplitude = 2 * std::hypot(dot_s, dot_c) / count;
  EXPECT_NEAR(amplitude, 0.5, 0.01);
  EXPECT_NEAR(energy / count, 0.125, 0.005);  // all the energy sits in the tone
}

// A converter that fails on a chosen call, to see what a failing push keeps.
class FlakyConverter : public ChunkConverter {
 public:
  explicit FlakyConverter(int fail_on) : fail_on_(fail_on) {}
  std::expected<std::vector<float>, std::string> process(std::span<const float> chunk) override {
    if (++calls_ == fail_on_) return std::unexpected(std::string("boom"));
    return std::vector<float>(100000, chunk[0]);  // enough to cut a segment each call
  }
  std::expected<std::size_t, std::string> process_partial(std::span<const float>, std::size_t, std::span<float>) override {
    return std::unexpected(std::string("partial boom"));
  }
  std::size_t max_output_frames() const override { return 100000; }

 private:
  int fail_on_;
  int calls_ = 0;
};

TEST(PcmProcessor, AFailingPushKeepsTheSegmentsItCut) {
  NativePcmProcessor p(48000, std::make_unique<FlakyConverter>(3), 0);
  std::vector<float> frames(4 * kChunkFrames, 0.1f);
  auto out = p.push(frames);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "Failed to resample native capture frames: boom");
  ASSERT_EQ(out.batch.segments.size(), 1u);  // 200,000 frames converted: one full segment
  EXPECT_EQ(out.batch.segments[0].segment_index, 0u);
  EXPECT_EQ(p.pending_frames(), 2 * kChunkFrames);  // the failed chunk waits for the next push
  auto again = p.push({});
  EXPECT_FALSE(again.error);
  auto last = p.flush();
  // The flush converts the whole chunks, fails the partial one, and still emits what it has.
  ASSERT_TRUE(last.error);
  EXPECT_EQ(last.lost_frames, kChunkFrames);
  // 80,000 bytes left from the push plus one more converted chunk of 200,000 bytes.
  ASSERT_EQ(last.batch.segments.size(), 1u);
  EXPECT_EQ(last.batch.segments[0].segment_index, 1u);
  EXPECT_EQ(last.batch.segments[0].byte_size, 280000u);
}

TEST(CaptureDataPath, MixesCountsAndNeverWaits) {
  capture::CapturePipeline pipeline;
  capture::NativeCaptureStats stats;
  std::vector<float> stereo{1.0f, 0.0f, 2.0f, -1.0f, 0.5f};  // 2 frames and a partial one
  capture::native_capture_callback_f32(pipeline, stats, 2, stereo);
  auto* buffer = pipeline.work.try_recv().value_or(nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(*buffer, (std::vector<float>{0.5f, 0.0f}));
  capture::native_capture_callback_f32(pipeline, stats, 2, std::vector<float>{0.3f});
  capture::native_capture_callback_f32(pipeline, stats, 0, std::vector<float>{0.3f});
  EXPECT_EQ(stats.callback_count.load(), 3u);
  EXPECT_EQ(stats.callback_frames.load(), 2u);
  EXPECT_EQ(**stats.last_error.lock(), "Native capture callback received a zero-channel buffer.");

  std::vector<int16_t> i16{-32768, 32767};
  capture::native_capture_callback_i16(pipeline, stats, 1, i16);
  std::vector<uint16_t> u16{0, 65535};
  capture::native_capture_callback_u16(pipeline, stats, 1, u16);
  auto* b16 = pipeline.work.try_recv().value_or(nullptr);
  auto* bu16 = pipeline.work.try_recv().value_or(nullptr);
  EXPECT_EQ(*b16, (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_EQ(*bu16, (std::vector<float>{-1.0f, 1.0f}));

  capture::native_capture_callback_f32(pipeline, stats, 1, std::vector<float>(96001, 0.0f));
  EXPECT_EQ(stats.oversized_callbacks.load(), 1u);
  EXPECT_EQ(stats.dropped_frames.load(), 96001u);

  // Nobody drains the queue: the pool (32 buffers, 3 held by this test) runs dry and later
  // callbacks are dropped, not waited for.
  for (int i = 0; i < 40; ++i) capture::native_capture_callback_f32(pipeline, stats, 1, std::vector<float>(10, 0.1f));
  EXPECT_EQ(stats.queued_frames.load(), 2u + 4u + 29u * 10u);
  EXPECT_EQ(stats.dropped_callbacks.load(), 1u + 11u);
  EXPECT_EQ(stats.queue_full_count.load(), 0u);
  EXPECT_EQ(stats.callback_frames.load(), stats.queued_frames.load() + stats.dropped_frames.load());

  // A poisoned last-error slot drops texts; the counters go on.
  stats.last_error.poison();
  capture::native_capture_callback_f32(pipeline, stats, 0, std::vector<float>{0.3f});
  auto snap = capture::capture_stats_snapshot(stats);
  EXPECT_FALSE(snap.last_error);
  EXPECT_EQ(snap.get(capture::kCallbackCount), 47u);
}

}  // namespace
}  // namespace sarvo::recording
