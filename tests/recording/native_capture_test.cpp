// Native capture sessions on the in-process fake audio host.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_table.h"
#include "platform/audio_input/fake_audio.h"
#include "recording/capture/native_capture.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"
#include "support/app_fixture.h"

namespace sarvo::recording::capture {
namespace {

namespace ai = platform::audio_input;
namespace fsys = std::filesystem;
using ai::fake::FakeHost;
using namespace std::chrono_literals;

// Runs whole capture sessions against a fake audio host: a test starts a capture, pushes frames
// into the fake stream, stops it, then compares the counters and the stored files. The manager
// holds one session at a time, and start, status and stop all go through it. The host is declared
// before the manager, so it is still there when the manager is destroyed. Segments hold 160000
// frames, 10 s at 16 kHz, and stopping emits the shorter rest; the expected counts and sizes
// follow from that.
struct NativeCapture : ::testing::Test {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  ai::ScopedHost installed{host};
  sarvo::testing::AppFixture fx;
  NativeCaptureManager manager;
  storage::NativeCaptureStorageOptions opts{"5e55-1", "abc-1", "owner-1"};

  // The default microphone already delivers 16 kHz mono, so its frame counts carry over unchanged
  // into the segments. The other one needs both its rate and its channels converted.
  void SetUp() override {
    host->add_device({.endpoint = "mic-16k", .name = "Desk mic", .default_config = {1, 16000, ai::SampleFormat::F32}});
    host->add_device({.endpoint = "mic-48k", .default_config = {2, 48000, ai::SampleFormat::I16}});
    host->set_default("mic-16k");
  }
  storage::Path root() { return *storage::native_storage_root(fx.app); }
  // Without a device the default one is used; the storage options are what make the session write
  // a record and segments.
  NativeCaptureStartOptions with_storage(std::optional<std::string> device = std::nullopt) {
    return {std::move(device), opts};
  }
  std::shared_ptr<ai::fake::FakeStream> stream(const std::string& endpoint) {
    return host->wait_for_stream(endpoint, 2000ms);
  }
  // Counts frames, not samples, so a block holds frames times channels values. The last block is
  // cut to fit: 170000 frames go out as 106 blocks of 1600 and one of 400.
  void push_frames(const std::string& endpoint, std::size_t frames, float value = 0.25f) {
    auto s = stream(endpoint);
    ASSERT_TRUE(s);
    std::vector<float> block(1600 * s->config().channels, value);
    for (std::size_t done = 0; done < frames; done += 1600) {
      std::size_t n = std::min<std::size_t>(1600, frames - done);
      block.resize(n * s->config().channels);
      ASSERT_TRUE(s->push(block));
      // Let the worker keep up, so that the pool never runs dry in these tests.
      for (int i = 0; i < 5000; ++i) {
        auto st = native_capture_status(manager);
        if (!st || !st->stats) break;
        if (st->stats->get(kQueuedFrames) - st->stats->get(kProcessedFrames) < 8 * 1600) break;
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  storage::StoredRecording record() { return **storage::read_recording_under_root(root(), "abc-1"); }
};

TEST_F(NativeCapture, IdleStatusAndDefaultDeviceWithoutStorage) {
  EXPECT_EQ(serialize_native_capture_status(*native_capture_status(manager)).dump(),
            R"({"supported":true,"platform":"linux","active":false,"stream":null,"stats":null})");
  // Empty options mean the default device and no storage, so the segments are counted but not
  // written.
  auto started = native_capture_start(fx.app, manager, {});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->active);
  EXPECT_EQ(started->stream->device_id, "pulse:mic-16k");
  EXPECT_EQ(started->stream->device_name, "Desk mic");
  EXPECT_TRUE(started->stream->is_default_device);
  EXPECT_EQ(started->stats->get(kSourceSampleRate), 16000u);
  EXPECT_FALSE(started->stats->last_error);
  // The refusal must leave the running session as it was: the frames pushed next still go to it.
  EXPECT_EQ(native_capture_start(fx.app, manager, {}).error(), "Native recording capture is already active.");

  push_frames("mic-16k", 170000);
  auto stopped = native_capture_stop(fx.app, manager);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->active);
  // 170000 frames make one full segment of 160000 and a rest of 10000, which is emitted on stop.
  EXPECT_EQ(stopped->stats->get(kEmittedSegments), 2u);
  EXPECT_EQ(stopped->stats->get(kStoredSegments), 0u);
  EXPECT_EQ(stopped->stats->get(kWorkerExitCount), 1u);
  // Stopping works off what is still queued before it returns, so no accepted frame is lost at the
  // end.
  EXPECT_EQ(stopped->stats->get(kProcessedFrames), stopped->stats->get(kQueuedFrames));
  // Without storage options not even the root folder is created.
  EXPECT_FALSE(fsys::exists(root()));
  EXPECT_FALSE(native_capture_status(manager)->stream);
  EXPECT_TRUE(host->stream("mic-16k")->released());
  // A second stop succeeds but has nothing to report: the final statistics go to the call that
  // ended the session.
  auto twice = native_capture_stop(fx.app, manager);
  EXPECT_FALSE(twice->stream || twice->stats);
}

TEST_F(NativeCapture, StoresSegmentsAndLeavesThePendingStopRecord) {
  auto started = native_capture_start(fx.app, manager, with_storage());
  ASSERT_TRUE(started) << started.error();
  // The record exists before any audio arrives, so a capture that dies early still leaves a trace.
  EXPECT_EQ(record().status, "active");
  push_frames("mic-16k", 170000);
  auto stopped = native_capture_stop(fx.app, manager);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->stats->last_error) << *stopped->stats->last_error;
  EXPECT_EQ(stopped->stats->get(kStoredSegments), 2u);
  auto r = record();
  EXPECT_EQ(r.status, "pending_stop");
  EXPECT_EQ(r.expected_segment_count, 2u);
  EXPECT_TRUE(r.capture_closed_at && r.stop_requested_at);
  auto segs = *storage::read_segments_with_bytes(root() / "recordings" / "abc-1" / "segments");
  ASSERT_EQ(segs.size(), 2u);
  // The rest of 10000 frames at 2 bytes each is 20000 bytes, and 10000 / 16000 s is 625 ms.
  EXPECT_EQ(segs[1].byte_size, 20000u);
  EXPECT_EQ(segs[1].duration_ms, 625u);
  EXPECT_EQ(segs[0].checksum_sha256, storage::sha256_hex(segs[0].bytes.data(), segs[0].bytes.size()));
  // The low byte comes first. 0.25 times 32767 is 8191.75, and the fraction is dropped.
  EXPECT_EQ(segs[0].bytes[0] | (segs[0].bytes[1] << 8), 8191);  // 0.25 of full scale
}

TEST_F(NativeCapture, ResamplesAStereoDeviceAndRecordsNoAudioAsZeroSegments) {
  // A device id is the host's name, a colon and the endpoint.
  auto started = native_capture_start(fx.app, manager, {std::string("pulse:mic-48k"), opts});
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->stream->is_default_device);
  EXPECT_EQ(started->stream->sample_format, "i16");
  EXPECT_EQ(started->stream->channels, 2);
  push_frames("mic-48k", 48000 * 4);
  auto stopped = *native_capture_stop(fx.app, manager);
  // 192000 frames at 48 kHz last 4 s, which is 64000 frames at 16 kHz. The margin of 30 leaves
  // room for what the resampler holds back at the edges.
  EXPECT_NEAR(static_cast<double>(stopped.stats->get(kCanonicalFrames)), 64000.0, 30.0);
  // Source frames are counted once for both channels: 192000, not 384000.
  EXPECT_EQ(stopped.stats->get(kSourceFramesProcessed), 48000u * 4);

