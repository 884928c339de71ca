// The microphone-check clip recorder over the in-process audio host.
#include <gtest/gtest.h>

#include <cstring>

#include "app/command_table.h"
#include "audio_v3/capture_busy.h"
#include "audio_v3/microphone_check/recorder.h"
#include "platform/audio_input/fake_audio.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"

namespace sarvo::audio_v3::microphone_check::recorder {
namespace {

namespace ai = platform::audio_input;
using ai::fake::FakeDeviceSpec;
using ai::fake::FakeHost;
using namespace std::chrono_literals;

// The fields of a 44-byte WAV header with the samples after it. tags holds the four text tags run
// together, so one comparison covers them.
struct Wav {
  uint32_t riff_size = 0, fmt_size = 0, rate = 0, byte_rate = 0, data_size = 0;
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  std::string tags;
  std::vector<int16_t> samples;
};

// Reads the header at fixed offsets. Input shorter than a header fails the test and gives back an
// empty Wav, so the reads below stay within the bytes.
Wav parse_wav(const app::Bytes& b) {
  Wav w;
  EXPECT_GE(b.size(), 44u);
  if (b.size() < 44) return w;
  // memcpy reads at whatever alignment the byte buffer has. The value comes in the machine's byte
  // order, which agrees with the file's on a little-endian machine.
  auto u32 = [&](std::size_t at) { uint32_t v; std::memcpy(&v, b.data() + at, 4); return v; };
  auto u16 = [&](std::size_t at) { uint16_t v; std::memcpy(&v, b.data() + at, 2); return v; };
  // Bytes 0 to 3, 8 to 15 and 36 to 39: a good header gives "RIFFWAVEfmt data". The gaps are the
  // two sizes and the format fields read below.
  w.tags = std::string(b.begin(), b.begin() + 4) + std::string(b.begin() + 8, b.begin() + 16) +
           std::string(b.begin() + 36, b.begin() + 40);
  w.riff_size = u32(4);
  w.fmt_size = u32(16);
  w.format = u16(20);
  w.channels = u16(22);
  w.rate = u32(24);
  w.byte_rate = u32(28);
  w.block_align = u16(32);
  w.bits = u16(34);
  w.data_size = u32(40);
  // Ties the declared size to the bytes really there, so each test that parses a clip checks this
  // as well.
  EXPECT_EQ(b.size(), 44u + w.data_size);
  // The bound i + 1 keeps the two-byte read inside the buffer when the length is odd.
  for (std::size_t i = 44; i + 1 < b.size(); i += 2) w.samples.push_back(static_cast<int16_t>(u16(i)));
  return w;
}

// Sends the recorder's commands through the command table, with a fake audio host in place of the
// real one. Tests push blocks into the fake stream by hand, so levels and samples can be worked
// out exactly.
class ClipRecorder : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  app::CommandTable table = app::build_app_command_table();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  // Initialised from host, so it must stay declared after it; destruction runs the other way round
  // and takes the installed host away first.
  ai::ScopedHost installed{host};
  testing::LogCapture logs;

