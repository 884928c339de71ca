// Dictation capture over the in-process audio host: the channel's messages and their order, each
// end code, the start timeout and the capture-busy flag.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/capture_busy.h"
#include "audio_v3/dictation/dictation.h"
#include "audio_v3/dictation/platform.h"
#include "platform/audio_input/fake_audio.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"

namespace sarvo::audio_v3::dictation {
namespace {

namespace ai = platform::audio_input;
using ai::fake::FakeDeviceSpec;
using ai::fake::FakeHost;
using ai::fake::FakeStream;
using platform::shell::FakeChannel;
using namespace std::chrono_literals;

// A host that holds back the default device until the test opens its gate (a device slow to
// open, however long the test needs).
class GatedHost : public ai::Host {
 public:
  // The fake host stays shared with the fixture, which adds devices and inspects streams through
  // it while this one is installed.
  explicit GatedHost(std::shared_ptr<FakeHost> inner) : inner_(std::move(inner)) {}
  ~GatedHost() override { open(); }
  std::string_view name() const override { return inner_->name(); }
  std::expected<std::vector<ai::DevicePtr>, std::string> input_devices() override {
    return inner_->input_devices();
  }
  // This and the default device wait at the gate; name() and input_devices() pass straight
  // through.
  std::expected<std::vector<ai::DevicePtr>, std::string> devices() override {
    wait_open();
    return inner_->devices();
  }
  ai::DevicePtr default_input_device() override {
    wait_open();
    return inner_->default_input_device();
  }
  // The gate opens once and stays open, so later callers pass without waiting. All waiters are
  // woken because callers at the gate and the test in wait_for_caller share one condition
  // variable.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once a caller waits at the gate.
  bool wait_for_caller(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

 private:
  // Counts the caller before it waits and wakes the test, which may already be in wait_for_caller.
  void wait_open() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  std::shared_ptr<FakeHost> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Callers that have reached the gate so far. It is not lowered when they pass, so
  // wait_for_caller also succeeds for one that has already gone through.
  int waiting_ = 0;
  bool open_ = false;
};

std::vector<std::string> types_of(const std::vector<Json>& messages) {
  std::vector<std::string> types;
  for (const auto& m : messages) types.push_back(m.at("type").get<std::string>());
  return types;
}

// Looks at the last message only, as "stopped" closes a capture's messages. Serves as the
// condition for waits on a channel.
bool has_stopped(const std::vector<Json>& messages) {
  return !messages.empty() && messages.back().at("type") == "stopped";
}

// Runs dictation through the command table over a fake audio host and fake channels. A capture has
// its own thread, so tests wait for messages or for the stream's release rather than expect them
// at once, and they move the time themselves.
class Dictation : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  app::CommandTable table = app::build_app_command_table();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  // Held by pointer so that TearDown can take the host away at a set moment, before the members
  // are destroyed.
  std::unique_ptr<ai::ScopedHost> installed;
  // The loop's clock stands still except when the test moves it.
  std::atomic<int64_t> added_ms{0};
  // The zero of the test's time: the clock returns this plus added_ms, which is atomic because the
  // capture thread reads it while the test writes it.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  testing::LogCapture logs;

  void SetUp() override {
    add_mic({1, 48000, ai::SampleFormat::F32});
    host->set_default("mic");
    installed = std::make_unique<ai::ScopedHost>(host);
    // The first value is how long a start may take, the second the clock. The lambda refers to
    // this fixture, so TearDown has to put the defaults back before the fixture goes.
    set_dictation_timing({std::chrono::milliseconds(5000), [this] {
                            return base + std::chrono::milliseconds(added_ms.load());
                          }});
    // The flag is shared by the whole process. One left over from an earlier test would turn the
    // starts here into capture_busy.
    ASSERT_FALSE(capture_busy_held());
  }
  // Both settings outlive a single test, so they are undone even for tests that replaced the
  // timing themselves.
  void TearDown() override {
    set_dictation_timing({});
    installed.reset();
  }

