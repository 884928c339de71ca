// The PulseAudio host against a private server: listing, the default, capture of a known tone in
// each sample format, release, and a device that goes away while it records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "audio_v3/input_devices/input_devices.h"
#include "platform/audio_input/pulse_host.h"
#include "support/private_pulse.h"
#include "support/tone_analysis.h"

namespace sarvo::platform::audio_input {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulse;
using testing::PrivatePulseOptions;

// Collects samples of a running stream as floats.
struct Collector {
  // The test thread polls size() while the stream's callbacks run elsewhere, so the vector is
  // filled and measured only under this lock: push_back may move its storage at any time.
  std::mutex mutex;
  std::vector<float> samples;
  std::size_t blocks = 0;
  std::size_t largest_block = 0;
  // The largest possible value lets the first block set the minimum. With no block at all it stays
  // there and would pass a lower bound, so the tests wait for samples before they look at it.
  std::size_t smallest_block = SIZE_MAX;
  // Atomic, so that a test can check for silence before play() and after release without taking
  // the lock.
  std::atomic<std::size_t> callbacks{0};
  std::vector<StreamError> errors;

  // Block sizes are kept in frames, as the callback states them, and not as the length of the
  // span, so they compare directly with a buffer size given in frames.
  template <class S>
  void add(std::span<const S> block, std::size_t frames, float (*convert)(S)) {
    std::lock_guard lock(mutex);
    for (auto v : block) samples.push_back(convert(v));
    ++blocks;
    largest_block = std::max(largest_block, frames);
    smallest_block = std::min(smallest_block, frames);
    ++callbacks;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

// The returned callback holds a reference to the collector, which must therefore outlive the
// stream. The tests declare the collector first, so it is destroyed last.
AnyDataCallback callback_for(SampleFormat format, Collector& c) {
  switch (format) {
    case SampleFormat::F32:
      return DataCallback<float>([&c](std::span<const float> s, std::size_t f) {
        c.add<float>(s, f, [](float v) { return v; });
      });
    case SampleFormat::I16:
      return DataCallback<int16_t>([&c](std::span<const int16_t> s, std::size_t f) {
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0, the range of
        // the float samples, so one tone check serves every format.
        c.add<int16_t>(s, f, [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
      });
    default:
      return DataCallback<uint16_t>([&c](std::span<const uint16_t> s, std::size_t f) {
        // Unsigned samples have their silence at 32768, which is taken off before scaling: 0
        // becomes -1.0, 32768 becomes 0.0 and 49152 becomes 0.5.
        c.add<uint16_t>(s, f, [](uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; });
      });
  }
}

// Polls until n single samples, not frames, have arrived. The count is checked before the
// deadline, so samples that came during the last sleep still count as success.
bool wait_for_samples(Collector& c, std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (c.size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The first three fields set up the private server's devices and are also the expected channels
// and rate; only the monitor's format needs an expectation of its own.
struct ListingCase {
  std::string pulse_format;
  uint32_t rate;
  uint16_t channels;
  const char* monitor_format;  // the sink monitor's default sample format text
};

class PulseListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(PulseListing, VirtualMicrophoneWithItsConfigsAndTheDefault) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  const auto& p = GetParam();
  PrivatePulse pulse(PrivatePulseOptions{p.pulse_format, p.rate, p.channels});
  auto host = pulse.host();

  auto list = audio_v3::input_devices::list_input_devices(*host);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->devices.size(), 1u) << list->to_json().dump();  // the sink's monitor is no microphone
  const auto& mic = list->devices[0];
  EXPECT_EQ(mic.id, pulse.device_id());
  EXPECT_EQ(mic.name, PrivatePulse::kSourceDescription);
  EXPECT_TRUE(mic.is_default);
  ASSERT_TRUE(mic.default_config);
  EXPECT_EQ(mic.default_config->channels, p.channels);
  EXPECT_EQ(mic.default_config->sample_rate_hz, p.rate);
  EXPECT_EQ(mic.default_config->sample_format, "f32");  // a virtual source works in floats
  EXPECT_TRUE(list->skipped_device_errors.empty());
  ASSERT_FALSE(mic.supported_configs.empty());
  EXPECT_EQ(mic.supported_configs[0].sample_format, "f32");
  std::set<std::string> formats;
  for (const auto& r : mic.supported_configs) {
    // A set, because the formats may come in any order and repeat. The equal lower and upper rates
    // below mean that only the source's own rate is offered.
    formats.insert(r.sample_format);
    EXPECT_EQ(r.min_sample_rate_hz, p.rate);
    EXPECT_EQ(r.max_sample_rate_hz, p.rate);
  }
  EXPECT_EQ(formats, (std::set<std::string>{"f32", "i16", "u16"}));

  // Lookup sees every endpoint: the monitor and the sink too. A 16-bit source is offered as 16-bit
  // samples, every other format as floats.
  auto monitor = find_device(*host, std::string(PrivatePulse::kSink) + ".monitor");
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->default_input_config());
  EXPECT_EQ(sample_format_text(monitor->default_input_config()->sample_format), p.monitor_format);
  // The default format must also lead the supported ones, so a caller that takes the first entry
  // gets the default.
  EXPECT_EQ(monitor->supported_input_configs()->front().sample_format, monitor->default_input_config()->sample_format);
  auto sink = find_device(*host, PrivatePulse::kSink);
  ASSERT_TRUE(sink);
  // The sink is found by its name but has no input configuration: it can be looked up, not
  // recorded from.
  EXPECT_FALSE(sink->default_input_config());
}

// The 32-bit integer case expects floats from the monitor, which shows that only the 16-bit format
// is kept as it is.
INSTANTIATE_TEST_SUITE_P(Formats, PulseListing,
                         ::testing::Values(ListingCase{"float32le", 48000, 2, "f32"},
                                           ListingCase{"s16le", 44100, 1, "i16"},
                                           ListingCase{"s32le", 96000, 2, "f32"}));

TEST(PulseHostDefault, ThroughPulseServerAndWithoutAMicrophone) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse;
  // The program's own host finds the private server through PULSE_SERVER.
  auto selected = audio_v3::input_devices::select_input_device(std::nullopt);
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ((*selected)->id()->text(), pulse.device_id());
  auto by_id = audio_v3::input_devices::select_input_device("PULSE:sarvo_test_mic");
  ASSERT_TRUE(by_id) << by_id.error();

  // With the microphone gone the default source falls back to a monitor: no default microphone.
  ASSERT_EQ(pulse.pactl({"unload-module", "module-virtual-source"}), 0);
  auto host = pulse.host();
  EXPECT_EQ(host->default_input_device(), nullptr);
  auto list = audio_v3::input_devices::list_input_devices(*host);
  ASSERT_TRUE(list);
  // Having no microphone is an empty list and no error; only selecting one fails.
  EXPECT_TRUE(list->devices.empty());
  EXPECT_EQ(audio_v3::input_devices::select_input_device(*host, std::nullopt).error(),
            "No default input device is available.");
  // A device asked for by its id gets its own message, so a missing choice is told apart from a
  // missing default.
  EXPECT_EQ(audio_v3::input_devices::select_input_device(*host, pulse.device_id()).error(),
            "Selected input device is unavailable.");
}

// Needs no private server, so it is never skipped. The default device is null here just as it is
// without a microphone; the reason for the failure comes only from the listing, which puts its own
// words before it.
TEST(PulseHostDefault, UnreachableServer) {
  pulse::PulseHost host("unix:/nonexistent/sarvo/native");
  auto devices = host.input_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), "cannot connect to the audio server: Connection refused");
  EXPECT_EQ(host.default_input_device(), nullptr);
  EXPECT_EQ(audio_v3::input_devices::list_input_devices(host).error(),
            "Failed to list input devices: cannot connect to the audio server: Connection refused");
}

class PulseCapture : public ::testing::TestWithParam<SampleFormat> {};

TEST_P(PulseCapture, KnownToneArrivesInTheRequestedFormat) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse;
  pulse.play_tone(1000.0, 0.5);
  auto device = find_device(*pulse.host(), PrivatePulse::kSource);
  ASSERT_TRUE(device);
  Collector c;
  // Mono from a stereo source: the server mixes the two equal channels down.
  auto stream = device->build_input_stream({1, 48000, std::nullopt}, callback_for(GetParam(), c),
                                           [&c](const StreamError& e) { c.errors.push_back(e); });
  ASSERT_TRUE(stream) << stream.error();
  // Longer than one default delivery of about 40 ms, so a stream that started by itself would have
  // called back by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.callbacks.load(), 0u);  // nothing before play()
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE((*stream)->play());  // a second start does nothing
  // At 48000 Hz in mono this is 28800 samples: 4800 to skip and 24000, half a second, to analyse.
  ASSERT_TRUE(wait_for_samples(c, 48000 / 2 + 4800, 5s));
  std::vector<float> samples;
  {
    // The stream is still running, so the samples are copied under the lock and analysed outside
    // it, without holding up the callbacks.
    std::lock_guard lock(c.mutex);
    samples.assign(c.samples.begin() + 4800, c.samples.end());  // skip the first 100 ms
  }
  auto tone = testing::estimate_tone(samples, 48000);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 0.5);
  EXPECT_NEAR(tone.amplitude, 0.5, 0.01);
  // Frequency and amplitude could still look right with a gap or a repeated block; those leave
  // energy outside the tone, which this bound catches.
  EXPECT_LT(tone.residual_db, -60.0);
  // About 40 ms per delivery by default, however small the server's fragments.
  EXPECT_LE(c.largest_block, 4096u);
  // 1920 frames are 40 ms at 48000 Hz, and the upper bound of 4096 is about 85 ms.
  EXPECT_GE(c.smallest_block, 1920u);
  EXPECT_GT(c.blocks, 10u);
  EXPECT_TRUE(c.errors.empty());

  stream->reset();  // released: no callback afterwards
  // Read only after the release has returned, so a callback that ends during the release is
  // allowed and one that comes later is not.
  auto after = c.callbacks.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(c.callbacks.load(), after);
}

