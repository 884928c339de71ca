// The session recorder on the in-process audio host: start, level and health flags, stop, cancel,
// discard, and the faults around them.
#include "audio_v3/recording/recorder/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "audio_v3/recording/storage/test_hooks.h"
#include "platform/audio_input/fake_audio.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "writer_support.h"

namespace sarvo::audio_v3::recording::recorder {
namespace {

namespace ai = platform::audio_input;
namespace dw = disk_writer;
namespace st = storage;
namespace fs = std::filesystem;
using ai::fake::FakeHost;
using sarvo::testing::AppFixture;
using sarvo::testing::LogCapture;
using namespace std::chrono_literals;

// A clock the test steps by hand.
std::atomic<int64_t> fake_now_ms{1'000'000};
// Time stands still until the test adds to fake_now_ms, which makes limits testable to the
// millisecond without sleeping.
Clock::time_point fake_clock() { return Clock::time_point(std::chrono::milliseconds(fake_now_ms.load())); }

// Gives each test a fresh application with a fake audio host that has one default microphone.
// Since that device is mono at 16 kHz, the number of samples pushed is the number that ends up on
// disk.
struct RecorderFixture : ::testing::Test {
  AppFixture fx;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  ai::ScopedHost installed{host};
  // Refers to an object owned by fx, which is why fx is declared first and outlives it.
  V3RecorderManager& manager = *fx.states.find<V3RecorderManager>();
  server_disavowal::ServerDisavowal& disavowal = *fx.states.find<server_disavowal::ServerDisavowal>();

