// The WASAPI host under wine, whose audio driver reaches the private PulseAudio that
// scripts/test-windows.sh starts: a virtual microphone fed by the server's own tone generator
// (module-sine). Listing, the default, capture of the known tone in each sample format, release,
// and the microphone going away while it records.
//
// The script hands over in the environment: SARVO_TEST_PULSE_SERVER (the server's address),
// SARVO_TEST_TONE_HZ and SARVO_TEST_TONE_AMPLITUDE (the tone), SARVO_TEST_MIC_NAME (the
// microphone's description).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "audio_v3/input_devices/input_devices.h"
#include "platform/audio_input/wasapi_host_win.h"
#include "support/tone_analysis.h"
#include "windows/win_test_support_win.h"

namespace sarvo::platform::audio_input {
namespace {

using namespace std::chrono_literals;
namespace tw = testing::win;

struct Tone {
  std::string server;
  double frequency_hz = 0;
  double amplitude = 0;
  std::string mic_name;
};

std::optional<Tone> tone_setup() {
  auto server = tw::env("SARVO_TEST_PULSE_SERVER");
  auto hz = tw::env("SARVO_TEST_TONE_HZ");
  auto amplitude = tw::env("SARVO_TEST_TONE_AMPLITUDE");
  auto name = tw::env("SARVO_TEST_MIC_NAME");
  if (!server || !hz || !amplitude || !name) return std::nullopt;
  return Tone{*server, std::stod(*hz), std::stod(*amplitude), *name};
}

#define SKIP_WITHOUT_PRIVATE_PULSE(tone)                                                                  \
  auto tone = tone_setup();                                                                               \
  if (!tone) {                                                                                            \
    if (tw::services_required()) FAIL() << "no private PulseAudio: run through scripts/test-windows.sh";  \
    GTEST_SKIP() << "skipped: no private PulseAudio (run through scripts/test-windows.sh)";              \
  }

// Collects samples of a running stream as floats.
struct Collector {
  std::mutex mutex;
  std::vector<float> samples;
  std::size_t blocks = 0;
  std::size_t largest_block = 0;
  std::size_t smallest_block = SIZE_MAX;
  uint16_t channels = 1;
  std::atomic<std::size_t> callbacks{0};
  std::vector<StreamError> errors;

