// The in-process audio host: enumeration, lookup and the stream controls tests rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio_input/fake_audio.h"

namespace sarvo::platform::audio_input {
namespace {

using fake::FakeDeviceSpec;
using fake::FakeHost;
using namespace std::chrono_literals;

// The tests describe devices to a FakeHost, look them up by endpoint, open an input stream with a
// callback, and then act as the hardware through the control that the host hands out for that
// endpoint. A pushed block reaches the callback only if the stream has been started and is not
// stalled, failed or released; push reports which by its return value. Callbacks have run by the
// time push or fail returns, so results are checked right after. The first two tests cover only
// the texts for device ids and sample formats.
TEST(AudioInputIds, ParseSplitsAtFirstColon) {
  auto id = parse_device_id("pulse:alsa:weird:name");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host, "pulse");
  EXPECT_EQ(id->endpoint, "alsa:weird:name");
  EXPECT_EQ(id->text(), "pulse:alsa:weird:name");
  // An empty endpoint is accepted; only a missing colon makes the text invalid.
  auto empty = parse_device_id("pulse:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->endpoint, "");
  auto bad = parse_device_id("  ");
  ASSERT_FALSE(bad);
  // The text is quoted as given, blanks included, and without an ellipsis because nothing was cut.
  EXPECT_EQ(bad.error(), "failed to parse device ID \"  \": expected \"host:device_id\" format");
  // A long text is shown by its first 64 bytes only.
  auto long_text = parse_device_id(std::string(1 << 20, 'd'));
  ASSERT_FALSE(long_text);
  // Of 1,048,576 bytes the message keeps 64 and marks the cut with an ellipsis, so an oversized id
  // cannot swell an error text.
  EXPECT_EQ(long_text.error(),
            "failed to parse device ID \"" + std::string(64, 'd') + "\u2026\": expected \"host:device_id\" format");
}

TEST(AudioInputIds, SampleFormatTextsRoundTrip) {
  for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
                 SampleFormat::I64, SampleFormat::U8, SampleFormat::U16, SampleFormat::U24,
                 SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64,
                 SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32}) {
    auto text = sample_format_text(f);
    EXPECT_EQ(sample_format_from_text(text), f) << text;
  }
  EXPECT_EQ(sample_format_text(SampleFormat::DsdU16), "dsdu16");
  // Format names are case-sensitive: the capital form is not the text that F32 itself produces.
  EXPECT_FALSE(sample_format_from_text("F32"));
}

TEST(FakeAudioHost, EnumerationLookupAndDefault) {
  auto host = std::make_shared<FakeHost>();
  host->add_device({.endpoint = "mic-a", .name = "A"});
  host->add_device({.endpoint = "speaker", .name = "Out", .captures = false});
  host->add_device({.endpoint = "mic-b", .name = "B"});
  // Host names, unlike endpoints, are compared without regard to case.
  EXPECT_TRUE(host_matches(*host, "PULSE"));
  EXPECT_FALSE(host_matches(*host, "wasapi"));

  auto inputs = host->input_devices();
  ASSERT_TRUE(inputs);
  // The speaker is left out because it does not capture, and the microphones keep the order in
  // which they were added.
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0]->id()->text(), "pulse:mic-a");
  EXPECT_EQ((*inputs)[1]->id()->text(), "pulse:mic-b");
  auto all = host->devices();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  auto speaker = find_device(*host, "speaker");
  ASSERT_TRUE(speaker);
  EXPECT_FALSE(speaker->default_input_config());  // lookup does not check that it captures
  EXPECT_FALSE(find_device(*host, "MIC-A"));      // byte for byte

  // There is no default until one is set, even though two capture devices exist.
  EXPECT_EQ(host->default_input_device(), nullptr);
  host->set_default("mic-b");
  ASSERT_TRUE(host->default_input_device());
  EXPECT_EQ(*host->default_input_device()->name(), "B");
  host->set_default("speaker");  // an output is never the default capture device
  EXPECT_EQ(host->default_input_device(), nullptr);

  host->set_enumeration_error("bus down");
  EXPECT_EQ(host->input_devices().error(), "bus down");
  // Lookup goes through enumeration, so when that fails, a device that is still present is not
  // found either.
  EXPECT_FALSE(find_device(*host, "mic-a"));
}