  void add_mic(ai::InputConfig config, std::string endpoint = "mic") {
    FakeDeviceSpec spec;
    spec.endpoint = std::move(endpoint);
    spec.default_config = config;
    host->add_device(spec);
  }
  // The channel travels as a text with its number, the form in which a page passes it. Without a
  // device the key is left out altogether, and the default device is opened.
  app::CommandResult start(const std::string& id, uint64_t channel = 1,
                           std::optional<std::string> device = std::nullopt) {
    Json payload{{"captureId", id}, {"onPcm", "__CHANNEL__:" + std::to_string(channel)}};
    if (device) payload["deviceId"] = *device;
    return testing::call(table, fx.runtime, fx.request("dictation_start", payload));
  }
  app::CommandResult stop(const std::string& id) {
    return testing::call(table, fx.runtime, fx.request("dictation_stop", {{"captureId", id}}));
  }
  std::shared_ptr<FakeChannel> channel(uint64_t id = 1) { return fx.shell.fake_channel(id); }
  std::shared_ptr<FakeStream> stream(const std::string& endpoint = "mic") {
    return host->wait_for_stream(endpoint, 2000ms);
  }
  // Waits for the final "stopped" of a capture.
  std::vector<Json> wait_end(uint64_t id = 1) {
    auto ch = channel(id);
    // On a timeout the messages so far are printed and returned, so the caller's own checks still
    // run.
    EXPECT_TRUE(ch->wait_for(has_stopped, 3000ms)) << Json(ch->messages()).dump();
    return ch->messages();
  }
  // Pushes one block and waits until its "pcm" message is out.
  void push_and_wait(FakeStream& s, std::span<const float> block, uint64_t id = 1) {
    auto ch = channel(id);
    // Counted before the push: the capture thread may send the message before push_f32 returns,
    // and a later count would already contain it.
    std::size_t before = ch->messages().size();
    ASSERT_TRUE(s.push_f32(block));
    ASSERT_TRUE(ch->wait_for([&](const auto& m) { return m.size() > before; }, 2000ms));
  }
  // Success becomes a text of its own, so that a comparison with an expected code fails readably
  // instead of reading an error that is not there.
  static std::string error_code(const app::CommandResult& r) {
    return r.has_value() ? "<success>" : r.error().get<std::string>();
  }
  // The capture thread releases the flag right before its last messages.
  static bool busy_clears() {
    // Polls for up to 10 s, 2000 times 5 ms, since nothing announces the release of the flag.
    for (int i = 0; i < 2'000 && capture_busy_held(); ++i) std::this_thread::sleep_for(5ms);
    return !capture_busy_held();
  }
};

TEST_F(Dictation, StreamsMonoChunksThenStopsCleanly) {
  host->add_device({.endpoint = "stereo", .default_config = {2, 44100, ai::SampleFormat::F32}});
  ASSERT_TRUE(start("c1", 1, "pulse:stereo").has_value());
  EXPECT_TRUE(capture_busy_held());
  auto s = stream("stereo");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config().channels, 2);
  EXPECT_EQ(s->config().sample_rate_hz, 44100u);
  // The capture leaves the buffer size to the device.
  EXPECT_FALSE(s->config().buffer_frames.has_value());

  std::vector<float> block = {0.5f, -0.25f, 0.1f, 0.1f, 1.0f};  // the trailing half frame is ignored
  push_and_wait(*s, block);
  // Blocks pushed right before the stop all go out before "stopped" (loop or drain).
  std::vector<float> tiny = {0.25f, 0.25f};
  // Ten blocks stay under the capture's supply of buffers, so none is lost even if the thread
  // takes none of them before the stop.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->push_f32(tiny));
  ASSERT_TRUE(stop("c1").has_value());

  // The stop replied: the thread has ended, and every message was handed over.
  EXPECT_TRUE(s->released());
  EXPECT_FALSE(capture_busy_held());
  auto messages = channel()->messages();
  // The first chunk, at least one message for the ten small blocks, and the end. How many messages
  // the ten make depends on the thread's timing.
  ASSERT_GE(messages.size(), 3u) << Json(messages).dump();
  // The averages of the two whole frames: (0.5 - 0.25) / 2 and (0.1 + 0.1) / 2.
  float mixed[] = {0.125f, 0.1f};
  EXPECT_EQ(messages[0].dump(), R"({"type":"pcm","samples":[0.125,0.1],"sampleRate":44100,"level":)" +
                                    float_json(chunk_level(mixed)).dump() + "}");
  // The ten blocks arrive whole and in order; blocks that were waiting together share a message.
  std::size_t tiny_samples = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    const auto& m = messages[i];
    ASSERT_EQ(m.at("type"), "pcm") << m.dump();
    EXPECT_EQ(m.at("sampleRate"), 44100);
    // Holds however the blocks were joined, as the RMS of equal samples is their size.
    EXPECT_EQ(m.at("level"), 0.25);
    for (const auto& x : m.at("samples")) EXPECT_EQ(x, 0.25);
    tiny_samples += m.at("samples").size();
  }
  // One frame a block, so ten mono samples; fewer would mean that the stop cut off waiting blocks.
  EXPECT_EQ(tiny_samples, 10u);
  EXPECT_EQ(messages.back().dump(), R"({"type":"stopped"})");