// The format's text becomes the test's name, so it has to be unique and made of characters that
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Formats, PulseCapture,
                         ::testing::Values(SampleFormat::F32, SampleFormat::I16, SampleFormat::U16),
                         [](const auto& info) { return std::string(sample_format_text(info.param)); });

TEST(PulseStream, DeviceRemovedWhileRecordingReportsLoss) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse;
  pulse.play_tone(440.0, 0.3);
  auto device = find_device(*pulse.host(), PrivatePulse::kSource);
  ASSERT_TRUE(device);
  Collector c;
  std::atomic<int> errors{0};
  // Starts as another kind than the expected one, so only the error handler can make the check
  // below pass.
  std::atomic<StreamErrorKind> kind{StreamErrorKind::Backend};
  // 480 frames are 10 ms, a quarter of the smallest default block, so blocks of this size can only
  // come from the request.
  auto stream = device->build_input_stream({2, 48000, 480}, callback_for(SampleFormat::F32, c),
                                           [&](const StreamError& e) {
                                             // Stored before the count goes up: once the waiting
                                             // loop sees an error, its kind is already there.
                                             kind = e.kind;
                                             ++errors;
                                           });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(wait_for_samples(c, 9600, 5s));
  EXPECT_EQ(c.largest_block, 480u);  // an explicit buffer size: blocks of exactly that size
  EXPECT_EQ(c.smallest_block, 480u);
  ASSERT_EQ(pulse.pactl({"unload-module", "module-virtual-source"}), 0);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (errors.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(kind.load(), StreamErrorKind::DeviceLost);
  // The stale handle no longer builds.
  EXPECT_FALSE(device->build_input_stream({1, 48000, {}}, callback_for(SampleFormat::F32, c), {}));
}