TEST(FakeAudioHost, InjectedDeviceFailures) {
  auto host = std::make_shared<FakeHost>();
  // Each error belongs to one query, and the device is still listed: a caller can meet a device
  // that enumerates but cannot say who it is.
  host->add_device({.endpoint = "m",
                    .id_error = "no id",
                    .name_error = "no name",
                    .default_config_error = "no config",
                    .supported_configs_error = "no ranges"});
  auto device = (*host->input_devices())[0];
  EXPECT_EQ(device->id().error(), "no id");
  EXPECT_EQ(device->name().error(), "no name");
  EXPECT_EQ(device->default_input_config().error(), "no config");
  EXPECT_EQ(device->supported_input_configs().error(), "no ranges");
  EXPECT_FALSE(find_device(*host, "m"));  // unreadable ids are passed over

  host->add_device({.endpoint = "plain", .default_config = {2, 44100, SampleFormat::I16}});
  auto ranges = find_device(*host, "plain")->supported_input_configs();
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 3u);
  // Without ranges of its own, a device offers three formats at its default channel count and
  // rate, so minimum and maximum are both 44100. F32 comes first even though the default format
  // here is I16.
  EXPECT_EQ((*ranges)[0], (InputConfigRange{2, 44100, 44100, SampleFormat::F32}));
  EXPECT_EQ((*ranges)[2].sample_format, SampleFormat::U16);
}

TEST(FakeAudioStream, DeliversOnlyWhilePlayingAndStopsOnRelease) {
  auto host = std::make_shared<FakeHost>();
  host->add_device({.endpoint = "m", .default_config = {2, 48000, SampleFormat::F32}});
  auto device = find_device(*host, "m");
  std::vector<float> got;
  std::size_t frames_seen = 0;
  // The callback captures a copy of this pointer. Once the local one is reset below, the callback
  // is the sole owner, and the weak pointer shows when it has been destroyed.
  auto token = std::make_shared<int>(0);  // dies with the callback
  std::weak_ptr<int> watch = token;
  auto stream = device->build_input_stream(
      {2, 48000, std::nullopt},
      DataCallback<float>([&, token](std::span<const float> s, std::size_t frames) {
        got.assign(s.begin(), s.end());
        frames_seen = frames;
      }),
      [](const StreamError&) {});
  token.reset();
  ASSERT_TRUE(stream);
  // The control is held apart from the stream and stays usable after its release, which the last
  // checks depend on.
  auto control = host->stream("m");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->sample_format(), SampleFormat::F32);

  std::vector<float> block{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_FALSE(control->push_f32(block));  // not started
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(control->push_f32(block));
  // The whole block arrives, all five samples, while the frame count is 5 / 2 = 2 for two
  // channels. A callback that needs whole frames must go by the count.
  EXPECT_EQ(got, block);
  EXPECT_EQ(frames_seen, 2u);  // the trailing sample is not a whole frame
  std::vector<int16_t> wrong{1, 2};
  // The typed pushes do not convert: 16-bit samples are refused by an F32 stream.
  EXPECT_FALSE(control->push_i16(wrong));

  control->stall(true);
  EXPECT_FALSE(control->push_f32(block));
  control->stall(false);
  // Ending the stall is enough; the stream was never stopped and needs no second play.
  EXPECT_TRUE(control->push_f32(block));
  // Counts the two accepted pushes; the ones refused before play, for the wrong type and during
  // the stall add nothing.
  EXPECT_EQ(control->delivered_blocks(), 2u);

  EXPECT_FALSE(watch.expired());
  // Resets the smart pointer inside the expected value, which destroys the stream itself.
  stream->reset();
  EXPECT_TRUE(control->released());
  EXPECT_TRUE(watch.expired());  // releasing the stream releases its callbacks
  EXPECT_FALSE(control->push_f32(block));
  EXPECT_EQ(host->live_streams(), 0u);
}

TEST(FakeAudioStream, FormatConversionOnPush) {
  auto host = std::make_shared<FakeHost>();
  host->add_device({.endpoint = "m"});
  auto device = find_device(*host, "m");
  std::vector<int16_t> i16;
  std::vector<uint16_t> u16;
  auto s1 = device->build_input_stream(
      {1, 48000, {}},
      DataCallback<int16_t>([&](std::span<const int16_t> s, std::size_t) { i16.assign(s.begin(), s.end()); }),
      {});
  ASSERT_TRUE(s1 && (*s1)->play());
  std::vector<float> in{-1.0f, 0.0f, 0.5f, 2.0f};
  EXPECT_TRUE(host->stream("m")->push(in));
  // Samples are clamped to the range -1 to 1, scaled by 32767 and rounded: 0.5 gives 16383.5 and
  // so 16384, and 2.0 becomes 32767. The scale is the same on both sides, so -1.0 gives -32767 and
  // -32768 is not reached.
  EXPECT_EQ(i16, (std::vector<int16_t>{-32767, 0, 16384, 32767}));
  // Released first so that the second stream is the only live one on "m" when the control is
  // looked up by endpoint.
  s1->reset();
  auto s2 = device->build_input_stream(
      {1, 48000, {}},
      DataCallback<uint16_t>([&](std::span<const uint16_t> s, std::size_t) { u16.assign(s.begin(), s.end()); }),
      {});
  ASSERT_TRUE(s2 && (*s2)->play());
  EXPECT_TRUE(host->stream("m")->push(in));
  // The same values as for 16 bits signed, moved up by 32768: -32767 becomes 1, silence 32768, and
  // 16384 becomes 49152.
  EXPECT_EQ(u16, (std::vector<uint16_t>{1, 32768, 49152, 65535}));
}