  // Mono float at 48000 Hz as the default device: what a start without a device_id opens.
  void SetUp() override {
    host->add_device({.endpoint = "mic", .default_config = {1, 48000, ai::SampleFormat::F32}});
    host->set_default("mic");
  }
  app::CommandResult call(const std::string& name, Json payload = Json::object()) {
    return testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  }
  // The command takes its settings nested under one options key; tests of malformed options go
  // through call instead.
  app::CommandResult start(Json options = Json::object()) {
    return call("audio_v3_clip_recorder_start", {{"options", std::move(options)}});
  }
  // A failed command is recorded as a test failure with its error text, and a null Json comes
  // back, so the caller does not read a result that is not there.
  Json json_of(const app::CommandResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
    return r ? std::get<Json>(*r) : Json();
  }
  std::string error_of(const app::CommandResult& r) {
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().get<std::string>();
  }
  // Unlike the other commands, stop answers with raw bytes. An error gives an empty Wav after the
  // failure is recorded.
  Wav stop_wav() {
    auto r = call("audio_v3_clip_recorder_stop");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
    if (!r) return {};
    EXPECT_TRUE(std::holds_alternative<app::Bytes>(*r));
    return parse_wav(std::get<app::Bytes>(*r));
  }
  std::shared_ptr<ai::fake::FakeStream> stream(const std::string& endpoint = "mic") {
    return host->wait_for_stream(endpoint, 2000ms);
  }
};

TEST_F(ClipRecorder, RecordsLevelAndReturnsTheClipAsWav) {
  EXPECT_EQ(json_of(start()).dump(), R"({"active":true,"level":0.0})");
  auto s = stream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config().sample_rate_hz, 48000u);
  float block[] = {0.5f, -0.5f, 0.25f, 0.0f};
  ASSERT_TRUE(s->push_f32(block));
  auto level = json_of(call("audio_v3_clip_recorder_level"));
  EXPECT_EQ(level.at("active"), true);
  // The level is the RMS of the block: the squares 0.25, 0.25, 0.0625 and 0 sum to 0.5625, a
  // quarter of that is 0.140625, and its root is 0.375.
  EXPECT_FLOAT_EQ(level.at("level").get<float>(), std::sqrt((0.25f + 0.25f + 0.0625f) / 4));

  // A second start reports the running clip and opens nothing, whatever it names.
  auto again = json_of(start({{"device_id", "pulse:no-such-device"}}));
  EXPECT_EQ(again.at("active"), true);
  EXPECT_FLOAT_EQ(again.at("level").get<float>(), level.at("level").get<float>());
  // The device named by the second start does not exist, so looking it up would have given an
  // error instead of the running clip's state.
  EXPECT_EQ(host->streams_built(), 1u);

  Wav w = stop_wav();
  // The stream is already let go when the stop's answer is there, without a wait.
  EXPECT_TRUE(s->released());
  EXPECT_EQ(w.tags, "RIFFWAVEfmt data");
  EXPECT_EQ(w.fmt_size, 16u);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 48000u);
  // 48000 samples a second at 2 bytes each.
  EXPECT_EQ(w.byte_rate, 96000u);
  EXPECT_EQ(w.block_align, 2);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.data_size, 8u);
  // 36 header bytes after the size field plus the 8 bytes of the four samples.
  EXPECT_EQ(w.riff_size, 44u);
  // Samples are scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383, 0.25 gives
  // 8191.75 and so 8191.
  EXPECT_EQ(w.samples, (std::vector<int16_t>{16383, -16383, 8191, 0}));

  // With the clip gone the level falls back to idle. A second stop is an error, while a discard
  // with nothing to discard succeeds.
  EXPECT_EQ(json_of(call("audio_v3_clip_recorder_level")).dump(), R"({"active":false,"level":0.0})");
  EXPECT_EQ(error_of(call("audio_v3_clip_recorder_stop")), "No clip recording is active.");
  EXPECT_EQ(json_of(call("audio_v3_clip_recorder_discard")), Json(nullptr));
}

// The rate in the header comes from the device's config and not from a buffer, so it is right even
// when none arrived: 44100 with 88200 bytes a second.
TEST_F(ClipRecorder, StopBeforeAnyBufferIsTheHeaderAlone) {
  host->add_device({.endpoint = "slow", .default_config = {1, 44100, ai::SampleFormat::I16}});
  json_of(start({{"device_id", "pulse:slow"}}));
  Wav w = stop_wav();
  EXPECT_EQ(w.riff_size, 36u);
  EXPECT_EQ(w.data_size, 0u);
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.byte_rate, 88200u);
}