  // A stored session that received nothing declares 0 segments.
  fsys::remove_all(root());
  // With no frames pushed, stopping emits no empty segment. The count is still written as 0, which
  // differs from a count that was never set.
  ASSERT_TRUE(native_capture_start(fx.app, manager, with_storage()));
  ASSERT_TRUE(native_capture_stop(fx.app, manager));
  EXPECT_EQ(record().expected_segment_count, 0u);
}

// A capture started again under a UUID whose earlier segments still wait numbers its own after
// them: nothing undelivered is overwritten.
TEST_F(NativeCapture, RestartUnderTheSameUuidKeepsUndeliveredSegments) {
  ASSERT_TRUE(native_capture_start(fx.app, manager, with_storage()));
  // Exactly two full segments, so there is no rest and stopping must not add a third. The level is
  // 0.5 here and -0.5 in the second run, so an overwritten segment would differ in its audio.
  push_frames("mic-16k", 320000, 0.5f);
  ASSERT_TRUE(native_capture_stop(fx.app, manager));
  auto before = *storage::read_segments_with_bytes(root() / "recordings" / "abc-1" / "segments");
  ASSERT_EQ(before.size(), 2u);

  ASSERT_TRUE(native_capture_start(fx.app, manager, with_storage()));
  push_frames("mic-16k", 200000, -0.5f);
  ASSERT_TRUE(native_capture_stop(fx.app, manager));
  auto after = *storage::read_segments_with_bytes(root() / "recordings" / "abc-1" / "segments");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2].segment_index, 2u);
  // The second run's 200000 frames leave 40000 after one full segment, at 2 bytes each.
  EXPECT_EQ(after[3].byte_size, 80000u);
  // The count covers both runs, 2 + 2, because the new segments carry on at index 2. Counting the
  // second run alone would declare fewer segments than are waiting.
  EXPECT_EQ(record().expected_segment_count, 4u);
}

