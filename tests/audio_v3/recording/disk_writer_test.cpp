/*
 * Runs the disk writer's thread against a temporary folder and checks what it leaves there: 16 kHz
 * mono WAV segments of at most 160,000 samples, plus a manifest that counts them and their losses.
 * Most tests start a writer through WriterRun, push samples into its pipe with feed, call finish
 * to close the pipe and join the thread, and then read the folder back. Write faults come from a
 * hook set for the whole process, so a test that sets it clears it again. The last test runs the
 * writer in a forked child and kills it, to show which states a sudden end can leave on disk.
 */
#include "audio_v3/recording/disk_writer/disk_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "audio_v3/recording/storage/test_hooks.h"
#include "support/log_capture.h"
#include "support/tone_analysis.h"
#include "support/temp_dir.h"
#include "support/thread.h"
#include "writer_support.h"

namespace sarvo::audio_v3::recording::disk_writer {
namespace {

namespace st = storage;
namespace fs = std::filesystem;
using recording::testing::decimating_factory;
using recording::testing::expect_canonical_header;
using recording::testing::feed;
using recording::testing::parse_wav;
using recording::testing::refusing_factory;
using sarvo::testing::LogCapture;
using sarvo::testing::TempDir;

// One writer thread on a fresh recording, fed by the test.
struct WriterRun {
  // Declared first and so destroyed last: the folder outlives the handle, the pipe and the thread
  // that writes into it.
  TempDir dir;
  st::V3RecordingHandle handle;
  // Has to stand before callback, whose initializer uses it; members are initialised in the order
  // of their declaration.
  std::shared_ptr<SamplePipe> pipe = std::make_shared<SamplePipe>();
  CallbackEnds callback{pipe};
  std::shared_ptr<WriterShared> shared = std::make_shared<WriterShared>();
  Thread thread;

  // The thread gets its own copy of the handle, while pipe and shared are reached through this.
  // The object must therefore stay where it is until the thread has been joined, which the
  // destructor sees to.
  explicit WriterRun(uint32_t rate, ConverterFactory factory = decimating_factory()) {
    auto h = st::v3_create_recording_in(dir.path(), "rec");
    EXPECT_TRUE(h) << h.error();
    handle = *h;
    auto t = Thread::spawn(writer_thread_name, [this, rate, factory, h = *h]() mutable {
      v3_session_writer_run(std::move(h), rate, WriterEnds(pipe), shared, factory);
    });
    EXPECT_TRUE(t);
    thread = std::move(*t);
  }
  ~WriterRun() { finish(); }
  // Releasing the callback end tells the writer that no more work will come, so it must happen
  // before the join, which would otherwise wait without end. The joinable check lets a test call
  // this itself and the destructor call it again.
  void finish() {
    callback.release();
    if (thread.joinable()) {
      EXPECT_EQ(thread.join(), ThreadEnd::Normal);
    }
  }
  fs::path folder() const { return handle.directory; }
  // The inner star unwraps the read result, the outer one the manifest that may be absent, so a
  // manifest must exist when this is called.
  st::RecordingManifest manifest() const { return **st::v3_read_manifest(folder()); }
  std::vector<st::SegmentFile> files() const { return *st::v3_list_segment_files(folder()); }
};

// A sawtooth with a period of 2,000 samples: index 0 gives -0.5, index 1,000 gives 0 and index
// 1,999 gives 0.4995. Neighbours differ by about 16 steps of a 16-bit sample, so a shift by one
// sample shows.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 2000) / 2000.0f - 0.5f;
  return v;
}

TEST(Quantize, SamplesToInt16) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32768}, {0.5f, 16383}, {-0.5f, -16384}, {1.7f, 32767},
               {-3.0f, -32768}, {NAN, 0},       {0.0f, 0},     {-0.0f, 0},      {INFINITY, 32767},
               {-INFINITY, -32768}, {0.99999f, 32766}};
  for (auto c : cases) EXPECT_EQ(v3_quantize_sample(c.in), c.out) << c.in;
}