TEST(FakeAudioStream, FailAndVanishReachTheErrorCallbackOnce) {
  auto host = std::make_shared<FakeHost>();
  host->add_device({.endpoint = "a"});
  host->add_device({.endpoint = "b"});
  std::vector<StreamError> errors;
  auto on_error = [&](const StreamError& e) { errors.push_back(e); };
  auto noop = DataCallback<float>([](std::span<const float>, std::size_t) {});
  auto a = find_device(*host, "a")->build_input_stream({1, 48000, {}}, noop, on_error);
  auto b = find_device(*host, "b")->build_input_stream({1, 48000, {}}, noop, on_error);
  ASSERT_TRUE(a && b && (*a)->play() && (*b)->play());

  host->stream("a")->fail("underrun storm");
  host->stream("a")->fail("again");
  // Only the first failure is reported; the second neither calls back nor replaces the message.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, StreamErrorKind::Backend);
  EXPECT_EQ(errors[0].message, "underrun storm");
  std::vector<float> one{0.0f};
  EXPECT_FALSE(host->stream("a")->push_f32(one));

  // Taken before the removal, to show what a handle held by a caller does once its device is gone.
  auto stale = find_device(*host, "b");
  EXPECT_TRUE(host->remove_device("b"));
  // Removing "b" adds one error, for its own stream, with a kind that tells a lost device from a
  // backend failure.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].kind, StreamErrorKind::DeviceLost);
  EXPECT_FALSE(host->stream("b")->push_f32(one));
  EXPECT_FALSE(stale->default_input_config());
  EXPECT_FALSE(stale->build_input_stream({1, 48000, {}}, noop, on_error));
  host->add_device({.endpoint = "b"});  // plugged in again: the old handle stays stale
  EXPECT_FALSE(stale->default_input_config());
  // A fresh lookup finds the new device, so recovery after replugging means looking it up again.
  EXPECT_TRUE(find_device(*host, "b")->default_input_config());
}

TEST(FakeAudioStream, RefusalsAndWaitingForAStreamFromAnotherThread) {
  auto host = std::make_shared<FakeHost>();
  host->add_device({.endpoint = "nobuild", .build_error = "device busy"});
  host->add_device({.endpoint = "noplay", .play_error = "cannot start"});
  host->add_device({.endpoint = "ok"});
  auto noop = DataCallback<float>([](std::span<const float>, std::size_t) {});
  // The two refusals come at different steps: a busy device fails when the stream is built, while
  // the next one builds and fails only on play.
  EXPECT_EQ(find_device(*host, "nobuild")->build_input_stream({1, 48000, {}}, noop, {}).error(),
            "device busy");
  auto s = find_device(*host, "noplay")->build_input_stream({1, 48000, {}}, noop, {});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->play().error(), "cannot start");

  std::atomic<int> delivered{0};
  // The owner thread keeps its stream alive until three blocks have arrived; leaving the lambda
  // then releases it. The counter is atomic because this thread polls it while the main thread
  // pushes.
  std::thread owner([&] {
    auto stream = find_device(*host, "ok")->build_input_stream(
        {1, 16000, {}}, DataCallback<float>([&](std::span<const float>, std::size_t) { ++delivered; }),
        {});
    (void)(*stream)->play();
    while (delivered.load() < 3) std::this_thread::sleep_for(1ms);
  });
  // The stream is opened on the other thread at an unknown moment, so the control is waited for
  // instead of fetched.
  auto control = host->wait_for_stream("ok", 2s);
  ASSERT_TRUE(control);
  std::vector<float> block(160, 0.25f);
  // Must match the count the owner waits for: with fewer deliveries its loop would not end and
  // join would hang.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(control->push_f32(block));
  owner.join();
  EXPECT_TRUE(control->wait_released(1s));
  // When no stream appears in time, the wait ends with a null control instead of an error.
  EXPECT_EQ(host->wait_for_stream("absent", 20ms), nullptr);
}

}  // namespace
}  // namespace sarvo::platform::audio_input