TEST_F(NativeCapture, StartRefusalsLeaveNothingBehind) {
  // Each case pairs options with the exact error expected. The cases share one manager, so a
  // refusal that left a session behind would make the next start fail as already active.
  struct Case {
    NativeCaptureStartOptions options;
    std::string error;
  } cases[] = {
      {{std::nullopt, storage::NativeCaptureStorageOptions{"", "", ""}}, "Native capture storage requires a session UUID."},
      {{std::nullopt, storage::NativeCaptureStorageOptions{"a", "", "o"}}, "Native capture storage requires a recording UUID."},
      {{std::nullopt, storage::NativeCaptureStorageOptions{"a", "b", ""}}, "Native capture storage requires an owner client id."},
      {{std::nullopt, storage::NativeCaptureStorageOptions{"a", "   ", "o"}}, "Recording UUID is invalid."},
      {{std::string(""), std::nullopt},
       "Invalid native input device id: failed to parse device ID \"\": expected \"host:device_id\" format"},
      {{std::string("wasapi:mic-16k"), std::nullopt},
       "Invalid native input device id: host \"wasapi\" is not supported on this platform"},
      {{std::string("pulse:gone"), std::nullopt}, "Requested native input device is not available."},
      {{std::nullopt, storage::NativeCaptureStorageOptions{"not a uuid", "abc-1", "o"}},
       "Failed to persist native capture local state: Recording UUID is invalid."},
  };
  for (const auto& c : cases) {
    auto r = native_capture_start(fx.app, manager, c.options);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(native_capture_status(manager)->active);
  }
  // The last case has its stream built before the record is refused for its session id. That
  // stream must be released again, not left running without a session.
  EXPECT_EQ(host->live_streams(), 0u);
  EXPECT_EQ(host->streams_built(), 1u);  // only the last case got as far as a stream

  // These devices are found but cannot be used: one for its sample format, one for having no
  // channels, and one because building its stream fails.
  host->add_device({.endpoint = "mic-i32", .default_config = {1, 48000, ai::SampleFormat::I32}});
  host->add_device({.endpoint = "mic-0ch", .default_config = {0, 48000, ai::SampleFormat::F32}});
  host->add_device({.endpoint = "mic-bad", .build_error = std::string("no such rate")});
  EXPECT_EQ(native_capture_start(fx.app, manager, {std::string("pulse:mic-i32"), {}}).error(),
            "Unsupported native input sample format for recording capture: i32");
  EXPECT_EQ(native_capture_start(fx.app, manager, {std::string("pulse:mic-0ch"), {}}).error(),
            "Native input device default config has zero channels.");
  EXPECT_EQ(native_capture_start(fx.app, manager, {std::string("pulse:mic-bad"), {}}).error(),
            "Failed to build native input stream: no such rate");
  // Losing the default matters just to a start that names no device. The same microphone still
  // opens by its id, but is no longer reported as the default.
  host->set_default(std::nullopt);
  EXPECT_EQ(native_capture_start(fx.app, manager, {}).error(), "No default native input device is available.");
  auto explicit_device = native_capture_start(fx.app, manager, {std::string("pulse:mic-16k"), {}});
  ASSERT_TRUE(explicit_device);
  EXPECT_FALSE(explicit_device->stream->is_default_device);
  ASSERT_TRUE(native_capture_stop(fx.app, manager));
}

