// The capture paths' sample conversions, by the values their formats name.
#include "support/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace sarvo::pcm {
namespace {

// Signed samples are divided by 32768 in one scaling and by 32767 in the other. Unsigned 65535
// gives (65535 - 32768) / 32768 = 32767/32768 in the first, and 65535/65535 * 2 - 1 = 1 in the
// second.
TEST(Pcm, SixteenBitSamplesReadByPowerOfTwoAndByLargestValue) {
  struct Case {
    // Wide enough for both the signed and the unsigned range; the casts below pick the overload
    // under test.
    int32_t value;
    bool is_unsigned;
    float scaled;  // to_float
    float by_max;  // to_float_by_max
  };
  const Case cases[] = {
      {0, false, 0.0f, 0.0f},
      {16384, false, 0.5f, 16384.0f / 32767.0f},
      {32767, false, 32767.0f / 32768.0f, 1.0f},
      {-32768, false, -1.0f, -32768.0f / 32767.0f},  // a little below -1: the caller clamps
      {1, false, 1.0f / 32768.0f, 1.0f / 32767.0f},
      {32768, true, 0.0f, 32768.0f / 65535.0f * 2.0f - 1.0f},
      {0, true, -1.0f, -1.0f},
      {65535, true, 32767.0f / 32768.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.is_unsigned ? "u16 " : "i16 ") << c.value);
    if (c.is_unsigned) {
      EXPECT_EQ(to_float(static_cast<uint16_t>(c.value)), c.scaled);
      EXPECT_EQ(to_float_by_max(static_cast<uint16_t>(c.value)), c.by_max);
    } else {
      EXPECT_EQ(to_float(static_cast<int16_t>(c.value)), c.scaled);
      EXPECT_EQ(to_float_by_max(static_cast<int16_t>(c.value)), c.by_max);
    }
  }
  EXPECT_EQ(to_float(0.25f), 0.25f);
  EXPECT_EQ(to_float_by_max(-3.5f), -3.5f);  // floats pass unchanged, unclamped
}

// Results are truncated toward zero, not rounded: 0.5 * 32767 = 16383.5 becomes 16383. Input
// beyond the unit range saturates, infinities included, and NaN becomes 0. The smallest negative
// step separates the two: -1/32768 gives -1 when scaled by 32768, but about -0.99997, hence 0,
// when scaled by 32767.
TEST(Pcm, FloatsToSignedSixteenBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t segment;    // to_i16: 32768 below zero, 32767 above
    int16_t symmetric;  // to_i16_symmetric: 32767 on both sides
  };
  const Case cases[] = {
      {1.0f, 32767, 32767},   {-1.0f, -32768, -32767}, {0.5f, 16383, 16383},   {-0.5f, -16384, -16383},
      {1.7f, 32767, 32767},   {1.5f, 32767, 32767},    {-3.0f, -32768, -32767}, {-7.0f, -32768, -32767},
      {0.0f, 0, 0},           {nan, 0, 0},             {inf, 32767, 32767},    {-inf, -32768, -32767},
      {1.0f / 32768.0f, 0, 0}, {-1.0f / 32768.0f, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_i16(c.in), c.segment);
    EXPECT_EQ(to_i16_symmetric(c.in), c.symmetric);
  }
  // The microphone check's values for mono 16-bit input, read by to_float first.
  EXPECT_EQ(to_i16_symmetric(to_float(int16_t{32767})), 32766);
  // 16384 reads as 0.5, and 0.5 * 32767 truncates to 16383, so this round trip can lose one step.
  EXPECT_EQ(to_i16_symmetric(to_float(int16_t{16384})), 16383);
  EXPECT_EQ(to_i16_symmetric(to_float(int16_t{-32768})), -32767);
  EXPECT_EQ(to_i16_symmetric(to_float(int16_t{1})), 0);
  EXPECT_EQ(to_i16_symmetric(to_float(int16_t{-1})), 0);
  EXPECT_EQ(to_i16_symmetric(to_float(uint16_t{65535})), 32766);
  EXPECT_EQ(to_i16_symmetric(to_float(uint16_t{0})), -32767);
  EXPECT_EQ(to_i16_symmetric(to_float(uint16_t{32768})), 0);
}