  template <class S>
  void add(std::span<const S> block, std::size_t frames, float (*convert)(S)) {
    std::lock_guard lock(mutex);
    for (auto v : block) samples.push_back(convert(v));
    EXPECT_EQ(block.size(), frames * channels);
    ++blocks;
    largest_block = std::max(largest_block, frames);
    smallest_block = std::min(smallest_block, frames);
    ++callbacks;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  // Channel `c` of the samples after the first `skip_frames` frames.
  std::vector<float> channel(uint16_t c, std::size_t skip_frames) {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (std::size_t i = skip_frames * channels + c; i < samples.size(); i += channels) out.push_back(samples[i]);
    return out;
  }
};

AnyDataCallback callback_for(SampleFormat format, Collector& c) {
  switch (format) {
    case SampleFormat::F32:
      return DataCallback<float>(
          [&c](std::span<const float> s, std::size_t f) { c.add<float>(s, f, [](float v) { return v; }); });
    case SampleFormat::I16:
      return DataCallback<int16_t>([&c](std::span<const int16_t> s, std::size_t f) {
        c.add<int16_t>(s, f, [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
      });
    default:
      return DataCallback<uint16_t>([&c](std::span<const uint16_t> s, std::size_t f) {
        c.add<uint16_t>(s, f, [](uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; });
      });
  }
}

bool wait_for_samples(Collector& c, std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (c.size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The microphone among the capture endpoints, by its name.
DevicePtr find_microphone(Host& host, const std::string& name) {
  auto devices = host.input_devices();
  if (!devices) return nullptr;
  for (auto& d : *devices)
    if (auto n = d->name(); n && *n == name) return d;
  return nullptr;
}

TEST(WasapiListing, VirtualMicrophoneWithItsConfigsAndTheDefault) {
  SKIP_WITHOUT_PRIVATE_PULSE(tone);
  wasapi::WasapiHost host;
  EXPECT_EQ(platform_name(), "windows");
  auto list = audio_v3::input_devices::list_input_devices(host);
  ASSERT_TRUE(list) << list.error();
  Json j = list->to_json();
  EXPECT_EQ(j["platform"], "windows");
  EXPECT_EQ(j["supported"], true);
  EXPECT_TRUE(list->skipped_device_errors.empty());

  const audio_v3::input_devices::AudioInputDevice* mic = nullptr;
  for (const auto& d : list->devices)
    if (d.name == tone->mic_name) mic = &d;
  ASSERT_NE(mic, nullptr) << "the virtual microphone is not listed";
  EXPECT_TRUE(mic->id.starts_with("wasapi:")) << mic->id;
  EXPECT_GT(mic->id.size(), 7u);
  // Exactly one default: the system's default capture endpoint (under wine its own "PulseAudio"
  // endpoint, which follows the server's default source, the microphone).
  std::size_t defaults = 0;
  std::string default_id;
  for (const auto& d : list->devices) {
    EXPECT_TRUE(d.id.starts_with("wasapi:")) << d.id;
    if (d.is_default) ++defaults, default_id = d.id;
  }
  EXPECT_EQ(defaults, 1u);
  ASSERT_TRUE(mic->default_config) << mic->default_config_error.value_or("");
  EXPECT_EQ(mic->default_config->channels, 2);
  EXPECT_EQ(mic->default_config->sample_rate_hz, 48000u);
  ASSERT_FALSE(mic->supported_configs.empty());
  // The shared-mode format first; all three capture formats at the device's channels and rate.
  EXPECT_EQ(mic->supported_configs[0].sample_format, mic->default_config->sample_format);
  std::set<std::string> formats;
  for (const auto& r : mic->supported_configs) {
    formats.insert(r.sample_format);
    EXPECT_EQ(r.channels, mic->default_config->channels);
    EXPECT_EQ(r.min_sample_rate_hz, 48000u);
    EXPECT_EQ(r.max_sample_rate_hz, 48000u);
  }
  EXPECT_TRUE(formats.contains("f32") && formats.contains("i16") && formats.contains("u16"));

  auto def = host.default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id()->text(), default_id);
}

TEST(WasapiListing, SelectionByIdAndTheRenderEndpoints) {
  SKIP_WITHOUT_PRIVATE_PULSE(tone);
  wasapi::WasapiHost host;
  auto mic = find_microphone(host, tone->mic_name);
  ASSERT_TRUE(mic);
  const std::string id = mic->id()->text();
  namespace in = audio_v3::input_devices;

  auto def = host.default_input_device();
  ASSERT_TRUE(def);
  auto by_default = in::select_input_device(host, std::nullopt);
  ASSERT_TRUE(by_default) << by_default.error();
  EXPECT_EQ((*by_default)->id()->text(), def->id()->text());
  EXPECT_EQ((*in::select_input_device(host, std::string()))->id()->text(), def->id()->text());
  auto by_id = in::select_input_device(host, id);
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ((*by_id)->id()->text(), id);
  // The host name in capitals is accepted; the endpoint part is compared byte for byte.
  auto upper = in::select_input_device(host, "WASAPI:" + mic->id()->endpoint);
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ((*upper)->id()->text(), id);
  EXPECT_EQ(in::select_input_device(host, "wasapi:").error(), "Selected input device is unavailable.");
  EXPECT_EQ(in::select_input_device(host, "pulse:" + mic->id()->endpoint).error(),
            "Selected input device id is invalid or stale: host \"pulse\" is not supported on this platform");
  EXPECT_EQ(in::select_input_device(host, "  ").error(),
            "Selected input device id is invalid or stale: failed to parse device ID \"  \": expected "
            "\"host:device_id\" format");

  // Lookup sees the render endpoints too; they do not capture.
  auto all = host.devices();
  ASSERT_TRUE(all);
  ASSERT_GT(all->size(), 1u);
  std::size_t render = 0;
  for (auto& d : *all) {
    auto config = d->default_input_config();
    if (!config) {
      ++render;
      EXPECT_EQ(config.error(), "The device does not capture audio.");
      auto by_id = find_device(host, d->id()->endpoint);
      ASSERT_TRUE(by_id);
      EXPECT_FALSE(by_id->default_input_config());
      EXPECT_FALSE(by_id->build_input_stream({2, 48000, {}}, DataCallback<float>([](auto, auto) {}), {}));
    }
  }
  EXPECT_GE(render, 1u);
}

// Captures about a second at the device's default configuration and measures the tone on every
// channel in its second half.
void expect_tone(Device& device, SampleFormat format, const Tone& tone) {
  auto config = device.default_input_config();
  ASSERT_TRUE(config) << config.error();
  Collector c;
  c.channels = config->channels;
  auto stream = device.build_input_stream({config->channels, config->sample_rate_hz, std::nullopt},
                                          callback_for(format, c),
                                          [&c](const StreamError& e) { c.errors.push_back(e); });
  ASSERT_TRUE(stream) << stream.error();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.callbacks.load(), 0u);  // nothing before play()
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE((*stream)->play());  // a second start does nothing
  const std::size_t rate = config->sample_rate_hz;
  ASSERT_TRUE(wait_for_samples(c, (rate / 2 + rate / 2) * c.channels, 10s)) << c.size();
  for (uint16_t ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE(ch);
    auto samples = c.channel(ch, rate / 2);  // skip the first 500 ms, while the streams settle
    auto estimate = testing::estimate_tone(samples, static_cast<double>(rate));
    EXPECT_NEAR(estimate.frequency_hz, tone.frequency_hz, 0.5);
    EXPECT_NEAR(estimate.amplitude, tone.amplitude, 0.01);
    EXPECT_LT(estimate.residual_db, -40.0);
  }
  EXPECT_LE(c.largest_block, 4096u);
  EXPECT_GE(c.smallest_block, rate / 100);  // about 10 ms per delivery
  EXPECT_TRUE(c.errors.empty());

  stream->reset();  // released: no callback afterwards
  auto after = c.callbacks.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(c.callbacks.load(), after);
}

TEST(WasapiCapture, KnownToneArrivesInEachFormatFromTheMicrophoneAndTheDefault) {
  SKIP_WITHOUT_PRIVATE_PULSE(tone);
  auto mic = find_microphone(*default_host(), tone->mic_name);
  ASSERT_TRUE(mic);
  for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    SCOPED_TRACE(std::string("microphone, ") + std::string(sample_format_text(format)));
    expect_tone(*mic, format, *tone);
  }
  // The program's own way to the default: select_input_device without an id.
  auto def = audio_v3::input_devices::select_input_device(std::nullopt);
  ASSERT_TRUE(def) << def.error();
  SCOPED_TRACE("default, f32");
  expect_tone(**def, SampleFormat::F32, *tone);
}

TEST(WasapiStream, ExplicitBufferSizeGivesBlocksOfThatSize) {
  SKIP_WITHOUT_PRIVATE_PULSE(tone);
  auto device = find_microphone(*default_host(), tone->mic_name);
  ASSERT_TRUE(device);
  Collector c;
  c.channels = 2;
  auto stream = device->build_input_stream({2, 48000, 960}, callback_for(SampleFormat::F32, c), {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(wait_for_samples(c, 9600 * 2, 10s));
  EXPECT_EQ(c.largest_block, 960u);
  EXPECT_EQ(c.smallest_block, 960u);
}

TEST(WasapiStream, RefusesBadConfigurations) {
  SKIP_WITHOUT_PRIVATE_PULSE(tone);
  auto device = find_microphone(*default_host(), tone->mic_name);
  ASSERT_TRUE(device);
  Collector c;
  EXPECT_EQ(device->build_input_stream({0, 48000, {}}, callback_for(SampleFormat::F32, c), {}).error(),
            "unsupported channel count: 0");
  EXPECT_EQ(device->build_input_stream({1, 0, {}}, callback_for(SampleFormat::F32, c), {}).error(),
            "unsupported sample rate: 0 Hz");
  EXPECT_EQ(device->build_input_stream({2, 48000, 0}, callback_for(SampleFormat::F32, c), {}).error(),
            "unsupported buffer size: 0 frames");
}

// Last: it takes the microphone away (and puts it back for whatever runs after).
TEST(WasapiStream, MicrophoneRemovedWhileRecordingReportsLoss) {
  SKIP_WITHOUT_PRIVATE_PULSE(tone);
  auto device = find_microphone(*default_host(), tone->mic_name);
  ASSERT_TRUE(device);
  Collector c;
  c.channels = 2;
  std::atomic<int> errors{0};
  std::atomic<StreamErrorKind> kind{StreamErrorKind::Backend};
  auto stream = device->build_input_stream({2, 48000, {}}, callback_for(SampleFormat::F32, c), [&](const StreamError& e) {
    kind = e.kind;
    ++errors;
  });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(wait_for_samples(c, 9600, 10s));
  // Wine starts the host's pactl but does not report its end: the effect is awaited instead.
  tw::run_host_program("/usr/bin/pactl", {"-s", tone->server, "unload-module", "module-virtual-source"});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (errors.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(errors.load(), 1) << "no loss reported within 5 s of the microphone's removal";
  EXPECT_EQ(kind.load(), StreamErrorKind::DeviceLost);
  auto callbacks = c.callbacks.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.callbacks.load(), callbacks) << "no data after the failure";
  stream->reset();
}

}  // namespace
}  // namespace sarvo::platform::audio_input