TEST(PulseStream, RefusesBadConfigurations) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  PrivatePulse pulse;
  auto device = find_device(*pulse.host(), PrivatePulse::kSource);
  ASSERT_TRUE(device);
  Collector c;
  // The refusal is the result of the build itself, so the error handler can be left empty.
  EXPECT_EQ(device->build_input_stream({0, 48000, {}}, callback_for(SampleFormat::F32, c), {}).error(),
            "unsupported channel count: 0");
  EXPECT_EQ(device->build_input_stream({1, 0, {}}, callback_for(SampleFormat::F32, c), {}).error(),
            "unsupported sample rate: 0 Hz");
}

TEST(PulseStream, ServerGoneReportsAStreamError) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  // Held by pointer so that the server can be stopped in mid-test while the device and the stream
  // live on.
  auto pulse = std::make_unique<PrivatePulse>();
  auto device = find_device(*pulse->host(), PrivatePulse::kSource);
  ASSERT_TRUE(device);
  Collector c;
  std::atomic<int> errors{0};
  std::string message;
  auto stream = device->build_input_stream({1, 48000, {}}, callback_for(SampleFormat::F32, c),
                                           [&](const StreamError& e) {
                                             // Written before the atomic count rises, which makes
                                             // the plain string readable for the test thread once
                                             // it has seen the count.
                                             message = e.message;
                                             ++errors;
                                           });
  // The stream is only dereferenced if it was built.
  ASSERT_TRUE(stream && (*stream)->play());
  pulse.reset();  // the server stops
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (errors.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(errors.load(), 1);
  // Only the fixed part of the message is compared, so the rest may say whatever reason was given.
  EXPECT_NE(message.find("The audio stream failed"), std::string::npos) << message;
}

}  // namespace
}  // namespace sarvo::platform::audio_input