// The conversion adds 32768, which moves -32768..32767 onto 0..65535, and to_float must read both
// forms as the same value.
TEST(Pcm, OffsetBinaryOfSignedSamples) {
  EXPECT_EQ(i16_to_u16(-32768), 0);
  EXPECT_EQ(i16_to_u16(-1), 32767);
  EXPECT_EQ(i16_to_u16(0), 32768);
  EXPECT_EQ(i16_to_u16(32767), 65535);
  // 65535 is 255 * 257, so the steps land on both end points. The 32-bit counter can pass 32767
  // without wrapping.
  for (int32_t x = -32768; x <= 32767; x += 257)
    EXPECT_EQ(to_float(i16_to_u16(static_cast<int16_t>(x))), to_float(static_cast<int16_t>(x))) << x;
}

TEST(Pcm, FrameMeanDividesTheSumInChannelOrder) {
  const auto same = [](float x) { return x; };
  const float stereo[] = {0.5f, -0.25f};
  EXPECT_EQ(frame_mean(stereo, 2, same), 0.125f);
  const int16_t loud[] = {16384, 16384};
  EXPECT_EQ(frame_mean(loud, 2, [](int16_t x) { return to_float(x); }), 0.5f);
  // Three channels: dividing by 3 and multiplying by a rounded third differ in the last bit here.
  const float three[] = {0.3f, 0.0f, 0.0f};
  EXPECT_EQ(frame_mean(three, 3, same), 0.3f / 3.0f);
  EXPECT_NE(frame_mean(three, 3, same), 0.3f * (1.0f / 3.0f));
  // Added left to right: 1e8 + 1 - 1e8 is 0 in float, not 1.
  const float order[] = {1e8f, 1.0f, -1e8f};
  // Neighbouring floats near 1e8 are 8 apart, so the added 1 is lost before the subtraction.
  EXPECT_EQ(frame_mean(order, 3, same), 0.0f);
  // Unclamped unless the caller clamps.
  const float beyond[] = {3.0f, 1.0f};
  EXPECT_EQ(frame_mean(beyond, 2, same), 2.0f);
  EXPECT_EQ(clamp_unit(2.0f), 1.0f);
  EXPECT_EQ(clamp_unit(-2.0f), -1.0f);
  // NaN passes through clamp_unit, whereas the 16-bit conversions turn it into 0.
  EXPECT_TRUE(std::isnan(clamp_unit(std::numeric_limits<float>::quiet_NaN())));
}

TEST(Pcm, LevelIsTheRootMeanSquareOfEverySample) {
  // Empty input must give 0, not the NaN of 0/0.
  EXPECT_EQ(rms(std::span<const float>{}), 0.0f);
  const std::vector<float> samples{3.0f, -4.0f, 0.0f, 5.0f};  // squares 9, 16, 0, 25
  // The squares sum to 50, and 50 / 4 = 12.5. The comparison allows a few units in the last place
  // for rounding.
  EXPECT_FLOAT_EQ(rms(std::span<const float>(samples)), std::sqrt(12.5f));
  const std::vector<uint16_t> u16{0, 0, 65535};  // a trailing partial frame counts too
  // This is 32767/32768; the two zero samples read as -1 and contribute 1 each.
  const float lowest = to_float(uint16_t{65535});
  EXPECT_FLOAT_EQ(rms(std::span<const uint16_t>(u16), [](uint16_t x) { return to_float(x); }),
                  std::sqrt((1.0f + 1.0f + lowest * lowest) / 3.0f));
}

}  // namespace
}  // namespace sarvo::pcm