  // The slot is free again.
  ASSERT_TRUE(start("c2", 2).has_value());
  ASSERT_TRUE(stop("c2").has_value());
  // A capture stopped without a block sends its end alone, with no empty chunk before it.
  EXPECT_EQ(types_of(channel(2)->messages()), std::vector<std::string>{"stopped"});
}

// Integers are divided by 32768, U16 after taking off 32768: 16384 gives 0.5, and an unsigned 0
// gives -1. The pair -32768 and 0 averages to -0.5, which shows that the channels are mixed after
// the conversion's sign is settled.
TEST_F(Dictation, SampleFormatsMixToFloat) {
  struct Case {
    ai::SampleFormat format;
    std::function<bool(FakeStream&)> push;
    float expect;
  } cases[] = {
      {ai::SampleFormat::I16,
       [](FakeStream& s) { int16_t v[] = {16384, 16384}; return s.push_i16(v); }, 0.5f},
      {ai::SampleFormat::I16,
       [](FakeStream& s) { int16_t v[] = {-32768, 0}; return s.push_i16(v); }, -0.5f},
      {ai::SampleFormat::U16,
       [](FakeStream& s) { uint16_t v[] = {32768, 32768}; return s.push_u16(v); }, 0.0f},
      {ai::SampleFormat::U16,
       [](FakeStream& s) { uint16_t v[] = {0, 0}; return s.push_u16(v); }, -1.0f},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string endpoint = "dev" + std::to_string(n);
    std::string id = "c" + std::to_string(n);
    // A channel per case, from 10 upwards, so that the first message on it belongs to this case.
    uint64_t ch = 10 + n++;
    host->add_device({.endpoint = endpoint, .default_config = {2, 16000, c.format}});
    ASSERT_TRUE(start(id, ch, "pulse:" + endpoint).has_value());
    auto s = stream(endpoint);
    ASSERT_TRUE(s && c.push(*s));
    // Waits for the chunk before the stop, so the check below reads a chunk.
    ASSERT_TRUE(channel(ch)->wait_for([](const auto& m) { return !m.empty(); }, 2000ms));
    ASSERT_TRUE(stop(id).has_value());
    auto first = channel(ch)->messages().at(0);
    ASSERT_EQ(first.at("samples").size(), 1u);
    EXPECT_FLOAT_EQ(first.at("samples")[0].get<float>(), c.expect) << endpoint;
    EXPECT_EQ(first.at("sampleRate"), 16000);
  }
}

TEST_F(Dictation, EmptyBlockIsAnEmptyChunkAndResetsTheSilenceLimit) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  // Moved before the push, so the empty chunk is stamped with 2.9 s. Were it not counted as a
  // chunk, the 5.8 s set next would be well past the limit of 3 s.
  added_ms = 2900;
  push_and_wait(*s, std::span<const float>());
  added_ms = 5800;  // 2.9 s after the empty chunk
  // Real time, as the loop needs a moment to look at the moved clock; too short a wait could only
  // hide an end, not cause one.
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(has_stopped(channel()->messages()));
  ASSERT_TRUE(stop("c1").has_value());
  EXPECT_EQ(channel()->messages().at(0).dump(), R"({"type":"pcm","samples":[],"sampleRate":48000,"level":0.0})");
  EXPECT_EQ(types_of(channel()->messages()), (std::vector<std::string>{"pcm", "stopped"}));
}

// ---- the ends of a capture that the loop decides ----

TEST_F(Dictation, SilenceOfMoreThanThreeSecondsEndsWithCaptureLost) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  float one[] = {0.1f};
  // The chunk arrives at time 0 of the test's clock, so the silence is exactly the value set in
  // added_ms.
  push_and_wait(*s, one);
  added_ms = 3000;  // exactly 3 s without a chunk: still running
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(has_stopped(channel()->messages()));
  EXPECT_TRUE(capture_busy_held());
  // One millisecond past the limit: the loop ends the capture only when the silence is longer than
  // 3 s.
  added_ms = 3001;
  auto messages = wait_end();
  // The error comes before the end, and the end is sent in this case too, so a page can rely on
  // "stopped" as the last message.
  ASSERT_EQ(types_of(messages), (std::vector<std::string>{"pcm", "error", "stopped"}));
  EXPECT_EQ(messages[1].dump(), R"({"type":"error","code":"capture_lost"})");
  EXPECT_TRUE(busy_clears());
  EXPECT_TRUE(s->released());
  EXPECT_EQ(logs.count("dictation native capture failed: capture_lost"), 1u);
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("dictation native capture failed")) {
      EXPECT_EQ(r.target, "sarvo_desktop_lib::audio_v3::dictation::platform");
    }
  }

  // The ended capture stays in the slot until its stop: other starts are refused meanwhile and
  // get nothing on their channel.
  EXPECT_EQ(error_code(start("c2", 2)), "capture_busy");
  EXPECT_TRUE(channel(2)->messages().empty());
  // Stopping a capture that has already ended by itself succeeds, and it is this stop that empties
  // the slot for the next start.
  EXPECT_TRUE(stop("c1").has_value());
  EXPECT_TRUE(start("c3", 3).has_value());
  EXPECT_TRUE(stop("c3").has_value());
}