  RecorderFixture() {
    host->add_device({.endpoint = "mic", .name = "Mic", .default_config = {1, 16'000, ai::SampleFormat::F32}});
    host->set_default("mic");
    // Must be replaced before a start, because the session's writer gets its converter from this
    // factory.
    manager.converter_factory = recording::testing::decimating_factory();
  }
  // The hook belongs to the process, not to the fixture. Tests that set one and do not clear it
  // rely on this, so that it does not reach the next test.
  ~RecorderFixture() override { st::testing_hooks::set_write_fault(nullptr); }

  // Leaving the device out selects the host's default one.
  std::expected<V3RecorderStatus, std::string> start(std::string id, std::optional<std::string> device = {}) {
    return v3_recorder_start(fx.app, manager, V3RecorderStartOptions{std::move(device), std::move(id)});
  }
  // A failed call is reported here and yields a default status, so a caller can read fields
  // without checking.
  V3RecorderStatus level() {
    auto l = v3_recorder_level(manager, disavowal);
    EXPECT_TRUE(l) << l.error();
    return l ? *l : V3RecorderStatus{};
  }
  std::shared_ptr<ai::fake::FakeStream> stream(const std::string& endpoint = "mic") {
    return host->wait_for_stream(endpoint, 2s);
  }
  fs::path folder(const std::string& id) { return *st::v3_recording_dir(fx.app, id); }
  st::RecordingManifest manifest(const std::string& id) {
    auto m = st::v3_read_manifest(folder(id));
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : st::RecordingManifest{};
  }
  // The lock covers just the lookup; the reference is used after it is gone. A session must be
  // active, and it must stay so for as long as the caller uses the pipe.
  dw::SamplePipe& pipe() {
    auto slot = manager.slot.lock();
    return *(**slot)->pipe;
  }
  // Holds to the same terms as pipe(): an active session, and no use of the pointer after it ends.
  const dw::WriterShared* writer_shared() {
    auto slot = manager.slot.lock();
    return (**slot)->writer_shared.get();
  }
  // Pushes `total` samples of a steady value in blocks of `block`, letting the writer keep up.
  void push_steady(ai::fake::FakeStream& s, std::size_t total, float value = 0.25f, std::size_t block = 1'600) {
    std::vector<float> samples(block, value);
    for (std::size_t done = 0; done < total; done += block) {
      // Waiting before each block keeps buffers in the pool, so no sample is dropped however slow
      // the machine. A total that is no multiple of the block ends with a shorter one: 170,000 is
      // 106 blocks of 1,600 and one of 400.
      recording::testing::wait_drained(pipe(), writer_shared());
      ASSERT_TRUE(s.push(std::span<const float>(samples.data(), std::min(block, total - done))));
    }
    recording::testing::wait_drained(pipe(), writer_shared());
  }
};

TEST_F(RecorderFixture, RecordsStopsAndReportsLevel) {
  LogCapture logs;
  auto started = start("session-1");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->active);
  EXPECT_FALSE(started->capture_lost || started->server_invalidated || started->storage_failing);
  EXPECT_TRUE(capture_busy_held());
  auto s = stream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config().channels, 1);
  EXPECT_EQ(s->config().sample_rate_hz, 16'000u);

  // One full segment of 160,000 samples and 40,000 more, which stay in memory until the stop
  // writes them as 80,000 bytes. The RMS of a steady 0.5 is 0.5 itself.
  push_steady(*s, 200'000, 0.5f);
  auto l = level();
  EXPECT_TRUE(l.active);
  EXPECT_FLOAT_EQ(l.level, 0.5f);
  // Only the full segment has been written so far; the second appears in the manifest with the
  // stop.
  EXPECT_EQ(manifest("session-1").segment_count, 1u);

  auto stopped = v3_recorder_stop(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, folder("session-1").string());
  // By the time stop returns, the stream is gone, the busy flag is free and the manifest is final,
  // so none of these checks has to wait.
  EXPECT_TRUE(s->released());
  EXPECT_FALSE(capture_busy_held());
  auto m = manifest("session-1");
  EXPECT_EQ(m.status, "stopped");
  EXPECT_EQ(m.segment_count, 2u);
  EXPECT_EQ(m.lost_buffer_count, 0u);
  EXPECT_EQ(m.lost_segment_count, 0u);
  auto files = *st::v3_list_segment_files(folder("session-1"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].size, 320'044u);
  EXPECT_EQ(files[1].size, 44u + 80'000u);
  EXPECT_EQ(logs.count("dropped"), 0u);

  auto inactive = level();
  EXPECT_FALSE(inactive.active);
  EXPECT_EQ(inactive.level, 0.0f);
  EXPECT_EQ(v3_recorder_stop(manager).error(), "No session recording is active.");
  EXPECT_EQ(v3_recorder_cancel(manager).error(), "No session recording is active.");
}

TEST_F(RecorderFixture, StartFailures) {
  host->add_device({.endpoint = "mute", .default_config = {0, 48'000, ai::SampleFormat::F32}});
  host->add_device({.endpoint = "slow", .default_config = {1, 0, ai::SampleFormat::F32}});
  host->add_device({.endpoint = "noconf", .default_config_error = "config gone"});
  host->add_device({.endpoint = "int32", .default_config = {1, 48'000, ai::SampleFormat::I32}});
  host->add_device({.endpoint = "nobuild", .build_error = "device busy"});
  host->add_device({.endpoint = "noplay", .play_error = "cannot start"});
  // The table shows the order of the checks. The device and its configuration come before the id,
  // so "a b" with an unknown device reports the device. Failures up to the id check leave no
  // folder; those from the sample format onwards happen when the recording already exists and
  // leave an empty one.
  struct Case {
    std::string id;
    std::optional<std::string> device;
    std::string error;
    const char* left_status;  // manifest left on disk, or nullptr for no folder
  } cases[] = {
      {"a b", "pulse:gone", "Selected input device is unavailable.", nullptr},
      {"r1", "wasapi:mic", "Selected input device id is invalid or stale: host \"wasapi\" is not supported on this platform", nullptr},
      {"r2", "pulse:noconf", "Failed to read input config: config gone", nullptr},
      {"r3", "pulse:mute", "Input device reports zero channels.", nullptr},
      {"r4", "pulse:slow", "Input device reports a zero sample rate.", nullptr},
      {"a b", "pulse:mic", "Invalid recording id: forbidden characters.", nullptr},
      {"r5", "pulse:int32", "Unsupported sample format: i32", "stopped"},
      {"r6", "pulse:nobuild", "Failed to build input stream: device busy", "stopped"},
      {"r7", "pulse:noplay", "Failed to start input stream: cannot start", "stopped"},
  };
  for (const auto& c : cases) {
    auto r = start(c.id, c.device);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
    // A failed start must give the flag back, or the next row would fail with capture_busy instead
    // of its own error.
    EXPECT_FALSE(capture_busy_held()) << c.error;
    EXPECT_FALSE(level().active);
    if (!c.left_status) {
      // The path is put together from the storage root because "a b" is not an id that a recording
      // can have, and folder() needs one that is accepted.
      EXPECT_FALSE(fs::exists(*st::v3_storage_root(fx.app) / c.id)) << c.error;
    } else {
      // The writer finalizes the empty recording on its own.
      for (int i = 0; i < 10'000 && manifest(c.id).status != c.left_status; ++i) std::this_thread::sleep_for(1ms);
      // An empty recording is finalized like any other: its status is stopped and its segment
      // count is 0.
      EXPECT_EQ(manifest(c.id).status, c.left_status) << c.error;
      EXPECT_EQ(manifest(c.id).segment_count, 0u);
      EXPECT_TRUE(st::v3_list_segment_files(folder(c.id))->empty());
    }
  }
  // With no device named and no default set, the search itself fails, before any recording is
  // made.
  host->set_default(std::nullopt);
  EXPECT_EQ(start("r8").error(), "No default input device is available.");

  // An id whose folder already holds a recording is refused; nothing of the old one changes.
  host->set_default("mic");
  ASSERT_TRUE(start("again"));
  ASSERT_TRUE(v3_recorder_stop(manager));
  auto before = manifest("again");
  EXPECT_EQ(start("again").error(), "A recording with id again already exists.");
  // Comparing the whole manifest shows that the refused start neither rewrote nor reset the older
  // recording.
  EXPECT_EQ(manifest("again"), before);
  EXPECT_FALSE(capture_busy_held());
}

TEST_F(RecorderFixture, OneSessionAtATimeAndTheBusyFlag) {
  ASSERT_TRUE(start("first"));
  // The session check comes before the busy flag: the active session holds that flag too, and yet
  // the answer is not capture_busy.
  EXPECT_EQ(start("second").error(), "A session recording is already active.");
  EXPECT_TRUE(level().active);
  ASSERT_TRUE(v3_recorder_stop(manager));

  // A dictation holds the flag: the recorder is refused with the code and leaves the flag alone.
  ASSERT_TRUE(try_take_capture_busy());
  // The refused start did not take the flag, so it must not release it either; doing so would let
  // another capture begin during the dictation.
  EXPECT_EQ(start("third").error(), "capture_busy");
  EXPECT_TRUE(capture_busy_held());
  EXPECT_FALSE(fs::exists(folder("third")));
  release_capture_busy();

  // Done last, with no session running, because from here on the four calls return the lock error
  // and could no longer stop one.
  manager.slot.poison();
  EXPECT_EQ(start("x").error(), "Session recorder lock poisoned.");
  EXPECT_EQ(v3_recorder_level(manager, disavowal).error(), "Session recorder lock poisoned.");
  EXPECT_EQ(v3_recorder_stop(manager).error(), "Session recorder lock poisoned.");
  EXPECT_EQ(v3_recorder_cancel(manager).error(), "Session recorder lock poisoned.");
}

TEST_F(RecorderFixture, CaptureLostAtTheBoundaryAndOnStreamError) {
  // Set before the start, since the start time is read from the same clock that later measures the
  // silence.
  manager.clock = &fake_clock;
  ASSERT_TRUE(start("quiet"));
  auto s = stream();
  // Never delivered: lost once 5,001 ms have passed since the start.
  fake_now_ms += 5'000;
  // The limit itself still counts as alive. With a start at 1,000,000 ms, 1,005,000 is not lost
  // and 1,005,001 is.
  EXPECT_FALSE(level().capture_lost);
  fake_now_ms += 1;
  EXPECT_TRUE(level().capture_lost);
  // A callback brings it back; a stall after it counts from that callback.
  std::vector<float> block(160, 0.1f);
  ASSERT_TRUE(s->push(block));
  EXPECT_FALSE(level().capture_lost);
  s->stall(true);
  // A stalled stream delivers nothing, so the time of the last callback stays at the earlier push.
  // That was at 1,005,001 ms, so 1,010,001 is still within the limit and 1,010,002 is beyond it.
  EXPECT_FALSE(s->push(block));
  fake_now_ms += 5'000;
  EXPECT_FALSE(level().capture_lost);
  fake_now_ms += 1;
  EXPECT_TRUE(level().capture_lost);
  s->stall(false);
  ASSERT_TRUE(s->push(block));
  EXPECT_FALSE(level().capture_lost);
  // A stream error keeps it for the rest of the session.
  LogCapture logs;
  // Unlike a stall, an error sets the flag at once, without the clock moving. The session itself
  // goes on, so what was recorded can still be saved by a normal stop.
  s->fail("device unplugged");
  EXPECT_TRUE(level().capture_lost);
  EXPECT_EQ(logs.count("audio_v3 session stream error: device unplugged"), 1u);
  EXPECT_TRUE(level().active);
  ASSERT_TRUE(v3_recorder_stop(manager));
}

// Calls the callbacks directly, with neither stream nor writer; the test itself plays the writer
// by taking buffers and giving them back.
TEST_F(RecorderFixture, DataCallbackMixesConvertsAndDrops) {
  auto pipe = std::make_shared<dw::SamplePipe>();
  DataCallbackState state{dw::CallbackEnds(pipe), std::make_shared<V3SessionShared>(), 2};
  state.shared->start = Clock::now();
  // Copies the samples before the buffer returns to the pool, from where the callback may fill it
  // again.
  auto take = [&] {
    auto i = pipe->try_receive_work();
    EXPECT_TRUE(i);
    auto& b = pipe->buffer(*i);
    std::vector<float> out(b.data.get(), b.data.get() + b.length);
    pipe->return_to_pool(*i);
    return out;
  };
  // Seven samples on two channels are three frames and a single sample left over. The frames give
  // 0.6, -1.0 and 0.9; the leftover 0.3 is not handed on, but it does count in the level, which is
  // why the sum is divided by 7.
  std::vector<float> stereo{0.4f, 0.8f, -1.0f, -1.0f, 0.9f, 0.9f, 0.3f};
  v3_session_data_callback_f32(state, stereo);
  EXPECT_EQ(take(), (std::vector<float>{0.6f, -1.0f, 0.9f}));
  float expected_level = 0;
  for (float x : stereo) expected_level += x * x;
  EXPECT_FLOAT_EQ(state.shared->level(), std::sqrt(expected_level / 7));

  state.channels = 1;
  // Signed samples are divided by 32,768, so the lowest value gives exactly -1.0 and 16,384 gives
  // 0.5.
  std::vector<int16_t> i16{-32768, 16384};
  v3_session_data_callback_i16(state, i16);
  EXPECT_EQ(take(), (std::vector<float>{-1.0f, 0.5f}));
  // Unsigned samples are centred on 32,768 before the division. Silence is therefore 32,768, and
  // the highest value, 65,535, stays just below 1.0.
  std::vector<uint16_t> u16{0, 32768, 65535};
  v3_session_data_callback_u16(state, u16);
  EXPECT_EQ(take(), (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
  // An empty block sets the level to 0 instead of dividing by a count of zero, and takes no buffer
  // with it.
  v3_session_data_callback_f32(state, std::vector<float>{});
  EXPECT_EQ(state.shared->level(), 0.0f);
  EXPECT_FALSE(pipe->try_receive_work());  // nothing to hand over

  // More than 16,384 frames: dropped whole; exactly 16,384: passed on.
  std::vector<float> big(16'385, 0.1f);
  // A block that does not fit a buffer is not split: one sample above the capacity loses the whole
  // block, counted as one drop.
  v3_session_data_callback_f32(state, big);
  EXPECT_EQ(state.shared->dropped_callbacks.load(), 1u);
  v3_session_data_callback_f32(state, std::span<const float>(big.data(), 16'384));
  EXPECT_EQ(take().size(), 16'384u);

  // The writer keeps every buffer: the last one is filled up to its capacity, then blocks are
  // dropped and counted.
  for (int i = 0; i < 10; ++i) v3_session_data_callback_f32(state, std::span<const float>(big.data(), 16'384));
  // Each of these blocks fills a buffer exactly, so the eight buffers take eight blocks. The other
  // two of the ten are dropped, on top of the one counted before.
  EXPECT_EQ(pipe->pool_available(), 0u);
  EXPECT_EQ(state.shared->dropped_callbacks.load(), 1u + 2u);
}

TEST(DataCallback, GathersSmallBlocksAndSendsWhatItHoldsOnRelease) {
  auto pipe = std::make_shared<dw::SamplePipe>();
  auto shared = std::make_shared<V3SessionShared>();
  shared->start = Clock::now();
  // The last argument is the number of samples to gather before a buffer is sent. Blocks of 4 are
  // held at 4 and 8, and the third brings the buffer to 12, past the 10 asked for.
  auto state = std::make_unique<DataCallbackState>(dw::CallbackEnds(pipe), shared, 1, 10);
  std::vector<float> tiny{0.1f, 0.2f, 0.3f, 0.4f};
  v3_session_data_callback_f32(*state, tiny);
  v3_session_data_callback_f32(*state, tiny);
  EXPECT_FALSE(pipe->try_receive_work());
  v3_session_data_callback_f32(*state, tiny);
  auto first = pipe->try_receive_work();
  ASSERT_TRUE(first);
  // The threshold does not cut a block: the buffer goes out with all 12 samples, not 10.
  EXPECT_EQ(pipe->buffer(*first).length, 12u);
  v3_session_data_callback_f32(*state, tiny);
  EXPECT_FALSE(pipe->try_receive_work());
  state.reset();  // released with the stream: the 4 held samples go, then the channel closes
  auto last = pipe->try_receive_work();
  ASSERT_TRUE(last);
  EXPECT_EQ(pipe->buffer(*last).length, 4u);
  // The channel counts as closed after the held samples have been taken out, so a writer that
  // reads until then misses nothing.
  EXPECT_TRUE(pipe->work_closed());
  EXPECT_EQ(shared->dropped_callbacks.load(), 0u);
}

// A frame's mean is its sum divided by the channel count: with three channels, multiplying by a
// rounded third would be one bit off for this frame.
TEST(DataCallback, ThreeChannelFramesAreTheSumDividedByThree) {
  auto pipe = std::make_shared<dw::SamplePipe>();
  auto shared = std::make_shared<V3SessionShared>();
  shared->start = Clock::now();
  // A threshold of 1 sends the block as soon as it arrives; the reset afterwards has nothing left
  // to send.
  auto state = std::make_unique<DataCallbackState>(dw::CallbackEnds(pipe), shared, 3, 1);
  const std::vector<float> frames{0.3f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f, 3.0f, 3.0f, 3.0f};
  v3_session_data_callback_f32(*state, frames);
  state.reset();
  auto sent = pipe->try_receive_work();
  ASSERT_TRUE(sent);
  const auto& buffer = pipe->buffer(*sent);
  ASSERT_EQ(buffer.length, 3u);
  // Compared for exact equality, not within a tolerance, because the difference at stake is a
  // single bit.
  EXPECT_EQ(buffer.data[0], 0.3f / 3.0f);
  EXPECT_EQ(buffer.data[1], 0.9f / 3.0f);
  EXPECT_EQ(buffer.data[2], 1.0f);  // clamped
}

// A converter that holds the writer thread until the test opens its gate.
struct GatedConverter : recording::testing::DecimatingConverter {
  // Both flags belong to the test and are used on the writer's thread, so they must live until the
  // writer has let go of the converter.
  std::atomic<bool>& entered;
  std::atomic<bool>& open;
  // The factor 3 takes 48 kHz down to 16 kHz, so this converter belongs with a 48 kHz device.
  GatedConverter(std::atomic<bool>& e, std::atomic<bool>& o) : DecimatingConverter(3), entered(e), open(o) {}
  // Reports that the writer has arrived, then holds it. The wait ends after about five seconds
  // even if nobody opens the gate, so a failing test cannot hang for good. Once open, later calls
  // pass straight through.
  std::expected<std::size_t, std::string> process(std::span<const float> in, std::span<float> out) override {
    entered = true;
    for (int i = 0; i < 5'000 && !open; ++i) std::this_thread::sleep_for(1ms);
    return DecimatingConverter::process(in, out);
  }
};

TEST_F(RecorderFixture, FullPoolDropsAreAddedToTheWritersLosses) {
  LogCapture logs;
  std::atomic<bool> entered{false}, open{false};
  manager.converter_factory = [&](double) -> std::expected<std::unique_ptr<dw::ChunkConverter>, std::string> {
    return std::make_unique<GatedConverter>(entered, open);
  };
  host->add_device({.endpoint = "m48", .default_config = {1, 48'000, ai::SampleFormat::F32}});
  ASSERT_TRUE(start("slow-writer", "pulse:m48"));
  auto s = host->wait_for_stream("m48", 2s);
  std::vector<float> block(4'800, 0.3f);
  // The block must hold at least one chunk of 4,096 samples, or the writer would merely store it
  // and never reach the gate.
  ASSERT_TRUE(s->push(block));  // 4,800 >= 4,096: the writer converts and stops at the gate
  for (int i = 0; i < 10'000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  // The writer holds one buffer and one more goes to it at once; from then on it is behind, and
  // the other six are filled to their capacity (three blocks each). Two seconds of audio wait for
  // the writer in all; the blocks after that are dropped.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(s->push(block));
  // Twenty blocks are on their way: one held at the gate, one sent after it, and three in each of
  // the six other buffers. Three blocks are 14,400 samples, and a fourth would exceed the capacity
  // of 16,384. That makes 96,000 samples, two seconds at 48 kHz.
  EXPECT_EQ(pipe().pool_available(), 0u);
  EXPECT_EQ((**manager.slot.lock())->shared->dropped_callbacks.load(), 0u);
  // The pushes still succeed: a full pool costs the block, not the stream.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->push(block));
  // The gate has to open before the stop, which waits for the writer to finish.
  open = true;
  ASSERT_TRUE(v3_recorder_stop(manager));
  // The writer itself lost nothing here; the three are the callback's drops, added to the manifest
  // at the stop.
  EXPECT_EQ(manifest("slow-writer").lost_buffer_count, 3u);
  EXPECT_EQ(logs.count("audio_v3 session recording dropped 3 audio buffer(s) (disk writer fell behind)."), 1u);
}

TEST_F(RecorderFixture, SlowDiskDoesNotCostAudio) {
  // Every segment write takes 300 ms (a slow flush); capture goes on at its pace meanwhile.
  st::testing_hooks::set_write_fault([](const fs::path& p) {
    // Delays segment files only, so that manifest writes do not stretch the time being tested.
    if (p.extension() == ".wav") std::this_thread::sleep_for(300ms);
    return 0;
  });
  ASSERT_TRUE(start("slow-disk"));
  auto s = stream();
  std::vector<float> block(160, 0.3f);  // 10 ms at 16 kHz
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 1'100; ++i) {  // 11 s of audio in 11 s: one segment write falls inside
    if (i >= 1'000) {
      // The next moment is computed from the last one, not from the current time, so a late
      // wake-up does not slow the pace as a whole.
      next += 10ms;
      std::this_thread::sleep_until(next);
    } else {
      // The first 1,000 blocks are exactly one segment and go in as fast as the writer drains
      // them. The last 100 then arrive in real time while the 300 ms write is going on, about 30
      // blocks' worth, which the pool has to absorb.
      recording::testing::wait_drained(pipe());
      next = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(s->push(block));
  }
  ASSERT_TRUE(v3_recorder_stop(manager));
  auto m = manifest("slow-disk");
  // The proof that capture did not wait for the disk: the second segment holds the 100 paced
  // blocks and no buffer was lost.
  EXPECT_EQ(m.lost_buffer_count, 0u);
  EXPECT_EQ(m.segment_count, 2u);
}

TEST_F(RecorderFixture, FailingDiskShowsStorageFailingAndLosesSegments) {
  std::atomic<int> refuse{3};
  st::testing_hooks::set_write_fault([&](const fs::path& p) {
    // Refuses the first three segment files and then lets the rest through; the manifest can be
    // written all along.
    if (p.extension() == ".wav" && refuse > 0) {
      refuse--;
      return ENOSPC;
    }
    return 0;
  });
  ASSERT_TRUE(start("full-disk"));
  auto s = stream();
  std::vector<bool> failing;
  for (int seg = 0; seg < 4; ++seg) {
    push_steady(*s, 160'000);
    failing.push_back(level().storage_failing);
  }
  // The flag needs three failures in a row: the counter reads 1, 2 and 3 after the first three
  // segments, and the success of the fourth takes it back to 0.
  EXPECT_EQ(failing, (std::vector<bool>{false, false, true, false}));
  ASSERT_TRUE(v3_recorder_stop(manager));
  auto m = manifest("full-disk");
  EXPECT_EQ(m.status, "stopped");
  EXPECT_EQ(m.lost_segment_count, 3u);
  // The lost segments are counted here as well, so one file with index 3 stands beside a count of
  // 4.
  EXPECT_EQ(m.segment_count, 4u);
  auto files = *st::v3_list_segment_files(folder("full-disk"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].index, 3u);
}

TEST_F(RecorderFixture, ConverterThatCannotBeBuiltFailsLoudly) {
  host->add_device({.endpoint = "hifi", .default_config = {2, 44'100, ai::SampleFormat::I16}});
  manager.converter_factory = recording::testing::refusing_factory();
  // The start succeeds all the same: the converter is built afterwards on the writer's thread, so
  // its failure can show only in the level or at the stop.
  ASSERT_TRUE(start("broken", "pulse:hifi"));
  for (int i = 0; i < 10'000 && !level().capture_lost; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(level().capture_lost);
  // The stop returns the writer's reason as its error, but still ends the session and frees the
  // busy flag; otherwise no further recording could start.
  auto stopped = v3_recorder_stop(manager);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "Session recording failed: Failed to construct native capture resampler: ratio out of range");
  EXPECT_FALSE(capture_busy_held());
  EXPECT_FALSE(level().active);
  // Nothing was recorded: the unfinished recording is left for the start-up purge.
  EXPECT_EQ(manifest("broken").status, "recording");
  // With no segment to keep, the purge counts this recording, whereas one that has segments is
  // completed.
  EXPECT_EQ(st::v3_startup_purge(fx.app), 1u);
}

TEST_F(RecorderFixture, CancelLeavesNothingAndIsNeverSeenStopped) {
  LogCapture logs;
  ASSERT_TRUE(start("cancel-me"));
  // Puts delivery.json into the folder, the file that has to survive the cancel next to the
  // manifest.
  ASSERT_TRUE(server_disavowal::set_delivery_context(fx.app, "cancel-me", "s", "c"));
  auto s = stream();
  // Two full segments are on disk and 10,000 samples wait in memory. With the 8,000 of the tail
  // they become a third file while the writer shuts down, which is why three files are deleted.
  push_steady(*s, 330'000);
  // Audio still waiting in the writer when the cancel comes.
  std::vector<float> tail(8'000, 0.1f);
  ASSERT_TRUE(s->push(tail));

  std::atomic<bool> done{false};
  std::set<std::string> seen;
  // Reads the manifest over and over while the cancel runs, since a status of stopped that was
  // there for a moment would be missed by a single look afterwards.
  std::thread reader([&] {
    while (!done) {
      auto m = st::v3_read_manifest(folder("cancel-me"));
      if (m && *m) seen.insert((*m)->status);
    }
  });
  auto cancelled = v3_recorder_cancel(manager);
  // The reader must be ended and joined before the first ASSERT, which could leave the test while
  // the thread is still running and so end the program.
  done = true;
  reader.join();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, folder("cancel-me").string());
  EXPECT_EQ(seen.count("stopped"), 0u);
  EXPECT_EQ(manifest("cancel-me").status, "cancelled");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder("cancel-me"))) names.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"delivery.json", "manifest.json"}));
  EXPECT_EQ(logs.count("audio_v3 session recording cancel: 3 segment file(s) deleted."), 1u);
  EXPECT_FALSE(capture_busy_held());

  // With a session that wrote nothing, no Info record.
  ASSERT_TRUE(start("empty-cancel"));
  ASSERT_TRUE(v3_recorder_cancel(manager));
  // The count is still the one from the first cancel: the second deleted no file and so added no
  // record.
  EXPECT_EQ(logs.count("segment file(s) deleted"), 1u);
}

TEST_F(RecorderFixture, CancelWhoseMarkFailsKeepsTheSession) {
  LogCapture logs;
  ASSERT_TRUE(start("keep"));
  std::atomic<bool> fail{true};
  // Set after the start, whose own manifest write has to succeed. The flag lets the same hook
  // refuse the first cancel and allow the second.
  st::testing_hooks::set_write_fault([&](const fs::path& p) {
    return fail && p.filename() == "manifest.json" ? EROFS : 0;
  });
  // The mark is written before anything is taken down, so when it fails the session is still
  // whole: active, holding the busy flag, and open to another cancel or a stop.
  auto r = v3_recorder_cancel(manager);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to cancel recording: Failed to write file: ")) << r.error();
  EXPECT_EQ(logs.count("audio_v3 session recording cancel: failed to mark manifest cancelled: "), 1u);
  EXPECT_TRUE(level().active);
  EXPECT_TRUE(capture_busy_held());
  EXPECT_EQ(manifest("keep").status, "recording");
  fail = false;
  ASSERT_TRUE(v3_recorder_cancel(manager));
  EXPECT_EQ(manifest("keep").status, "cancelled");
}

TEST_F(RecorderFixture, DiscardIsRefusedWhileRecording) {
  auto table = app::build_app_command_table();
  auto discard = [&](const std::string& id) {
    return sarvo::testing::call(table, fx.runtime,
                                fx.request("audio_v3_recorder_discard_recording",
                                           Json{{"options", {{"recording_id", id}}}}));
  };
  ASSERT_TRUE(start("live"));
  // More than one segment, so there is a file on disk that a wrongly allowed discard would delete.
  push_steady(*stream(), 170'000);
  auto refused = discard("live");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Json("Cannot discard the recording that is being recorded; stop or cancel it first."));
  EXPECT_TRUE(fs::exists(folder("live") / "000000.wav"));
  ASSERT_TRUE(v3_recorder_stop(manager));
  // The same request passes once the session has ended, so the refusal depended on the active
  // session and not on the recording.
  ASSERT_TRUE(discard("live"));
  EXPECT_FALSE(fs::exists(folder("live")));
}

TEST_F(RecorderFixture, ServerInvalidatedOnlyForTheActiveRecording) {
  // Set before any session exists. The flag stays down without an active recording and rises as
  // soon as one with this id starts.
  EXPECT_TRUE(server_disavowal::server_disavowal_set(disavowal, "mine"));
  EXPECT_FALSE(level().server_invalidated);
  ASSERT_TRUE(start("mine"));
  EXPECT_TRUE(level().server_invalidated);
  // A new id takes the place of the one before, so the recording still running under the old id no
  // longer shows as invalidated.
  EXPECT_TRUE(server_disavowal::server_disavowal_set(disavowal, "other"));
  EXPECT_FALSE(level().server_invalidated);
  ASSERT_TRUE(v3_recorder_stop(manager));
}

TEST_F(RecorderFixture, ExitStopsAnActiveSessionAndWaitsForAStopUnderWay) {
  // Nothing running: nothing to wait for.
  EXPECT_TRUE(v3_recorder_finish_before_exit(manager, 1s));

  // A session still recording when the window went: stopped, its last segment finished.
  ASSERT_TRUE(start("left-running"));
  auto s = stream();
  ASSERT_TRUE(s);
  // Three seconds, well short of a full segment, so the one segment found below can have come only
  // from the stop that the exit performs.
  push_steady(*s, 48'000);
  EXPECT_TRUE(v3_recorder_finish_before_exit(manager, 10s));
  EXPECT_TRUE(s->released());
  EXPECT_FALSE(capture_busy_held());
  EXPECT_EQ(manifest("left-running").status, "stopped");
  EXPECT_EQ(manifest("left-running").segment_count, 1u);

  // A stop whose teardown is still running (the writer held at the converter): the exit waits
  // for it, and gives up only at its limit.
  std::atomic<bool> entered{false}, open{false};
  // Replacing the factory affects the next start; the session before it has already ended.
  manager.converter_factory = [&](double) -> std::expected<std::unique_ptr<dw::ChunkConverter>, std::string> {
    return std::make_unique<GatedConverter>(entered, open);
  };
  host->add_device({.endpoint = "m48", .default_config = {1, 48'000, ai::SampleFormat::F32}});
  ASSERT_TRUE(start("slow-stop", "pulse:m48"));
  auto slow = host->wait_for_stream("m48", 2s);
  std::vector<float> block(4'800, 0.3f);
  ASSERT_TRUE(slow->push(block));
  for (int i = 0; i < 10'000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  // The stop runs on a thread of its own because it blocks until the gate is opened.
  std::thread stopper([&] { EXPECT_TRUE(v3_recorder_stop(manager)); });
  // Waits until the stop is registered as under way. An exit call made earlier could still find
  // the session active and would then test the other case.
  for (int i = 0; i < 2'000 && manager.endings->running == 0; ++i) std::this_thread::sleep_for(1ms);
  // The gate is closed, so the teardown cannot end within 50 ms and the call has to report that it
  // gave up.
  EXPECT_FALSE(v3_recorder_finish_before_exit(manager, 50ms));
  // Opens the gate while the main thread is already waiting, so the second call has to be woken by
  // the end of the teardown.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    open = true;
  });
  EXPECT_TRUE(v3_recorder_finish_before_exit(manager, 10s));
  // Checked before the stopping thread is joined: the exit's own wait must be enough for the
  // manifest to be final.
  EXPECT_EQ(manifest("slow-stop").status, "stopped");
  opener.join();
  stopper.join();
}

TEST_F(RecorderFixture, SessionDestroyedWithoutStopFinishesOnItsOwn) {
  ASSERT_TRUE(start("dropped"));
  push_steady(*stream(), 20'000);
  {
    // Destroys the session directly in its slot, without a stop. The busy flag is free at once,
    // but no one joins the writer here, so the final manifest has to be polled for.
    auto slot = manager.slot.lock();
    (**slot).reset();
  }
  EXPECT_FALSE(capture_busy_held());
  for (int i = 0; i < 10'000 && manifest("dropped").status != "stopped"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(manifest("dropped").status, "stopped");
  // The 20,000 samples do not fill a segment, so this one was flushed after the session was gone.
  EXPECT_EQ(manifest("dropped").segment_count, 1u);
}

TEST_F(RecorderFixture, CommandsOnTheWire) {
  auto table = app::build_app_command_table();
  auto call = [&](const char* name, Json payload = Json::object()) {
    return sarvo::testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  };
  // The payload is raw bytes instead of JSON: a command without arguments does not look at it.
  auto idle = call("audio_v3_recorder_level", app::Bytes{1, 2});
  ASSERT_TRUE(idle);
  // Compared as text, which also fixes the order of the keys and the level being written as 0.0
  // rather than 0.
  EXPECT_EQ(std::get<Json>(*idle).dump(),
            R"({"active":false,"level":0.0,"capture_lost":false,"server_invalidated":false,"storage_failing":false})");
  auto missing = call("audio_v3_recorder_start");
  EXPECT_EQ(missing.error(), Json("invalid args `options` for command `audio_v3_recorder_start`: command "
                                  "audio_v3_recorder_start missing required key options"));
  // Options may also come as an array, by position, but then both places must be filled.
  auto short_array = call("audio_v3_recorder_start", Json{{"options", Json::array({"r"})}});
  EXPECT_EQ(short_array.error(), Json("invalid args `options` for command `audio_v3_recorder_start`: invalid "
                                      "length 1, expected struct V3RecorderStartOptions with 2 elements"));
  auto number = call("audio_v3_recorder_start", Json{{"options", 5}});
  EXPECT_EQ(number.error(), Json("invalid args `options` for command `audio_v3_recorder_start`: invalid "
                                 "type: integer `5`, expected struct V3RecorderStartOptions"));

  // The positional form puts the device first and the recording id second; null for the device
  // selects the default one.
  auto started = call("audio_v3_recorder_start", Json{{"options", Json::array({nullptr, "wire"})}});
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ(std::get<Json>(*started)["active"], true);
  std::vector<float> block(1'600, 0.5f);
  ASSERT_TRUE(stream()->push(block));
  auto level = call("audio_v3_recorder_level");
  // The level 0.5 has an exact binary form, so its text comes out short and can be compared as it
  // is.
  EXPECT_EQ(std::get<Json>(*level)["level"].dump(), "0.5");
  // The keyed form of the same options. The active session is reported before the empty device id
  // is looked at.
  auto busy = call("audio_v3_recorder_start", Json{{"options", {{"recording_id", "other"}, {"device_id", ""}}}});
  EXPECT_EQ(busy.error(), Json("A session recording is already active."));
  auto stopped = call("audio_v3_recorder_stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<Json>(*stopped), Json(folder("wire").string()));
  auto again = call("audio_v3_recorder_cancel");
  EXPECT_EQ(again.error(), Json("No session recording is active."));
}

TEST(PathText, ReplacesWhatIsNotUtf8) {
  // Valid UTF-8 passes through unchanged, here with a two-byte character.
  EXPECT_EQ(path_text("/data/r\xc3\xa9"), "/data/r\xc3\xa9");
  // A byte that cannot occur in UTF-8 becomes U+FFFD, the bytes EF BF BD, and the text after it is
  // kept.
  EXPECT_EQ(path_text("/data/\xff" "x"), "/data/\xEF\xBF\xBDx");
  // A three-byte character cut off after two bytes gives one replacement, not one for each byte.
  EXPECT_EQ(path_text("/d/\xe2\x82"), "/d/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace sarvo::audio_v3::recording::recorder
