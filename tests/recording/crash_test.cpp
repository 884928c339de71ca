// A writer killed with SIGKILL at any moment leaves every record and every listed segment of the
// v2 store whole: the old or the new content, never a part.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "recording/storage/lifecycle.h"
#include "recording/storage/store.h"
#include "support/temp_dir.h"

namespace sarvo::recording::storage {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kUuids[] = {"aa01", "bb02"};

// The child's endless work: captured segments with fresh indexes, record markers and whole-record
// rewrites, as capture, the sync pass and the interface do them.
[[noreturn]] void write_forever(const Path& root, uint64_t first_index) {
  uint64_t index = first_index;
  for (uint64_t round = 0;; ++round) {
    for (const char* uuid : kUuids) {
      NativeCaptureStorageOptions o{"5e55", uuid, "owner"};
      Path dir = root / "recordings" / uuid;
      std::vector<uint8_t> pcm(320000);
      for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 13) ^ index ^ round);
      (void)store_captured_segment(dir / "segments", "5e55", uuid, CapturedSegment{std::move(pcm), index, 320000, 10000});
      (void)write_native_heartbeat(dir, o);
      (void)mark_native_recording_status(root, o, round % 2 ? "active" : "recovering", std::string(round % 997, 'e'));
      if (index > 3) (void)delete_uploaded_segment(root, uuid, index - 3);
    }
    ++index;
  }
}

// Every file that the store reads back is whole, and a record once written never goes missing.
void expect_whole(const Path& root, std::set<std::string>& seen) {
  auto listing = list_stored_recordings(root);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->unreadable.empty()) << listing->unreadable[0].error;
  std::set<std::string> now;
  for (const auto& r : listing->records) now.insert(r.recording_uuid);
  for (const auto& uuid : seen) EXPECT_TRUE(now.count(uuid)) << "record " << uuid << " vanished";
  seen.insert(now.begin(), now.end());
  for (const char* uuid : kUuids) {
    auto segments = read_segments_with_bytes(root / "recordings" / uuid / "segments");
    ASSERT_TRUE(segments) << segments.error();
    for (const auto& s : *segments) {
      EXPECT_EQ(s.bytes.size(), 320000u);
      EXPECT_EQ(s.checksum_sha256, sha256_hex(s.bytes.data(), s.bytes.size())) << s.id;
    }
  }
}

TEST(StoreCrash, KilledWritersLeaveWholeFiles) {
  sarvo::testing::TempDir dir;
  Path root = dir.path() / "v2";
  fsys::create_directories(root / "recordings");
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(500, 40000);
  uint64_t next_index = 0;
  int kills_mid_write = 0, temporaries_before = 0;
  std::set<std::string> seen;
  for (int round = 0; round < 30; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(root, next_index);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // A new left-over temporary shows that the kill landed inside a replacement.
    int temporaries = 0;
    for (const char* uuid : kUuids) {
      std::error_code ec;
      for (auto& e : fsys::recursive_directory_iterator(root / "recordings" / uuid, ec))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++temporaries;
    }
    if (temporaries > temporaries_before) ++kills_mid_write;
    temporaries_before = temporaries;
    expect_whole(root, seen);
    if (HasFailure()) return;
    next_index += 1000;  // fresh indexes for the next writer, as a restarted capture would use
  }
  RecordProperty("temporary_files_left", kills_mid_write);
  std::printf("kills inside a replacement: %d of 30\n", kills_mid_write);
}

}  // namespace
}  // namespace sarvo::recording::storage