TEST_F(Dictation, EndsWithDurationExceededFrom305WholeSeconds) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  float one[] = {0.1f};
  // Steps of 2 s stay under the silence limit of 3 s, which would otherwise end the capture first
  // with another code.
  for (int64_t t = 0; t <= 304'000; t += 2'000) {
    added_ms = t;
    push_and_wait(*s, one);
  }
  // 304.999 s is 304 whole seconds, so the capture must still run; one millisecond more makes 305
  // and ends it.
  added_ms = 304'999;
  push_and_wait(*s, one);
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(has_stopped(channel()->messages()));
  added_ms = 305'000;
  auto messages = wait_end();
  ASSERT_GE(messages.size(), 2u);
  // The end of an overlong capture has its own code, so a page can tell it from a lost device.
  EXPECT_EQ(messages[messages.size() - 2].dump(), R"({"type":"error","code":"capture_duration_exceeded"})");
  EXPECT_TRUE(busy_clears());
  EXPECT_TRUE(stop("c1").has_value());
}

// One way to lose a running capture. The name becomes the end of the test's name, so it may hold
// letters, digits and underscores only.
struct LossCase {
  const char* name;
  std::function<void(FakeHost&, FakeStream&)> cause;
};

class DictationLoss : public Dictation, public ::testing::WithParamInterface<LossCase> {};