TEST(WavHeader, ExactBytes) {
  auto h = v3_wav_header(320'000);
  // Numbers are little-endian. The data size 320,000 is 0x0004E200, and the RIFF size is 36 more,
  // 0x0004E224. The rate 16,000 is 0x3E80 and the byte rate 32,000 is 0x7D00.
  const uint8_t expected[44] = {'R', 'I', 'F', 'F', 0x24, 0xE2, 0x04, 0x00, 'W', 'A', 'V', 'E',
                                'f', 'm', 't', ' ', 16,   0,    0,    0,    1,   0,   1,   0,
                                0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,    0,    2,   0,   16,  0,
                                'd', 'a', 't', 'a', 0x00, 0xE2, 0x04, 0x00};
  EXPECT_EQ(0, std::memcmp(h.data(), expected, 44));
  // With a length beyond 32 bits the two size fields part ways: the RIFF size stays at its
  // maximum, while the data size keeps the low 32 bits, here 0x10.
  auto huge = v3_wav_header(0x1'0000'0010ull);
  EXPECT_EQ(0, std::memcmp(&huge[4], "\xff\xff\xff\xff", 4));
  EXPECT_EQ(0, std::memcmp(&huge[40], "\x10\x00\x00\x00", 4));
}

TEST(Writer, SegmentsAtSixteenKilohertz) {
  // A full segment is 160,000 samples of two bytes and a 44-byte header, 320,044 bytes. One sample
  // more opens a second file of 46 bytes, no input gives no file at all, and 400,000 samples leave
  // 80,000 for the third file.
  struct Case {
    std::size_t samples;
    std::vector<uint64_t> sizes;  // file sizes
  } cases[] = {{160'000, {320'044}}, {160'001, {320'044, 46}}, {0, {}}, {400'000, {320'044, 320'044, 160'044}}};
  for (const auto& c : cases) {
    LogCapture logs;
    WriterRun run(16'000);
    auto samples = ramp(c.samples);
    feed(*run.pipe, samples);
    run.finish();
    auto files = run.files();
    ASSERT_EQ(files.size(), c.sizes.size()) << c.samples;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].index, i);
      EXPECT_EQ(files[i].size, c.sizes[i]);
      auto wav = parse_wav(*st::v3_read_segment(run.folder(), i));
      expect_canonical_header(wav, static_cast<uint32_t>(c.sizes[i] - 44));
      // The PCM is the input, quantised, in order.
      for (std::size_t k = 0; k < wav.samples.size(); k += 997)
        ASSERT_EQ(wav.samples[k], v3_quantize_sample(samples[i * 160'000 + k]));
    }
    auto m = run.manifest();
    EXPECT_EQ(m.status, "stopped");
    EXPECT_EQ(m.segment_count, c.sizes.size());
    EXPECT_EQ(m.lost_segment_count, 0u);
    EXPECT_EQ(m.lost_buffer_count, 0u);
    EXPECT_EQ(logs.count("lost to write/resample errors"), 0u);
    EXPECT_FALSE(fs::exists(run.folder() / "finished.marker"));
    // Buffers all came back, emptied.
    int back = 0;
    // Taking until the pool is empty counts the buffers that came back; one that the writer kept
    // would make the count fall short of eight.
    while (auto i = run.pipe->take_from_pool()) {
      back++;
      EXPECT_EQ(run.pipe->buffer(*i).length, 0u);
    }
    EXPECT_EQ(back, 8);
  }
}