// Integer input goes through a float of the range -1 to 1 and back by 32767, so full scale loses a
// step: 32767 / 32768 * 32767 is just over 32766, and an input of 1 falls to 0. U16 is centred on
// 32768. Stereo frames are averaged: 0.5 and -0.5 make 0, while 3 and 2 make 2.5 and are held at
// 32767. A frame with a NaN becomes 0.
TEST_F(ClipRecorder, ConversionsOfEachFormat) {
  struct Case {
    ai::InputConfig config;
    std::function<bool(ai::fake::FakeStream&)> push;
    std::vector<int16_t> expect;
  } cases[] = {
      {{1, 16000, ai::SampleFormat::I16},
       [](auto& s) { int16_t v[] = {32767, 16384, -32768, 1, -1}; return s.push_i16(v); },
       {32766, 16383, -32767, 0, 0}},
      {{1, 16000, ai::SampleFormat::U16},
       [](auto& s) { uint16_t v[] = {65535, 0, 32768}; return s.push_u16(v); },
       {32766, -32767, 0}},
      {{2, 16000, ai::SampleFormat::F32},
       [](auto& s) { float v[] = {0.5f, -0.5f, 1.0f, 1.0f, 3.0f, 2.0f, -4.0f, -9.0f, NAN, 0.0f};
                     return s.push_f32(v); },
       {0, 32767, 32767, -32767, 0}},
  };
  int n = 0;
  for (auto& c : cases) {
    // A device per case, so stream() cannot hand back the stream of the case before.
    std::string endpoint = "dev" + std::to_string(n++);
    host->add_device({.endpoint = endpoint, .default_config = c.config});
    json_of(start({{"device_id", "pulse:" + endpoint}}));
    auto s = stream(endpoint);
    ASSERT_TRUE(s && c.push(*s)) << endpoint;
    // The stop also leaves the recorder idle; otherwise the next start would just report this
    // clip.
    EXPECT_EQ(stop_wav().samples, c.expect) << endpoint;
  }
}

TEST_F(ClipRecorder, TrailingPartialFrameCountsForTheLevelOnly) {
  host->add_device({.endpoint = "stereo", .default_config = {2, 16000, ai::SampleFormat::F32}});
  json_of(start({{"device_id", "pulse:stereo"}}));
  float block[] = {0.5f, 0.5f, 1.0f};
  ASSERT_TRUE(stream("stereo")->push_f32(block));
  auto level = json_of(call("audio_v3_clip_recorder_level")).at("level").get<float>();
  EXPECT_FLOAT_EQ(level, std::sqrt(0.5f));
  EXPECT_EQ(stop_wav().samples, std::vector<int16_t>{16383});
}

TEST_F(ClipRecorder, CapsAtSixtySecondsAndKeepsTheLevelMoving) {
  // 100 Hz keeps the capacity small: 6,000 samples.
  host->add_device({.endpoint = "lowrate", .default_config = {1, 100, ai::SampleFormat::F32}});
  json_of(start({{"device_id", "pulse:lowrate"}}));
  auto s = stream("lowrate");
  std::vector<float> block(1000, 0.25f);
  // 7000 samples against room for 6000: the last block finds the clip full.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(s->push_f32(block));
  std::vector<float> loud(10, 0.75f);
  ASSERT_TRUE(s->push_f32(loud));
  // The loud block adds nothing to the clip, yet the level follows it.
  EXPECT_FLOAT_EQ(json_of(call("audio_v3_clip_recorder_level")).at("level").get<float>(), 0.75f);
  Wav w = stop_wav();
  EXPECT_EQ(w.samples.size(), 6000u);
  EXPECT_EQ(w.data_size, 12000u);
}