TEST_F(NativeCapture, LostSegmentsMarkTheRecordFailedAndStreamErrorsAreReported) {
  ASSERT_TRUE(native_capture_start(fx.app, manager, with_storage()));
  // The segments folder cannot be made: a plain file stands in its way.
  std::ofstream(root() / "recordings" / "abc-1" / "segments") << "x";
  // 330000 frames make two full segments and a rest of 10000, so three are emitted. The worker
  // carries on after a failed write, and each of the three counts as a storage error.
  push_frames("mic-16k", 330000);
  // A stream error is counted but does not end the session; it still has to be stopped.
  stream("mic-16k")->fail("device unplugged");
  auto status = *native_capture_status(manager);
  EXPECT_EQ(status.stats->get(kStreamErrorCount), 1u);
  auto stopped = *native_capture_stop(fx.app, manager);
  EXPECT_EQ(stopped.stats->get(kSegmentStorageErrors), 3u);
  // The comparison of emitted with stored segments supplies the final error, so the reported text
  // is this one and not the stream's "device unplugged".
  EXPECT_EQ(*stopped.stats->last_error, "Native capture emitted 3 segment(s) but stored 0 segment(s).");
  auto r = record();
  // Lost audio ends in "failed" instead of the usual "pending_stop", and the record carries the
  // same error text as the statistics.
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_error, "Native capture emitted 3 segment(s) but stored 0 segment(s).");
}

TEST_F(NativeCapture, CommandsBindOptionsAndPoisonIsReported) {
  auto table = app::build_app_command_table();
  // Runs commands through the table and the app's runtime; the fixture's own manager is not passed
  // to them.
  auto call = [&](const char* name, Json payload = Json::object()) {
    return sarvo::testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  };
  // Leaving out the key is an error, while an explicit null further down is accepted and starts
  // with default options.
  auto missing = call("recording_native_capture_start");
  EXPECT_EQ(missing.error(), "invalid args `options` for command `recording_native_capture_start`: command "
                             "recording_native_capture_start missing required key options");
  // Storage may be absent, but once given it must be complete: the session id alone is refused.
  auto bad = call("recording_native_capture_start", {{"options", {{"storage", {{"session_uuid", "a"}}}}}});
  EXPECT_NE(bad.error().get<std::string>().find("missing field `recording_uuid`"), std::string::npos);
  auto started = call("recording_native_capture_start", {{"options", nullptr}});
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ(std::get<Json>(*started)["active"], true);
  // Pins the size of the statistics object, so adding or removing an entry means changing this
  // number.
  EXPECT_EQ(std::get<Json>(*started)["stats"].size(), 21u);
  EXPECT_EQ(std::get<Json>(*call("recording_native_capture_status"))["active"], true);
  EXPECT_EQ(std::get<Json>(*call("recording_native_capture_stop"))["active"], false);

  // A poisoned lock must come back as an error from status, stop and start alike. The braced list
  // makes all three calls before the first check runs.
  manager.session.poison();
  for (auto r : {native_capture_status(manager), native_capture_stop(fx.app, manager),
                 native_capture_start(fx.app, manager, {})})
    EXPECT_EQ(r.error(), "Native recording capture state lock is poisoned.");
}

}  // namespace
}  // namespace sarvo::recording::capture
