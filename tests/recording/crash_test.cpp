// A writer killed with SIGKILL at any moment leaves every record and every listed segment of the
// v2 store whole: the old or the new content, never a part, never metadata without its audio or
// beside another segment's audio. A kill may cost the one segment being replaced or deleted, and
// nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"
#include "recording/storage/store.h"
#include "support/app_fixture.h"

namespace sarvo::recording::storage {
namespace {

namespace fsys = std::filesystem;

// Two recordings that capture and the sync pass keep, and one that the interface keeps and throws
// away whole, again and again.
constexpr const char* kUuids[] = {"aa01", "bb02"};
constexpr const char* kScratch = "cc03";
// Short segments: the file operations, not the audio, take the writer's time, so that most kills
// land inside them.
constexpr std::size_t kBytes = 6400;

std::vector<uint8_t> pcm_of(uint64_t index, uint64_t generation, std::size_t size) {
  std::vector<uint8_t> pcm(size);
  for (std::size_t i = 0; i < size; ++i) pcm[i] = static_cast<uint8_t>((i * 13) ^ index ^ (generation * 101));
  return pcm;
}

StoredAudioSegment interface_segment(uint64_t index, uint64_t generation, std::size_t size) {
  StoredAudioSegment s;
  s.id = format_segment_id(kScratch, index);
  s.session_uuid = "5e55";
  s.recording_uuid = kScratch;
  s.segment_index = index;
  s.byte_size = size;
  s.duration_ms = size / 32;
  s.bytes = pcm_of(index, generation, size);
  s.checksum_sha256 = sha256_hex(s.bytes.data(), s.bytes.size());
  s.created_at = "c";
  return s;
}

// The child's endless work, as capture, the sync pass and the interface do it: a captured segment
// under a fresh index, the previous index stored again with other audio of another length, the
// one three before deleted as uploaded; heartbeats and whole-record rewrites; and a recording of
// the interface built from puts and re-puts and then deleted segment by segment and whole. After
// its first round the child writes one byte to `ready`.
[[noreturn]] void write_forever(const app::AppHandle& app, const Path& root, uint64_t first_index, int ready) {
  for (const char* uuid : kUuids)
    for (uint64_t i = first_index; i < first_index + 3; ++i)
      (void)store_captured_segment(root / "recordings" / uuid / "segments", "5e55", uuid,
                                   CapturedSegment{pcm_of(i, 0, kBytes), i, kBytes, 10000});
  uint64_t index = first_index + 3;
  for (uint64_t round = 0;; ++round) {
    for (const char* uuid : kUuids) {
      NativeCaptureStorageOptions o{"5e55", uuid, "owner"};
      Path dir = root / "recordings" / uuid;
      (void)store_captured_segment(dir / "segments", "5e55", uuid,
                                   CapturedSegment{pcm_of(index, round, kBytes), index, kBytes, 10000});
      std::size_t size = round % 2 ? kBytes / 2 : kBytes;
      (void)store_captured_segment(dir / "segments", "5e55", uuid,
                                   CapturedSegment{pcm_of(index - 1, round + 7, size), index - 1, size, size / 32});
      (void)write_native_heartbeat(dir, o);
      (void)mark_native_recording_status(root, o, round % 2 ? "active" : "recovering", std::string(round % 997, 'e'));
      (void)delete_uploaded_segment(root, uuid, index - 3);
    }
    for (uint64_t i = 0; i < 3; ++i) (void)native_storage_put_segment(app, interface_segment(i, round, 1600 * (i + 1)));
    (void)native_storage_put_segment(app, interface_segment(1, round + 3, 800));
    (void)native_storage_delete_segment(app, format_segment_id(kScratch, 0));
    (void)native_storage_delete_recording(app, kScratch);
    if (round == 0) (void)!::write(ready, "r", 1);
    ++index;
  }
}

using SegmentKey = std::pair<std::string, uint64_t>;  // recording UUID, index

struct Observed {
  std::map<SegmentKey, std::string> segments;  // checksum of every listed segment
  int stray_audio = 0;  // ".pcm" files without metadata: kills between a segment's two files
};

// Every file that the store reads back is whole, every listed segment is its own audio, and every
// reader agrees on what is listed.
Observed expect_whole(const app::AppHandle& app, const Path& root, std::set<std::string>& records_seen) {
  Observed seen;
  auto listing = list_stored_recordings(root);
  EXPECT_TRUE(listing) << listing.error();
  if (!listing) return seen;
  EXPECT_TRUE(listing->unreadable.empty()) << listing->unreadable[0].error;
  std::set<std::string> now;
  for (const auto& r : listing->records) now.insert(r.recording_uuid);
  for (const auto& uuid : records_seen) EXPECT_TRUE(now.count(uuid)) << "record " << uuid << " vanished";
  records_seen.insert(now.begin(), now.end());
  records_seen.erase(kScratch);

  for (const char* uuid : {kUuids[0], kUuids[1], kScratch}) {
    Path segments_dir = root / "recordings" / uuid / "segments";
    auto segments = read_segments_with_bytes(segments_dir);
    EXPECT_TRUE(segments) << uuid << ": " << segments.error();
    if (!segments) continue;
    std::vector<uint64_t> indexes;
    for (const auto& s : *segments) {
      EXPECT_EQ(s.bytes.size(), s.byte_size) << s.id;
      EXPECT_EQ(s.checksum_sha256, sha256_hex(s.bytes.data(), s.bytes.size())) << s.id << " holds other audio";
      seen.segments[{uuid, s.segment_index}] = s.checksum_sha256;
      indexes.push_back(s.segment_index);
    }
    auto pending = list_pending_segment_indexes(root, uuid);
    EXPECT_TRUE(pending) << pending.error();
    if (pending) {
      EXPECT_EQ(*pending, indexes) << uuid;
    }
    std::error_code ec;
    for (auto& e : fsys::directory_iterator(segments_dir, ec)) {
      auto name = e.path().filename().string();
      if (name.size() == 10 && name.ends_with(".pcm") &&
          !fsys::exists(segments_dir / (name.substr(0, 6) + ".json")))
        ++seen.stray_audio;
    }
  }
  auto outbox = native_outbox_status(app);
  EXPECT_TRUE(outbox) << outbox.error();
  if (outbox) {
    for (const auto& e : outbox->recordings) {
      EXPECT_FALSE(e.needs_manual_attention) << e.recording_uuid << ": " << e.last_error;
    }
  }
  auto reply = native_storage_get_all_segments(app);
  EXPECT_TRUE(reply) << reply.error();
  if (reply) {
    EXPECT_EQ(reply->size(), seen.segments.size());
  }
  return seen;
}

TEST(StoreCrash, KilledWritersLeaveWholeFiles) {
  constexpr int kRounds = 30;
  sarvo::testing::AppFixture fx;
  Path root = fx.dir.path() / "data" / "recording-audio" / "v2";
  fsys::create_directories(root / "recordings");
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> share(0.0, 2.0);
  uint64_t next_index = 0;
  int kills_mid_write = 0, temporaries_before = 0, kills_between_files = 0, strays_before = 0;
  std::set<std::string> records_seen;
  std::map<SegmentKey, std::string> settled;  // segments no later writer touches
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(fx.app, root, next_index, ready[1]);
    ::close(ready[1]);
    // The kill lands anywhere in the next two rounds of the writer, however fast the machine
    // lets it go: the delay is a random share of the time its first round took.
    char byte = 0;
    bool is_ready = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    auto first_round = std::chrono::steady_clock::now() - started;
    if (is_ready) std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(first_round * share(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(is_ready);
    // A new left-over temporary shows that the kill landed inside a replacement.
    int temporaries = 0;
    for (const char* uuid : {kUuids[0], kUuids[1], kScratch}) {
      std::error_code ec;
      for (auto& e : fsys::recursive_directory_iterator(root / "recordings" / uuid, ec))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++temporaries;
    }
    if (temporaries > temporaries_before) ++kills_mid_write;
    temporaries_before = temporaries;

    Observed seen = expect_whole(fx.app, root, records_seen);
    if (seen.stray_audio > strays_before) ++kills_between_files;
    strays_before = seen.stray_audio;
    // What earlier writers left is never touched again, so it must all still be there, unchanged.
    for (const auto& [key, checksum] : settled) {
      auto it = seen.segments.find(key);
      EXPECT_TRUE(it != seen.segments.end() && it->second == checksum)
          << "segment " << key.first << ":" << key.second << " was lost or changed";
    }
    if (HasFailure()) return;
    for (const auto& [key, checksum] : seen.segments)
      if (key.first != kScratch) settled[key] = checksum;
    next_index += 1000;  // fresh indexes for the next writer, as a restarted capture would use
  }
  // The next start finishes what the killed writers left: every audio file that lost its
  // metadata to a kill is a segment again, and every earlier segment is still there.
  // (The writer also moved its records through "recovering"; a capture leaves them "active".)
  for (const char* uuid : kUuids)
    ASSERT_TRUE(mark_native_recording_status(root, NativeCaptureStorageOptions{"5e55", uuid, "owner"}, "active", ""));
  auto finished = recover_abandoned_captures(root, std::nullopt);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, 2u);
  Observed after = expect_whole(fx.app, root, records_seen);
  int capture_strays = 0;
  for (const char* uuid : kUuids) {
    std::error_code ec;
    for (auto& e : fsys::directory_iterator(root / "recordings" / uuid / "segments", ec)) {
      auto name = e.path().filename().string();
      if (name.size() == 10 && name.ends_with(".pcm") && !fsys::exists(e.path().parent_path() / (name.substr(0, 6) + ".json")))
        ++capture_strays;
    }
    auto record = read_recording_under_root(root, uuid);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->status, "pending_stop");
  }
  EXPECT_EQ(capture_strays, 0);
  for (const auto& [key, checksum] : settled) {
    auto it = after.segments.find(key);
    EXPECT_TRUE(it != after.segments.end() && it->second == checksum) << "segment " << key.first << ":" << key.second;
  }
  RecordProperty("temporary_files_left", kills_mid_write);
  std::printf("kills inside a replacement: %d of %d; leaving audio without metadata: %d of %d\n", kills_mid_write,
              kRounds, kills_between_files, kRounds);
}

}  // namespace
}  // namespace sarvo::recording::storage