// The recorder has no check of its own for 0 Hz: whatever the audio layer makes of it stands. Ours
// refuses to build such a stream; a clip of no samples at 0 Hz is a header with zero rates.
TEST_F(ClipRecorder, ZeroRateIsLeftToTheAudioLayer) {
  // The start fails while the stream is being built, and no stream may be left alive by it.
  host->add_device({.endpoint = "zero", .default_config = {1, 0, ai::SampleFormat::F32}});
  EXPECT_EQ(error_of(start({{"device_id", "pulse:zero"}})),
            "Failed to build input stream: Invalid sample rate: 0");
  EXPECT_EQ(host->live_streams(), 0u);
  // Called directly, since no clip at 0 Hz can be started through the command here.
  Wav w = parse_wav(clip_wav_encode({}, 0));
  EXPECT_EQ(w.rate, 0u);
  EXPECT_EQ(w.byte_rate, 0u);
  EXPECT_EQ(w.data_size, 0u);
}

TEST_F(ClipRecorder, BusySamplesLockSkipsTheBufferButNotTheLevel) {
  json_of(start());
  auto s = stream();
  float first[] = {0.5f};
  ASSERT_TRUE(s->push_f32(first));
  // Takes a share in the running session's capture state. The session's lock is held for this
  // statement only, as the level and stop commands below need it themselves.
  std::shared_ptr<ClipCaptureState> state = (**fx.app.state<V3ClipRecorderManager>()->session.lock())->state;
  {
    // Stands in for a reader that holds the samples when a buffer arrives. The buffer must be
    // dropped and not waited for, and the push still succeeds.
    std::lock_guard held(state->samples_mutex);
    float skipped[] = {0.25f, 0.25f};
    ASSERT_TRUE(s->push_f32(skipped));
  }
  EXPECT_FLOAT_EQ(json_of(call("audio_v3_clip_recorder_level")).at("level").get<float>(), 0.25f);
  // Only the 0.5 pushed before the lock was taken is in the clip; the two skipped samples are not
  // added later.
  EXPECT_EQ(stop_wav().samples, std::vector<int16_t>{16383});
}

// Goes through the steps of a start in turn, from finding the device to playing the stream, with
// one failing each time. The level command after each shows that no half-started clip stays
// behind.
TEST_F(ClipRecorder, StartFailuresLeaveItIdle) {
  struct Case {
    FakeDeviceSpec spec;
    std::string device;
    std::string error;
  } cases[] = {
      {{.endpoint = "a"}, "pulse:missing", "Selected input device is unavailable."},
      {{.endpoint = "b"}, "no-colon", "Selected input device id is invalid or stale: failed to parse "
                                      "device ID \"no-colon\": expected \"host:device_id\" format"},
      {{.endpoint = "c", .default_config_error = "unreadable"}, "pulse:c",
       "Failed to read input config: unreadable"},
      {{.endpoint = "d", .default_config = {0, 48000, ai::SampleFormat::F32}}, "pulse:d",
       "Input device reports zero channels."},
      {{.endpoint = "e", .default_config = {1, 48000, ai::SampleFormat::I24}}, "pulse:e",
       "Unsupported sample format: i24"},
      {{.endpoint = "f", .build_error = "cannot build"}, "pulse:f",
       "Failed to build input stream: cannot build"},
      {{.endpoint = "g", .play_error = "cannot play"}, "pulse:g",
       "Failed to start input stream: cannot play"},
  };
  for (auto& c : cases) {
    host->add_device(c.spec);
    EXPECT_EQ(error_of(start({{"device_id", c.device}})), c.error);
    EXPECT_EQ(json_of(call("audio_v3_clip_recorder_level")).at("active"), false);
  }
  // The case with play_error fails after its stream was built, so this shows that such a stream is
  // dropped too.
  EXPECT_EQ(host->live_streams(), 0u);
  host->set_default(std::nullopt);
  // An empty device_id asks for the default device, it is not an id that fails to parse.
  EXPECT_EQ(error_of(start({{"device_id", ""}})), "No default input device is available.");
}