// The causes differ, but the page sees the same code for each. A chunk goes out first, so the loss
// hits a capture that was truly running.
TEST_P(DictationLoss, EndsWithCaptureLostAndReleasesEverything) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  float one[] = {0.1f};
  push_and_wait(*s, one);
  GetParam().cause(*host, *s);
  auto messages = wait_end();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 2].dump(), R"({"type":"error","code":"capture_lost"})");
  EXPECT_EQ(types_of(messages).front(), "pcm");
  EXPECT_TRUE(busy_clears());
  // The stream is let go when the capture ends, not when the page sends its stop.
  EXPECT_TRUE(s->released());
  EXPECT_TRUE(stop("c1").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DictationLoss,
    ::testing::Values(
        LossCase{"device_removed", [](FakeHost& h, FakeStream&) { ASSERT_TRUE(h.remove_device("mic")); }},
        LossCase{"stream_error", [](FakeHost&, FakeStream& s) { s.fail("backend went away"); }},
        LossCase{"block_too_large",
                 [](FakeHost&, FakeStream& s) {
                   // One sample more than the 8192 that still pass as a single chunk. The push
                   // itself succeeds; the loss is reported by the capture.
                   std::vector<float> big(8193, 0.1f);
                   ASSERT_TRUE(s.push_f32(big));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The upper edge of the block size: 8192 samples go out whole, in one message, and one more is a
// loss.
TEST_F(Dictation, LargestBlockIsOneChunk) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  std::vector<float> block(8192, 0.5f);
  push_and_wait(*s, block);
  ASSERT_TRUE(stop("c1").has_value());
  auto messages = channel()->messages();
  ASSERT_EQ(types_of(messages), (std::vector<std::string>{"pcm", "stopped"}));
  EXPECT_EQ(messages[0].at("samples").size(), 8192u);
  EXPECT_FLOAT_EQ(messages[0].at("level").get<float>(), 0.5f);
}

// The block is too large, so no chunk comes of it. Whether the loop or the stop gets there first,
// the loss must not vanish behind a clean end: the error is sent, then the end, and the stop still
// replies with success.
TEST_F(Dictation, StopWhileLossIsFlaggedReportsCaptureLost) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  std::vector<float> big(9000, 0.1f);
  ASSERT_TRUE(s->push_f32(big));
  ASSERT_TRUE(stop("c1").has_value());
  auto messages = channel()->messages();
  ASSERT_EQ(types_of(messages), (std::vector<std::string>{"error", "stopped"}));
  EXPECT_EQ(messages[0].at("code"), "capture_lost");
}

TEST_F(Dictation, PageGoneEndsWithRecipientClosed) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  // Closed before the first block, so the failure shows at the first send.
  channel()->close();
  float one[] = {0.1f};
  ASSERT_TRUE(s->push_f32(one));
  // The channel can no longer tell of the end, so the test watches the log instead. It waits for
  // the line about the final message, the last of the three checked below, for up to 10 s.
  for (int i = 0; i < 2'000 && logs.count("terminal recipient has left") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs.count("dictation native capture failed: capture_recipient_closed"), 1u);
  // The error and the end are still tried after the page has left, and each failed attempt is
  // logged once.
  EXPECT_EQ(logs.count("dictation capture error recipient has left"), 1u);
  EXPECT_EQ(logs.count("dictation capture terminal recipient has left"), 1u);
  EXPECT_TRUE(busy_clears());
  EXPECT_TRUE(stop("c1").has_value());
}

// ---- starts that fail ----

TEST_F(Dictation, FailedStartsReplyTheirCodeAndReportOnTheChannel) {
  // Each row fails at another step. A device that cannot be found, read, built or played gives
  // microphone_unavailable; a config with no rate, no channels or an unhandled sample format gives
  // capture_invalid_format.
  struct Case {
    const char* name;
    FakeDeviceSpec spec;
    std::string device;
    std::string code;
  } cases[] = {
      {"unknown_device", {.endpoint = "x1"}, "pulse:nothing-here", "microphone_unavailable"},
      {"bad_host", {.endpoint = "x2"}, "wasapi:x2", "microphone_unavailable"},
      {"config_unreadable", {.endpoint = "x3", .default_config_error = "no config"}, "pulse:x3",
       "microphone_unavailable"},
      {"zero_rate", {.endpoint = "x4", .default_config = {1, 0, ai::SampleFormat::F32}}, "pulse:x4",
       "capture_invalid_format"},
      {"zero_channels", {.endpoint = "x5", .default_config = {0, 48000, ai::SampleFormat::F32}},
       "pulse:x5", "capture_invalid_format"},
      {"i24", {.endpoint = "x6", .default_config = {1, 48000, ai::SampleFormat::I24}}, "pulse:x6",
       "capture_invalid_format"},
      {"build_fails", {.endpoint = "x7", .build_error = "cannot build"}, "pulse:x7",
       "microphone_unavailable"},
      {"play_fails", {.endpoint = "x8", .play_error = "cannot play"}, "pulse:x8",
       "microphone_unavailable"},
  };
  uint64_t ch = 20;
  for (auto& c : cases) {
    // Added for the first row as well, whose start then names another device, so the failure is
    // not due to an empty host.
    host->add_device(c.spec);
    EXPECT_EQ(error_code(start(c.name, ch, c.device)), c.code) << c.name;
    // The flag is free by the time the reply comes.
    EXPECT_FALSE(capture_busy_held()) << c.name;
    // A failed start both replies with its code and sends it on the channel, followed by the end.
    auto messages = wait_end(ch);
    ASSERT_EQ(types_of(messages), (std::vector<std::string>{"error", "stopped"})) << c.name;
    EXPECT_EQ(messages[0].at("code"), c.code);
    ++ch;
  }
  // play_fails gets as far as a built stream, which must be dropped again.
  EXPECT_EQ(host->live_streams(), 0u);
  // Nothing stayed in the slot.
  ASSERT_TRUE(start("after", 99).has_value());
  ASSERT_TRUE(stop("after").has_value());
}

// The capture-busy flag is shared between dictation and session recording: whichever holds it
// shuts the other out.
TEST_F(Dictation, SessionRecordingHoldsTheBusyFlag) {
  auto recording = CaptureBusyHold::take();  // as the session recorder does
  ASSERT_TRUE(recording.held());
  EXPECT_EQ(error_code(start("c1")), "capture_busy");
  auto messages = wait_end();
  // A start refused because of the flag reports on its channel, unlike one refused because the
  // slot is taken, which sends nothing there.
  EXPECT_EQ(types_of(messages), (std::vector<std::string>{"error", "stopped"}));
  EXPECT_EQ(messages[0].at("code"), "capture_busy");
  EXPECT_TRUE(capture_busy_held());  // still the recording's
  // The flag is asked for before the device is touched, so a refused dictation does not disturb
  // the recording's microphone.
  EXPECT_EQ(host->streams_built(), 0u);
  recording.release();

  // And the other way round: the recorder cannot take it while a dictation runs.
  ASSERT_TRUE(start("c2", 2).has_value());
  // The failed attempt is a temporary and must not release the dictation's flag when it goes.
  EXPECT_FALSE(CaptureBusyHold::take().held());
  ASSERT_TRUE(stop("c2").has_value());
  // Taken for this statement only, so the flag is free again when the test ends.
  EXPECT_TRUE(CaptureBusyHold::take().held());
}

// A start that times out cannot stop a thread stuck in the audio layer, so the thread has to find
// out later that it is no longer wanted and clear up after itself.
TEST_F(Dictation, StartTimeoutLeavesALateThreadThatCleansUp) {
  // 200 ms instead of 5 s keeps the test short. No clock of the test's own is needed, as no
  // silence is measured here.
  set_dictation_timing({std::chrono::milliseconds(200), {}});
  auto slow = std::make_shared<GatedHost>(host);
  // Laid over the fixture's host for this test; it goes out of scope before TearDown removes the
  // one below.
  ai::ScopedHost slow_installed(slow);
  // The start gives up at its timeout while the device is still held back at the gate.
  EXPECT_EQ(error_code(start("c1")), "capture_start_timeout");
  EXPECT_TRUE(slow->wait_for_caller(2000ms));
  // The timeout is told by the reply alone. The channel stays silent until the late thread gets
  // through.
  EXPECT_TRUE(channel()->messages().empty());
  // From here on the default device answers, also for the second start at the end of the test.
  slow->open();
  auto messages = wait_end();
  ASSERT_EQ(types_of(messages), (std::vector<std::string>{"error", "stopped"}));
  // The late thread finds its start given up and reports a cancellation, not a timeout, before its
  // end.
  EXPECT_EQ(messages[0].at("code"), "capture_cancelled");
  EXPECT_TRUE(busy_clears());
  EXPECT_EQ(host->live_streams(), 0u);
  // The slot stayed empty.
  EXPECT_TRUE(stop("c1").has_value());
  // Back to the usual start timeout, so the second start is not held to 200 ms on a busy machine.
  set_dictation_timing({});
  ASSERT_TRUE(start("c2", 2).has_value());
  ASSERT_TRUE(stop("c2").has_value());
}

// An id has 1 to 128 characters. Refused ones open no stream and send nothing on the channel. A
// stop must name the running capture exactly; with no capture at all it succeeds whatever the id.
TEST_F(Dictation, CaptureIdLimitsAndStopIdentity) {
  EXPECT_EQ(error_code(start("")), "invalid_capture_id");
  EXPECT_EQ(error_code(start(std::string(129, 'a'))), "invalid_capture_id");
  EXPECT_EQ(host->streams_built(), 0u);
  EXPECT_TRUE(channel()->messages().empty());

  EXPECT_TRUE(stop("nothing-active").has_value());
  std::string id(128, 'a');
  ASSERT_TRUE(start(id, 2).has_value());
  // The two wrong ids are the right one with a character more and a character less, so a
  // comparison by prefix would let one of them through.
  EXPECT_EQ(error_code(stop(id + "b")), "capture_identity_mismatch");
  EXPECT_EQ(error_code(stop(std::string(127, 'a'))), "capture_identity_mismatch");
  auto s = stream();
  float one[] = {0.2f};
  push_and_wait(*s, one, 2);  // still running
  EXPECT_TRUE(stop(id).has_value());
  EXPECT_EQ(types_of(channel(2)->messages()), (std::vector<std::string>{"pcm", "stopped"}));
}

TEST_F(Dictation, ArgumentErrorsAreSentences) {
  // Leaves out onPcm, which must be refused while the arguments are read, before a capture exists.
  auto r = testing::call(table, fx.runtime, fx.request("dictation_start", {{"captureId", "c"}}));
  EXPECT_EQ(error_code(r), "invalid args `onPcm` for command `dictation_start`: command "
                           "dictation_start missing required key onPcm");
  auto bytes = fx.request("dictation_stop");
  // A payload of raw bytes has no keys, and the error says so instead of calling the key missing.
  bytes.payload = app::Bytes{1, 2};
  EXPECT_EQ(error_code(testing::call(table, fx.runtime, std::move(bytes))),
            "invalid args `captureId` for command `dictation_stop`: command dictation_stop "
            "expected a value for key captureId but the IPC call used a bytes payload");
  // deviceId null binds as absent: the default device.
  ASSERT_TRUE(testing::call(table, fx.runtime,
                            fx.request("dictation_start", {{"captureId", "c"},
                                                           {"deviceId", nullptr},
                                                           {"onPcm", "__CHANNEL__:1"}}))
                  .has_value());
  EXPECT_TRUE(stream("mic"));
  EXPECT_TRUE(stop("c").has_value());
}

// A page that takes its time with a message: the capture thread waits in its send meanwhile.
class GatedChannel : public platform::shell::ChannelSender {
 public:
  // Puts the samples into the message and goes through send, so chunks wait at the gate and are
  // listed like other messages.
  bool send_samples(const Json& message, std::string_view field, std::span<const float> samples) override {
    return send(platform::shell::with_samples(message, field, samples));
  }
  bool send(const Json& message) override {
    // Lists the message before waiting, so that wait_count can see that the sender has arrived
    // while it is still held back. The wait has no time limit: a test has to call open() before it
    // stops the capture.
    std::unique_lock lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return true;
  }
  uint64_t id() const override { return 6; }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True as soon as n messages have been handed in, even if the last of them is still held at the
  // gate.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 2s, [&] { return messages_.size() >= n; });
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
  bool open_ = false;
};

TEST_F(Dictation, BuffersRunningOutWhileThePageLagsIsALoss) {
  // The blocking functions are called directly with a slot of the test's own, as the command would
  // look up its channel by number and could not be given this one.
  auto slot = std::make_shared<DictationSlot>();
  auto gated = std::make_shared<GatedChannel>();
  ASSERT_TRUE(dictation_start_blocking(*slot, "c1", std::nullopt, gated));
  auto s = stream();
  float one[] = {0.1f};
  ASSERT_TRUE(s->push_f32(one));
  ASSERT_TRUE(gated->wait_count(1));  // the thread now waits in its first send
  // Fifteen buffers are left in the pool and the channel holds sixteen: the rest are losses.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->push_f32(one));
  // Forty pushes against fifteen free buffers leave at least twenty-five without one. The pushes
  // succeed all the same, and the thread can act on the loss only once its send returns.
  gated->open();
  ASSERT_TRUE(s->wait_released(2000ms));
  EXPECT_TRUE(dictation_stop_blocking(*slot, "c1"));
  auto messages = gated->messages();
  // What was captured before the loss is not held back: at least the first chunk precedes the
  // error and the end.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 2].dump(), R"({"type":"error","code":"capture_lost"})");
  EXPECT_EQ(messages.back().dump(), R"({"type":"stopped"})");
  EXPECT_FALSE(capture_busy_held());
}

// ---- a capture thread that ends abnormally ----

class ThrowingChannel : public platform::shell::ChannelSender {
 public:
  bool send_samples(const Json& message, std::string_view field, std::span<const float> samples) override {
    return send(platform::shell::with_samples(message, field, samples));
  }
  bool send(const Json& message) override {
    // Throws for chunks only, inside the capture thread, so the start goes through and the first
    // block brings the thread down.
    if (message.at("type") == "pcm") throw std::runtime_error("page bridge broke");
    return true;
  }
  uint64_t id() const override { return 5; }
};

// Blocks that wait while the page is slow go out together, as one message with all their
// samples in order: a page that lags gets fewer messages, not more.
TEST_F(Dictation, BlocksWaitingTogetherGoOutAsOneMessage) {
  // Uses a slot of its own and the gated channel, so the test decides when the thread gets back to
  // the waiting blocks.
  auto slot = std::make_shared<DictationSlot>();
  auto gated = std::make_shared<GatedChannel>();
  ASSERT_TRUE(dictation_start_blocking(*slot, "c1", std::nullopt, gated));
  auto s = stream();
  float first[] = {0.5f};
  ASSERT_TRUE(s->push_f32(first));
  ASSERT_TRUE(gated->wait_count(1));  // the thread waits in its first send
  // Five blocks are fewer than the free buffers, so none is lost. Eighths are exact in a float,
  // and the rising values with alternating signs would show a swapped or missing block.
  for (int i = 1; i <= 5; ++i) {
    float block[] = {i / 8.0f, -i / 8.0f};
    ASSERT_TRUE(s->push_f32(block));
  }
  gated->open();
  // The gate is open before the stop, so the joined message comes from the running loop and not
  // from the last emptying at the stop.
  ASSERT_TRUE(gated->wait_count(2));
  EXPECT_TRUE(dictation_stop_blocking(*slot, "c1"));
  auto messages = gated->messages();
  ASSERT_EQ(messages.size(), 3u) << Json(messages).dump();
  std::vector<float> together = {0.125f, -0.125f, 0.25f, -0.25f, 0.375f, -0.375f, 0.5f, -0.5f, 0.625f, -0.625f};
  EXPECT_EQ(messages[1].at("samples").get<std::vector<float>>(), together);
  // The level is worked out anew over all ten samples: the mean square is 11/64, which gives about
  // 0.415. It is not an average of the blocks' levels.
  EXPECT_EQ(messages[1].at("level"), float_json(chunk_level(together)));
  EXPECT_EQ(messages[2].dump(), R"({"type":"stopped"})");
}

// A sample that is not a number reaches the page as 0 (the JSON form's null read as 0); the
// level is that of the samples as they came.
TEST_F(Dictation, SamplesThatAreNotNumbersArriveAsZero) {
  ASSERT_TRUE(start("c1").has_value());
  auto s = stream();
  // The finite samples sit between the others, so each replacement is seen to keep its place.
  std::vector<float> block = {NAN, 0.5f, INFINITY, -INFINITY, -0.25f};
  push_and_wait(*s, block);
  ASSERT_TRUE(stop("c1").has_value());
  auto m = channel()->messages().at(0);
  // The samples become 0 for the page, but the level is taken before that: a NaN in the sum makes
  // the RMS NaN, which is written as null.
  EXPECT_EQ(m.dump(), R"({"type":"pcm","samples":[0.0,0.5,0.0,0.0,-0.25],"sampleRate":48000,"level":null})");
}

TEST_F(Dictation, AbnormalThreadEndIsReportedByStop) {
  // The test owns the slot here so that it can look into it and, at the end, destroy it.
  auto slot = std::make_shared<DictationSlot>();
  ASSERT_TRUE(dictation_start_blocking(*slot, "c1", std::nullopt, std::make_shared<ThrowingChannel>()));
  auto s = stream();
  float one[] = {0.1f};
  ASSERT_TRUE(s->push_f32(one));
  // The stream and the flag are released even though the thread ended by an exception.
  ASSERT_TRUE(s->wait_released(2000ms));
  EXPECT_TRUE(busy_clears());
  auto stopped = dictation_stop_blocking(*slot, "c1");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "capture_worker_failed");
  // The stop reports the failure but empties the slot all the same, so a new capture can start.
  EXPECT_FALSE((**slot->lock()).has_value());

  // A session discarded without a stop reports its failure in the log.
  ASSERT_TRUE(dictation_start_blocking(*slot, "c2", std::nullopt, std::make_shared<ThrowingChannel>()));
  s = stream();
  ASSERT_TRUE(s->push_f32(one));
  ASSERT_TRUE(s->wait_released(2000ms));
  // Destroying the slot ends the session still in it. No caller is left to take the error, so the
  // log is where it must appear.
  slot.reset();
  EXPECT_EQ(logs.count("dictation native teardown: capture_worker_failed"), 1u);
}

// With the slot's lock poisoned both commands answer with an error of their own. The failed start
// must not keep the busy flag, which would shut out recordings too.
TEST_F(Dictation, PoisonedSlotFailsBothCommands) {
  auto* manager = fx.app.state<DictationCaptureManager>();
  manager->active->poison();
  EXPECT_EQ(error_code(start("c1")), "capture_lock_failed");
  EXPECT_EQ(error_code(stop("c1")), "capture_lock_failed");
  EXPECT_FALSE(capture_busy_held());
}

// ---- messages ----

TEST(DictationMessages, SerialisedCompactInOrder) {
  // No capture runs here: the message functions write straight to a fake channel, so the exact
  // text can be compared.
  platform::shell::FakeChannel channel(1);
  std::vector<float> samples_of_a_chunk = {0.5f, -0.5f};
  ASSERT_TRUE(dictation_send_pcm(channel, samples_of_a_chunk, 48000));
  EXPECT_EQ(channel.messages().at(0).dump(),
            R"({"type":"pcm","samples":[0.5,-0.5],"sampleRate":48000,"level":0.5})");
  // The serialised forms are compared as text, which also fixes the order of the keys.
  EXPECT_EQ(serialize_dictation_event(ErrorEvent{"capture_lost"})->dump(),
            R"({"type":"error","code":"capture_lost"})");
  EXPECT_EQ(serialize_dictation_event(StoppedEvent{})->dump(), R"({"type":"stopped"})");
  // Shortest texts that read back to the same float; non-finite values as null.
  EXPECT_EQ(float_json(0.1f).dump(), "0.1");
  EXPECT_EQ(float_json(1e-8f).dump(), "1e-08");
  EXPECT_EQ(float_json(NAN).dump(), "null");
  EXPECT_EQ(float_json(INFINITY).dump(), "null");
  // A page that has gone: the message cannot go out.
  channel.close();
  EXPECT_EQ(dictation_send_pcm(channel, samples_of_a_chunk, 48000), std::unexpected(Code(code::capture_recipient_closed)));
  float samples[] = {3.0f, 4.0f};
  // The squares 9 and 16 average to 12.5. The level is not held to 1, as samples beyond full scale
  // count as they are.
  EXPECT_FLOAT_EQ(chunk_level(samples), std::sqrt(12.5f));
  // An empty chunk has level 0 by rule, as a mean over no samples would divide zero by zero.
  EXPECT_EQ(chunk_level({}), 0.0f);
}

}  // namespace
}  // namespace sarvo::audio_v3::dictation