// The product's converter at the usual device rates: the length comes out as the ratio says and
// a tone keeps its frequency and level.
TEST(Writer, RealConverterKeepsToneAndLength) {
  for (uint32_t rate : {44'100u, 48'000u, 96'000u}) {
    WriterRun run(rate, default_converter_factory());
    std::size_t frames = rate * 12 + 1'000;  // 12 s and a partial last chunk
    auto tone = sarvo::testing::make_sine(997.0, 0.5, rate, frames);
    // Blocks of 10 ms, as a device might deliver them, so the 4,096-sample chunks do not line up
    // with the blocks.
    feed(*run.pipe, tone, rate / 100);
    run.finish();
    auto files = run.files();
    ASSERT_EQ(files.size(), 2u) << rate;
    EXPECT_EQ(files[0].size, 320'044u);
    double ratio = 16'000.0 / rate;
    // Full chunks and the flushed rest are rounded up separately. At 48 kHz, 577,000 frames hold
    // 140 full chunks, or 573,440 frames, giving 191,147 samples; the other 3,560 frames give
    // 1,187, so 192,334 are expected.
    std::size_t full = frames / 4'096 * 4'096;
    auto expected = static_cast<uint64_t>(std::ceil(full * ratio) + std::ceil((frames - full) * ratio));
    uint64_t got = (files[0].size - 44 + files[1].size - 44) / 2;
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 1.0) << rate;
    std::vector<float> pcm;
    for (const auto& f : files) {
      auto bytes = *st::v3_read_segment(run.folder(), f.index);
      auto part = sarvo::testing::pcm16_to_float(std::span<const uint8_t>(bytes).subspan(44));
      pcm.insert(pcm.end(), part.begin(), part.end());
    }
    // Across the joint of the two segments, after the converter's delay.
    std::span<const float> window(pcm.data() + 150'000, 16'000);
    // The window runs from sample 150,000 to 166,000 and the joint lies at 160,000. A sample lost
    // or doubled there would break the phase of the sine and raise the residual.
    auto t = sarvo::testing::estimate_tone(window, 16'000.0);
    EXPECT_NEAR(t.frequency_hz, 997.0, 0.05) << rate;
    EXPECT_NEAR(t.amplitude, 0.5, 0.002) << rate;
    EXPECT_LT(t.residual_db, -70.0) << rate;
    EXPECT_EQ(run.manifest().lost_buffer_count, 0u);
  }
}

TEST(Writer, EmptyBufferChangesNothing) {
  WriterRun run(16'000);
  auto i = run.pipe->take_from_pool();
  ASSERT_TRUE(i);
  // A buffer sent by hand with no samples in it must not open a segment, or the recording would
  // end with a file that is only a header.
  run.pipe->buffer(*i).length = 0;
  ASSERT_TRUE(run.pipe->send_work(*i));
  run.finish();
  EXPECT_TRUE(run.files().empty());
  EXPECT_EQ(run.manifest().status, "stopped");
  EXPECT_EQ(run.manifest().segment_count, 0u);
}

// A partial chunk counts for its own share: 1,000 pending samples may add 334, not the 1,365 or
// 1,366 of a full chunk, so that the file does not grow by sound that was never captured. The
// expected size is 44 + 2 * 4,430 = 8,904 bytes.
TEST(Writer, FlushKeepsAtMostTheRatioOfPendingInput) {
  WriterRun run(48'000);
  // 3 full chunks (4,096 in -> 1,366/1,365 out) and 1,000 pending samples at the end.
  std::vector<float> samples(3 * 4'096 + 1'000, 0.25f);
  feed(*run.pipe, samples);
  run.finish();
  auto files = run.files();
  ASSERT_EQ(files.size(), 1u);
  // 12,288 / 3 = 4,096 out of the full chunks; the flush gives at most ceil(1000/3) = 334.
  EXPECT_EQ(files[0].size, 44u + 2 * (4'096 + 334));
}

TEST(Writer, FailedSegmentWritesAreCountedAndTheCounterResets) {
  LogCapture logs;
  std::atomic<bool> fail_three{false};
  // The hook sees the path of a write and returns an errno value to refuse it or 0 to let it
  // through. It runs on the writer's thread, hence the atomic flag.
  st::testing_hooks::set_write_fault([&](const fs::path& p) {
    if (p.filename() == "000003.wav") return EIO;
    if (fail_three && (p.filename() == "000005.wav" || p.filename() == "000006.wav" ||
                       p.filename() == "000007.wav"))
      return ENOSPC;
    return 0;
  });
  WriterRun run(16'000);
  fail_three = true;
  std::vector<uint64_t> counter_after;
  for (int seg = 0; seg < 9; ++seg) {
    feed(*run.pipe, std::vector<float>(160'000, 0.1f));
    // The samples make exactly one segment. Without waiting for the writer here, the counter read
    // next could still belong to the segment before.
    recording::testing::wait_drained(*run.pipe, run.shared.get());
    counter_after.push_back(run.shared->consecutive_write_failures.load());
  }
  run.finish();
  st::testing_hooks::set_write_fault(nullptr);
  // Segment 3 fails alone and gives 1, segment 4 succeeds and resets the counter, segments 5 to 7
  // count up to 3, and segment 8 resets it again.
  EXPECT_EQ(counter_after, (std::vector<uint64_t>{0, 0, 0, 1, 0, 1, 2, 3, 0}));
  auto m = run.manifest();
  EXPECT_EQ(m.status, "stopped");
  // Lost segments are part of this count: five files and four losses make nine. A lost segment
  // also keeps its index, so the file names show gaps instead of closing up.
  EXPECT_EQ(m.segment_count, 9u);
  EXPECT_EQ(m.lost_segment_count, 4u);
  EXPECT_EQ(m.lost_buffer_count, 0u);
  std::vector<uint64_t> indexes;
  for (auto& f : run.files()) indexes.push_back(f.index);
  EXPECT_EQ(indexes, (std::vector<uint64_t>{0, 1, 2, 4, 8}));
  EXPECT_EQ(logs.count("audio_v3 session writer: failed to write segment: Failed to write file: "), 4u);
  EXPECT_EQ(logs.count("audio_v3 session writer: 4 segment(s) and 0 buffer(s) lost to write/resample "
                       "errors; finalizing anyway with the segments actually written (server will "
                       "assemble a partial)."),
            1u);
}

TEST(Writer, ConverterThatCannotBeBuiltWritesNothing) {
  LogCapture logs;
  WriterRun run(44'100, refusing_factory());
  // The writer flags the failure, then lets go of the pipe: wait for both.
  for (int i = 0; i < 5'000 && !(run.shared->processor_failed.load() && run.pipe->writer_gone()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(run.shared->processor_failed.load());
  EXPECT_TRUE(run.pipe->writer_gone());
  run.finish();
  EXPECT_TRUE(run.files().empty());
  // The writer left before finalizing, so the manifest still has the status it was created with.
  EXPECT_EQ(run.manifest().status, "recording");
  EXPECT_EQ(logs.count("audio_v3 session writer: failed to build PCM processor: Failed to construct "
                       "native capture resampler: ratio out of range"),
            1u);
  EXPECT_EQ(run.shared->error(), "Failed to construct native capture resampler: ratio out of range");

  // A zero rate is refused with its own message, even with a factory that works for other rates.
  WriterRun zero(0);
  zero.finish();
  EXPECT_EQ(zero.shared->error(), "Native PCM processor requires a non-zero source sample rate.");
}

TEST(Writer, ConverterFaultLosesOneBufferAndGoesOn) {
  LogCapture logs;
  // The call number counts from zero, so 2 means the third call.
  WriterRun run(48'000, decimating_factory(/*fail_on_call=*/2));
  // Each buffer holds exactly one chunk: the third call fails, its chunk stays pending and is
  // converted with the next buffer.
  std::vector<float> samples(8 * 4'096, 0.5f);
  feed(*run.pipe, samples, 4'096);
  run.finish();
  auto m = run.manifest();
  EXPECT_EQ(m.status, "stopped");
  EXPECT_EQ(m.lost_buffer_count, 1u);
  EXPECT_EQ(logs.count("audio_v3 session writer: resample/segment failed: Failed to resample native "
                       "capture frames: injected converter fault"),
            1u);
  EXPECT_EQ(logs.count("0 segment(s) and 1 buffer(s) lost"), 1u);
}

TEST(Writer, FailedFinalManifestLeavesTheRecordingForCompletion) {
  LogCapture logs;
  std::atomic<bool> fail_manifest{false};
  st::testing_hooks::set_write_fault([&](const fs::path& p) {
    return fail_manifest && p.filename() == "manifest.json" ? ENOSPC : 0;
  });
  WriterRun run(16'000);
  feed(*run.pipe, std::vector<float>(200'000, 0.2f));
  // The fault may be armed only after the first segment is in the manifest. What then fails is the
  // manifest rewrite for the remaining 40,000 samples and the final one.
  for (int i = 0; i < 2'000 && run.manifest().segment_count < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fail_manifest = true;
  run.finish();
  st::testing_hooks::set_write_fault(nullptr);
  // The two flags differ on purpose: finished says the writer came to its end, finalized says the
  // manifest was brought to its final status as well.
  EXPECT_TRUE(run.shared->finished.load());
  EXPECT_FALSE(run.shared->finalized.load());
  EXPECT_EQ(logs.count("audio_v3 session writer: failed to finalize manifest: Failed to write file: "), 1u);
  EXPECT_EQ(run.manifest().status, "recording");
  EXPECT_TRUE(fs::exists(run.folder() / "finished.marker"));
  // The last segment's file is on disk although its manifest rewrite failed.
  EXPECT_EQ(run.files().size(), 2u);
  // The next start-up keeps it and completes it.
  run.handle.claim.reset();
  // The test's copy of the claim is given up first, so that the folder counts as left behind. The
  // result is 0 because a recording that is completed is not counted as purged. The hook is
  // already cleared, as the completion has to write the manifest.
  EXPECT_EQ(st::v3_purge_orphan_recordings(run.dir.path()), 0u);
  auto m = run.manifest();
  EXPECT_EQ(m.status, "stopped");
  EXPECT_EQ(m.segment_count, 2u);
}

// A child process writes a recording in a loop and is killed with SIGKILL at a random moment:
// every manifest and every segment file left behind must be whole.
TEST(Writer, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  std::mt19937 rng(12345);
  std::size_t segments_seen = 0;
  for (int round = 0; round < 6; ++round) {
    std::string id = "kill-" + std::to_string(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test framework. It leaves through _exit, which runs no
    // destructors, so its copy of dir does not clean up the folder the parent is still using.
    if (child == 0) {
      auto h = st::v3_create_recording_in(dir.path(), id);
      if (!h) ::_exit(2);
      auto pipe = std::make_shared<SamplePipe>();
      CallbackEnds callback(pipe);
      auto shared = std::make_shared<WriterShared>();
      auto t = Thread::spawn(writer_thread_name, [&, h = *h]() mutable {
        v3_session_writer_run(std::move(h), 16'000, WriterEnds(pipe), shared, decimating_factory());
      });
      std::vector<float> block(4'000, 0.3f);
      for (int i = 0; i < 1'000'000; ++i) {
        // No buffer in the pool means the writer is behind, so the loop waits briefly. Otherwise
        // it feeds without pacing, much faster than real time, to have segment writes going on
        // nearly all the while.
        if (auto index = pipe->take_from_pool()) {
          std::memcpy(pipe->buffer(*index).data.get(), block.data(), block.size() * 4);
          pipe->buffer(*index).length = block.size();
          pipe->send_work(*index);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
      ::_exit(0);
    }
    // Let it get going (a few segments), then kill it at a random moment.
    fs::path watched = dir.path() / id;
    // The manifest may not exist yet in the first polls, so both the result and its content are
    // tested before the count is read.
    for (int i = 0; i < 10'000; ++i) {
      auto m = st::v3_read_manifest(watched);
      if (m && *m && (*m)->segment_count >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Once the child has been reaped, nothing writes to the folder any more and it can be
    // examined. A child that ended by itself, for instance with code 2, fails the WIFSIGNALED
    // check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended before it was killed";

    fs::path folder = dir.path() / id;
    auto m = st::v3_read_manifest(folder);
    ASSERT_TRUE(m && *m) << (m ? "no manifest" : m.error());
    EXPECT_EQ((*m)->status, "recording");
    auto files = *st::v3_list_segment_files(folder);
    segments_seen += files.size();
    // A segment's file is written before the manifest that counts it, so a kill between the two
    // leaves one file more than the manifest knows, never fewer.
    EXPECT_GE(files.size(), (*m)->segment_count > 0 ? (*m)->segment_count : 0);
    for (const auto& f : files) {
      // The child never closes its pipe, so no short last segment is ever flushed: any file found
      // must be a full one.
      EXPECT_EQ(f.size, 320'044u) << f.index;
      auto wav = parse_wav(*st::v3_read_segment(folder, f.index));
      expect_canonical_header(wav, 320'000);
      EXPECT_EQ(wav.samples.front(), v3_quantize_sample(0.3f));
      EXPECT_EQ(wav.samples.back(), v3_quantize_sample(0.3f));
    }
    // The unfinished recording is what the next start-up finishes.
  }
  // Each of the six rounds waits for two segments before the kill, which makes at least twelve.
  EXPECT_GE(segments_seen, 12u);  // the kills did land while segments were being written
  std::map<std::string, std::size_t> whole;
  // File counts are noted before the purge, so the loop below can show that completing a recording
  // neither removes nor adds a segment.
  auto ids = *st::v3_list_recordings(dir.path());
  for (const auto& id : ids)
    whole[id] = st::v3_list_segment_files(dir.path() / id)->size();
  EXPECT_EQ(st::v3_purge_orphan_recordings(dir.path()), 0u);
  for (const auto& [id, count] : whole) {
    auto m = **st::v3_read_manifest(dir.path() / id);
    EXPECT_EQ(m.status, "stopped") << id;
    EXPECT_LE(m.lost_segment_count, 1u) << id;  // at most the segment whose write was cut off
    EXPECT_EQ(st::v3_list_segment_files(dir.path() / id)->size(), count) << id;
    EXPECT_EQ(m.segment_count, count) << id;
    for (const auto& entry : fs::directory_iterator(dir.path() / id))
      EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
}

}  // namespace
}  // namespace sarvo::audio_v3::recording::disk_writer