// The options may come as an object or as an array with the fields in order. Anything of the wrong
// shape is refused with a sentence naming the argument, before a stream is built.
TEST_F(ClipRecorder, OptionsShapes) {
  const std::string prefix = "invalid args `options` for command `audio_v3_clip_recorder_start`: ";
  EXPECT_EQ(error_of(call("audio_v3_clip_recorder_start", {{"options", "pulse:mic"}})),
            prefix + "invalid type: string \"pulse:mic\", expected struct V3ClipRecorderStartOptions");
  EXPECT_EQ(error_of(call("audio_v3_clip_recorder_start", {{"options", Json::array({"a", "b"})}})),
            prefix + "invalid length 2, expected struct V3ClipRecorderStartOptions with 1 element");
  EXPECT_EQ(error_of(start({{"device_id", 5}})), prefix + "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(call("audio_v3_clip_recorder_start")),
            prefix + "command audio_v3_clip_recorder_start missing required key options");
  EXPECT_EQ(host->streams_built(), 0u);

  // Accepted are an empty array, an array of one id or null, and an object whose unknown key is
  // ignored.
  for (Json options : {Json::array(), Json::array({"pulse:mic"}), Json::array({nullptr}),
                       Json{{"device_id", nullptr}, {"other", 1}}}) {
    EXPECT_EQ(json_of(call("audio_v3_clip_recorder_start", {{"options", options}})).at("active"), true)
        << options.dump();
    // Without this discard the next start would report the clip still running, and its options
    // would prove nothing.
    EXPECT_EQ(json_of(call("audio_v3_clip_recorder_discard")), Json(nullptr));
  }
  EXPECT_EQ(host->live_streams(), 0u);
}

// The microphone check neither asks for the capture-busy flag nor gives it up, so it runs beside a
// recording. A stream error is logged but does not end the clip, and what was recorded before it
// can still be fetched.
TEST_F(ClipRecorder, IgnoresTheCaptureBusyFlagAndStreamErrors) {
  auto recording = CaptureBusyHold::take();
  ASSERT_TRUE(recording.held());
  json_of(start());
  auto s = stream();
  float block[] = {0.5f};
  ASSERT_TRUE(s->push_f32(block));
  s->fail("device hiccup");
  EXPECT_EQ(logs.count("audio_v3 clip recorder stream error: device hiccup"), 1u);
  for (const auto& r : logs.records())
    if (r.message.starts_with("audio_v3 clip recorder stream error")) {
      EXPECT_EQ(r.target, "sarvo_desktop_lib::audio_v3::microphone_check::recorder::platform");
    }
  EXPECT_EQ(json_of(call("audio_v3_clip_recorder_level")).at("active"), true);
  EXPECT_EQ(stop_wav().samples, std::vector<int16_t>{16383});
  EXPECT_TRUE(capture_busy_held());  // still the recording's
}

// Poisoning the session's lock makes each of the four commands answer with the same error, start
// included, instead of working on the state behind it.
TEST_F(ClipRecorder, PoisonedLockFailsEveryCommand) {
  fx.app.state<V3ClipRecorderManager>()->session.poison();
  for (const char* name : {"audio_v3_clip_recorder_level", "audio_v3_clip_recorder_stop",
                           "audio_v3_clip_recorder_discard"})
    EXPECT_EQ(error_of(call(name)), "Clip recorder lock poisoned.") << name;
  EXPECT_EQ(error_of(start()), "Clip recorder lock poisoned.");
}

TEST(ClipWav, RiffSizeSaturatesOnlyPastTheField) {
  auto header = clip_wav_encode({}, 48000);
  ASSERT_EQ(header.size(), 44u);
  int16_t one[] = {-2};
  // One sample goes through unchanged and makes a file of 46 bytes, so the RIFF size is 46 - 8 =
  // 38.
  auto w = parse_wav(clip_wav_encode(one, 8000));
  EXPECT_EQ(w.samples, std::vector<int16_t>{-2});
  EXPECT_EQ(w.riff_size, 38u);
}

}  // namespace
}  // namespace sarvo::audio_v3::microphone_check::recorder
