/*
 * Exercises the on-disk store of recordings, where each id has a folder with a JSON manifest,
 * numbered WAV segments and an optional delivery context. Most tests put files in place with the
 * small helpers below, call a storage function and read the folder back, so they pin exact bytes,
 * names and error texts. A handle from v3_create_recording carries a claim on its recording, and
 * while it lives the start-up purge and the discard command must leave that recording alone. The
 * purge tests mostly run through app_setup, as a real start does, and the final test reaches the
 * same store through the command table.
 */
#include "audio_v3/recording/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include "app/command_table.h"
#include "app/lifetime.h"
#include "audio_v3/recording/disk_writer/wav.h"
#include "audio_v3/recording/storage/test_hooks.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/time.h"

namespace sarvo::audio_v3::recording::storage {
namespace {

using sarvo::testing::AppFixture;
using sarvo::testing::LogCapture;
using sarvo::testing::TempDir;

// Creates the parent folders first, so a test can name a file in a recording folder that does not
// exist yet. An existing file is truncated. The stream is a temporary, so the file is flushed and
// closed by the end of the statement and can be read at once.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sorted because directory iteration has no defined order. Callers compare the complete list, so a
// leftover temporary or an unexpected file makes the test fail too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// There are two layers to unwrap: the outer one fails on a read or parse error, the inner one is
// empty when no manifest exists. Both are reported as non-fatal failures, and a default manifest
// is returned so the caller can go on comparing fields without dereferencing an empty value.
RecordingManifest manifest_at(const fs::path& folder) {
  auto m = v3_read_manifest(folder);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  EXPECT_TRUE(m && m->has_value());
  return m && *m ? **m : RecordingManifest{};
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// A segment file as the disk writer makes it: the canonical header, then `pcm` bytes.
std::vector<uint8_t> whole_segment(std::size_t pcm, uint8_t fill = 7) {
  // The header takes 44 bytes, so whole_segment(320'000) yields a file of 320,044 bytes.
  std::vector<uint8_t> pcm_bytes(pcm, fill);
  return disk_writer::v3_wav_file_bytes(pcm_bytes);
}

// Leaves out lost_buffer_count and loss_reported, which then read as 0 and false.
std::string manifest_json(std::string_view id, std::string_view status, uint64_t segment_count,
                          uint64_t lost_segments = 0) {
  return fmt::format(R"({{"recording_id":"{}","status":"{}","created_at_ms":1,"segment_count":{},)"
                     R"("lost_segment_count":{}}})",
                     id, status, segment_count, lost_segments);
}

// The two-argument form also leaves out lost_segment_count and fixes segment_count at 0, so a
// recording made with it looks as if no segment had been recorded in the manifest.
std::string manifest_json(std::string_view id, std::string_view status) {
  return fmt::format(R"({{"recording_id":"{}","status":"{}","created_at_ms":1,"segment_count":0}})",
                     id, status);
}

// Length is judged before characters: 65 dots break both rules and must give the length error. The
// bounds are 1 and 64, counted in bytes of the string, and a letter outside ASCII is forbidden
// even though it is a letter.
TEST(RecordingId, LengthThenCharacters) {
  struct Case {
    std::string id;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", "Invalid recording id: empty or too long."},
      {std::string(65, 'a'), "Invalid recording id: empty or too long."},
      {std::string(64, 'a'), nullptr},
      {"Az09-_", nullptr},
      {"a.b", "Invalid recording id: forbidden characters."},
      {"a b", "Invalid recording id: forbidden characters."},
      {"caf\xc3\xa9", "Invalid recording id: forbidden characters."},
      {std::string(65, '.'), "Invalid recording id: empty or too long."},
      {"../x", "Invalid recording id: forbidden characters."},
  };
  for (const auto& c : cases) {
    auto r = v3_validate_recording_id(c.id);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error(), c.error) << c.id;
    } else {
      EXPECT_TRUE(r.has_value()) << c.id;
    }
  }
}

TEST(Paths, RootAndSegmentNames) {
  AppFixture fx;
  auto root = v3_storage_root(fx.app);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->string(), (fx.dir.path() / "data").string() + "/recording-audio/v3");
  // A failure to find the data folder is passed on with a prefix, so the original reason stays
  // readable in the message.
  auto failing = v3_storage_root_from_data_dir(std::unexpected(std::string("no home")));
  EXPECT_EQ(failing.error(), "Failed to resolve app data dir: no home");
  // Six digits is a minimum width, not a limit: 7 is padded to 000007, while 1234567 keeps all
  // seven digits. Sorting by name would therefore misplace large indexes, and code must sort by
  // the parsed number.
  EXPECT_EQ(v3_segment_file_name(7), "000007.wav");
  EXPECT_EQ(v3_segment_file_name(1234567), "1234567.wav");
}

TEST(Manifest, ReadsDefaultsRefusesMissingAndDuplicateKeys) {
  TempDir dir;
  auto folder = dir.path() / "r";
  write_text(folder / "manifest.json",
             R"({"recording_id":"r","status":"stopped","created_at_ms":5,"segment_count":2,"extra":[1]})");
  auto m = manifest_at(folder);
  // The two lost counters and loss_reported are missing from the file and take the values 0, 0 and
  // false, while the unknown key is ignored on reading.
  EXPECT_EQ(m, (RecordingManifest{"r", "stopped", 5, 2, 0, 0, false}));

  // An unknown key is gone after the next update, and the file is compact, in key order.
  ASSERT_TRUE(v3_mark_loss_reported(folder));
  EXPECT_EQ(read_text(folder / "manifest.json"),
            R"({"recording_id":"r","status":"stopped","created_at_ms":5,"segment_count":2,)"
            R"("lost_segment_count":0,"lost_buffer_count":0,"loss_reported":true})");

  // Unlike the loss fields, segment_count has no default, and the error has to name the missing
  // key.
  write_text(folder / "manifest.json", R"({"recording_id":"r","status":"x","created_at_ms":5})");
  auto missing = v3_read_manifest(folder);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to parse manifest: ")) << missing.error();
  EXPECT_NE(missing.error().find("segment_count"), std::string::npos);

  // A key given twice is an error; neither the first nor the last value wins.
  write_text(folder / "manifest.json",
             R"({"recording_id":"r","status":"x","status":"y","created_at_ms":5,"segment_count":0})");
  EXPECT_FALSE(v3_read_manifest(folder));
  // Times are unsigned, so -1 is refused and does not wrap round to a huge value.
  write_text(folder / "manifest.json",
             R"({"recording_id":"r","status":"x","created_at_ms":-1,"segment_count":0})");
  EXPECT_FALSE(v3_read_manifest(folder));

  // A manifest that cannot be parsed stays untouched; updates fail with the parse error.
  write_text(folder / "manifest.json", "{not json");
  auto upd = v3_mark_recording_cancelled(folder);
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().starts_with("Failed to parse manifest: "));
  EXPECT_EQ(read_text(folder / "manifest.json"), "{not json");

  // A missing folder is not an error either: the read succeeds with an empty optional, which lets
  // callers tell an absent manifest from a broken one.
  auto absent = v3_read_manifest(dir.path() / "nothing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(Manifest, CreateAndSegmentCount) {
  AppFixture fx;
  auto h = v3_create_recording(fx.app, "rec-1");
  ASSERT_TRUE(h) << h.error();
  auto m = manifest_at(h->directory);
  EXPECT_EQ(m.status, "recording");
  EXPECT_EQ(m.segment_count, 0u);
  // The creation time comes from the clock, so it is compared with a tolerance of five seconds.
  EXPECT_NEAR(static_cast<double>(m.created_at_ms), static_cast<double>(now_epoch_ms()), 5000.0);
  // The count is the highest index written plus one, and it does not fall. Index 0 gives 1, index
  // 3 gives 4, and the late index 2 leaves it at 4. Index 1 is never written, so the count of 4
  // stands beside only three files.
  for (auto [index, expected] : {std::pair{0, 1}, {3, 4}, {2, 4}}) {
    ASSERT_TRUE(v3_write_segment_file(*h, index, {1, 2, 3, 4}));
    EXPECT_EQ(manifest_at(h->directory).segment_count, static_cast<uint64_t>(expected));
  }
  EXPECT_EQ(names_in(h->directory),
            (std::vector<std::string>{"000000.wav", "000002.wav", "000003.wav", "manifest.json"}));
}

TEST(Manifest, CreateRefusesAFolderThatHoldsARecording) {
  AppFixture fx;
  auto root = *v3_storage_root(fx.app);
  // Only a delivery context set before the start: accepted, the context stays.
  write_text(root / "ctx-first" / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
  auto ok = v3_create_recording(fx.app, "ctx-first");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(names_in(root / "ctx-first"), (std::vector<std::string>{"delivery.json", "manifest.json"}));

  // Each of these alone marks the folder as used: a manifest, a finished segment, or the temporary
  // of a write that was cut off. Refusing keeps a new session from mixing its segments with those
  // of an earlier one, and the leftover itself must stay as it was.
  for (const char* leftover : {"manifest.json", "000000.wav", "000001.wav.1-1.partial"}) {
    write_text(root / "old" / leftover, "x");
    auto r = v3_create_recording(fx.app, "old");
    ASSERT_FALSE(r) << leftover;
    EXPECT_EQ(r.error(), "A recording with id old already exists.");
    EXPECT_EQ(read_text(root / "old" / leftover), "x");
    // Cleared after each round so that the next leftover is tested on its own.
    fs::remove_all(root / "old");
  }
  // The same id again while the first handle is alive.
  auto again = v3_create_recording(fx.app, "ctx-first");
  EXPECT_FALSE(again);
  auto bad = v3_create_recording(fx.app, "bad id");
  EXPECT_EQ(bad.error(), "Invalid recording id: forbidden characters.");
}

TEST(Manifest, UpdatesAndLostBuffers) {
  TempDir dir;
  auto folder = dir.path() / "r";
  fs::create_directories(folder);
  // Adding zero succeeds even though the folder has no manifest, whereas adding 3 has somewhere to
  // be stored or fails. A caller with nothing to report need not check for the manifest first.
  EXPECT_TRUE(v3_add_lost_buffers(folder, 0));
  auto r = v3_add_lost_buffers(folder, 3);
  EXPECT_EQ(r.error(), "Cannot add lost buffers: manifest is missing.");
  EXPECT_EQ(v3_mark_recording_cancelled(folder).error(), "Cannot cancel recording: manifest is missing.");
  EXPECT_EQ(v3_mark_recording_blocked(folder).error(), "Cannot block recording: manifest is missing.");
  EXPECT_EQ(v3_mark_loss_reported(folder).error(),
            "Cannot mark capture loss reported: manifest is missing.");

  // The counter saturates. Starting at max - 1, adding 5 would wrap round to 3 in unsigned
  // arithmetic; it must stop at max, so that a heavy loss cannot turn into a small one.
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  write_text(folder / "manifest.json",
             fmt::format(R"({{"recording_id":"r","status":"stopped","created_at_ms":1,)"
                         R"("segment_count":0,"lost_buffer_count":{}}})",
                         max - 1));
  ASSERT_TRUE(v3_add_lost_buffers(folder, 5));
  EXPECT_EQ(manifest_at(folder).lost_buffer_count, max);
  EXPECT_EQ(manifest_at(folder).status, "stopped");
}

// Statuses have a rank here: a stop does not replace a block, a cancel replaces a block, and
// nothing below replaces a cancel. The refused changes still return success, so a caller cannot
// learn from the result that its status was not taken. A block has one way back, through the
// delivery context, tested in LiftsOnlyABlockForWantOfContext.
TEST(Manifest, FinalStatusesNeverRevert) {
  TempDir dir;
  auto h = v3_create_recording_in(dir.path(), "r");
  ASSERT_TRUE(h);
  ASSERT_TRUE(v3_mark_recording_blocked(h->directory));
  ASSERT_TRUE(v3_write_manifest(*h, "stopped"));
  // Writing a segment also rewrites the manifest, so this checks that the path through the segment
  // writer leaves the block in place.
  ASSERT_TRUE(v3_write_segment_file(*h, 0, {0, 0}));
  EXPECT_EQ(manifest_at(h->directory).status, "blocked");
  ASSERT_TRUE(v3_mark_recording_cancelled(h->directory));
  EXPECT_EQ(manifest_at(h->directory).status, "cancelled");
  ASSERT_TRUE(v3_mark_recording_blocked(h->directory));
  ASSERT_TRUE(v3_write_manifest(*h, "stopped"));
  // Goes straight to the shared update function with a callback that tries to reopen the
  // recording. The status is still kept, so the rule holds in update_manifest itself and does not
  // rest on each caller.
  auto any = update_manifest(h->directory, "missing", [](RecordingManifest& m) {
    m.status = "recording";
    return true;
  });
  ASSERT_TRUE(any);
  EXPECT_EQ(manifest_at(h->directory).status, "cancelled");

  // The writer's in-memory state never undoes a loss report or lowers a counter.
  ASSERT_TRUE(v3_mark_loss_reported(h->directory));
  ASSERT_TRUE(v3_add_lost_buffers(h->directory, 4));
  // The handle was made before the loss was reported and the buffers were counted, so its own copy
  // of the manifest state is behind the file. The write has to merge with the file; a plain
  // overwrite would put back false and 0.
  ASSERT_TRUE(v3_write_manifest(*h, "stopped"));
  auto m = manifest_at(h->directory);
  EXPECT_TRUE(m.loss_reported);
  EXPECT_EQ(m.lost_buffer_count, 4u);
  EXPECT_EQ(m.segment_count, 1u);
}

// Two threads change the same manifest by different routes while a third reads it without pause.
// The writer stores state from its handle, the delivery thread reads, adds and writes back. Both
// must be serialised over the whole of that cycle, and the file must be replaced in one step.
TEST(Manifest, ConcurrentWritersLoseNoChangeAndNeverTear) {
  TempDir dir;
  auto h = v3_create_recording_in(dir.path(), "r");
  ASSERT_TRUE(h);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto m = v3_read_manifest(h->directory);
      // An absent manifest counts as torn as well as one that cannot be parsed, because replacing
      // the file by deleting and then creating it would show up as a moment with no file.
      if (!m || !*m) torn++;
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // Only this thread uses segment_count; the other two lambdas read nothing but the directory
      // of the handle, so the handle needs no lock here.
      h->segment_count = static_cast<uint64_t>(i);
      (void)v3_write_manifest(*h, "recording");
    }
  });
  std::thread delivery([&] {
    // With 300 additions of 1, a single update overwritten by the writer would leave the final
    // count below 300.
    for (int i = 0; i < 300; ++i) (void)v3_add_lost_buffers(h->directory, 1);
    (void)v3_mark_loss_reported(h->directory);
  });
  // The writers are joined before stop is set, so the reader keeps polling for as long as either
  // of them is still running.
  writer.join();
  delivery.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto m = manifest_at(h->directory);
  EXPECT_EQ(m.lost_buffer_count, 300u);
  EXPECT_TRUE(m.loss_reported);
  // The last pass of the loop stores 299, so a stale merge would be visible here.
  EXPECT_EQ(m.segment_count, 299u);
  // No temporary file is left behind.
  EXPECT_EQ(names_in(h->directory), (std::vector<std::string>{"manifest.json"}));
}

TEST(Segments, ListingKeepsOnlySegmentNames) {
  TempDir dir;
  auto folder = dir.path() / "r";
  // Only two of these names count as segments. The rest fail for different reasons: five digits
  // are too few, the suffix is case-sensitive and must come last, the stem must be digits, and the
  // twenty-digit number does not fit in 64 bits and must be skipped without wrapping to some other
  // index.
  for (const char* n : {"000000.wav", "000001.wav", "12345.wav", "000002.WAV", "000003.wav.partial",
                        "abcdef.wav", "99999999999999999999.wav", "manifest.json"})
    write_text(folder / n, "abc");
  // Makes the two sizes differ, 3 and 6, so that a size attached to the wrong index is noticed.
  write_text(folder / "000001.wav", "abcdef");
  auto list = v3_list_segment_files(folder);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<SegmentFile>{{0, 3}, {1, 6}}));

  TempDir many;
  // Written from the highest index down, so that the order of creation cannot pass for a sorted
  // result. The indexes are 0, 3, 6 and so on up to 72, which makes 25 files.
  for (int i = 24; i >= 0; --i) write_text(many.path() / v3_segment_file_name(i * 3), "x");
  // Seven digits are allowed too and parse to index 3 again, so this is a second entry for the
  // same index and the list has 26. Duplicates are kept, which is why the order check below
  // accepts equal neighbours.
  write_text(many.path() / "0000003.wav", "yy");
  auto sorted = v3_list_segment_files(many.path());
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->size(), 26u);
  for (size_t i = 1; i < sorted->size(); ++i) EXPECT_LE((*sorted)[i - 1].index, (*sorted)[i].index);
  EXPECT_EQ(std::count_if(sorted->begin(), sorted->end(), [](auto& s) { return s.index == 3; }), 2);

  // A folder that does not exist gives an empty list and no error.
  auto none = v3_list_segment_files(dir.path() / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Segments, ReadDeleteRemove) {
  TempDir dir;
  auto folder = dir.path() / "r";
  fs::create_directories(folder);
  auto r = v3_read_segment(folder, 7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read segment 7: No such file")) << r.error();
  // Deleting a segment that is already gone succeeds, so a delete can be repeated after an
  // interruption.
  EXPECT_TRUE(v3_delete_segment(folder, 7));
  write_text(folder / "000007.wav", "data");
  // A second name for index 7. Deleting by index alone would build only the six-digit name and
  // leave this one behind; the delete of all segments must remove both, which gives the count of
  // 2, and must spare delivery.json.
  write_text(folder / "0000007.wav", "data");
  write_text(folder / "delivery.json", "{}");
  EXPECT_EQ(*v3_read_segment(folder, 7), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
  auto deleted = v3_delete_all_segments(folder);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"delivery.json"}));
  EXPECT_EQ(*v3_delete_all_segments(dir.path() / "missing"), 0u);
  EXPECT_TRUE(v3_remove_recording_dir(folder));
  EXPECT_FALSE(fs::exists(folder));
  // The folder is already gone, and removing it again still succeeds.
  EXPECT_TRUE(v3_remove_recording_dir(folder));
}

// A read is sized by the file: around the sizes where one read, a read buffer or a whole segment
// ends, every byte comes back and nothing more.
TEST(Segments, ReadReturnsTheWholeFileAtEverySize) {
  TempDir dir;
  uint64_t index = 0;
  // The sizes sit on and one to either side of 65,536, and on and around 320,044, the length of a
  // full segment with its header. Empty and header-sized files are included too.
  for (std::size_t size : {0, 1, 44, 65535, 65536, 65537, 131072, 320043, 320044, 320045}) {
    std::string bytes(size, '\0');
    // Because 131 is odd, 256 bytes in a row are all different, so a byte dropped or read twice
    // shifts the rest and breaks the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
    write_text(dir.path() / v3_segment_file_name(index), bytes);
    auto read = v3_read_segment(dir.path(), index);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(std::string(read->begin(), read->end()), bytes) << size;
    ++index;
  }
}

// The read past a header, into one string after another file: at every size the file's size and
// exactly its bytes past the header, whatever the string held before (a longer segment, a
// shorter one); a file no longer than the header leaves it empty; a missing file is an error.
TEST(Segments, ReadPastTheHeaderIntoAReusedString) {
  TempDir dir;
  std::string rest = "left from before";
  uint64_t index = 0;
  // The order matters: a full segment comes first and an empty file right after it, so old
  // contents would show. Less the 44 bytes of header, 65,580 leaves exactly 65,536 and 65,581
  // leaves one more, which moves the buffer boundary to the part that is returned.
  for (std::size_t size : {320044, 0, 1, 43, 44, 45, 65535, 65580, 65581, 131072, 320044, 320045, 100}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
    write_text(dir.path() / v3_segment_file_name(index), bytes);
    auto read = v3_read_segment_after_header(dir.path(), index, 44, rest);
    ASSERT_TRUE(read) << size;
    // The returned number is the size of the file with its header, not the length of the string;
    // for 100 it is 100 while the string holds 56 bytes.
    EXPECT_EQ(*read, size);
    // The condition is needed because substr throws when the start lies past the end, as it would
    // for sizes below 44.
    EXPECT_EQ(rest, size > 44 ? bytes.substr(44) : std::string()) << size;
    ++index;
  }
  auto missing = v3_read_segment_after_header(dir.path(), 999, 44, rest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read segment 999: No such file")) << missing.error();
  // The string is emptied on failure as well, so a caller that reuses it cannot send the bytes of
  // the previous segment by mistake.
  EXPECT_TRUE(rest.empty());
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndLeavesNoTemporary) {
  TempDir dir;
  write_text(dir.path() / "target" / "inside", "x");  // a non-empty folder cannot be renamed over
  // The data is already in a temporary file when the rename fails, so the function has to remove
  // it on this path too. The listing below shows only the original folder.
  auto r = v3_write_atomically(dir.path(), "target", {1, 2});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to rename file: ")) << r.error();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"target"}));

  write_text(dir.path() / "m.json", "old");
  // The hook receives the path of the target, not of the temporary, and returns an errno value,
  // with 0 meaning no fault. Other files are still written normally while it is set.
  testing_hooks::set_write_fault([](const fs::path& p) { return p.filename() == "m.json" ? EIO : 0; });
  auto failed = v3_write_atomically(dir.path(), "m.json", {'n', 'e', 'w'});
  // Reset before the first ASSERT, since a failing ASSERT leaves the test at once and would keep
  // the fault active for later tests.
  testing_hooks::set_write_fault(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to write file: "));
  EXPECT_EQ(read_text(dir.path() / "m.json"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"m.json", "target"}));

  // The write does not create its folder; the failure comes at the temporary file, before anything
  // else is touched.
  auto no_folder = v3_write_atomically(dir.path() / "gone", "m.json", {1});
  EXPECT_TRUE(no_folder.error().starts_with("Failed to create temp file: "));
}

TEST(Recordings, ListingSkipsFilesLinksAndBadNames) {
  TempDir dir;
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "a-1");
  fs::create_directories(dir.path() / "bad id");
  write_text(dir.path() / "file", "x");
  // The link has a valid name and leads to a valid recording, yet it must be skipped. Following it
  // would list the contents of b under a second id, and a purge acting on that list would reach
  // through the link.
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "link");
  auto ids = v3_list_recordings(dir.path());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a-1", "b"}));
  EXPECT_TRUE(v3_list_recordings(dir.path() / "missing")->empty());
}

// The set-up step with the purge, as start-up runs it.
std::size_t setup_purge(app::AppHandle& app) {
  std::size_t removed = 0;
  // The count is stored by the lambda as it is handed back, because that is how it gets out of
  // app_setup to the test.
  app::app_setup(app, [&](app::AppHandle& a) { return removed = v3_startup_purge(a); });
  return removed;
}

TEST(StartupPurge, RemovesOnlyUnfinishedRecordings) {
  AppFixture fx;
  auto root = *v3_storage_root(fx.app);
  // The status is compared exactly: neither the capitalised form nor the one with a leading space
  // counts as an unfinished recording. Of these six, only orphan qualifies, and it has no segments
  // to save, so it is the one that is removed.
  for (auto [id, status] : {std::pair{"orphan", "recording"}, {"case", "Recording"},
                            {"stopped", "stopped"}, {"cancelled", "cancelled"}, {"blocked", "blocked"},
                            {"spaced", " recording"}})
    write_text(root / id / "manifest.json", manifest_json(id, status));
  // A folder with no manifest, or with one that cannot be parsed, is kept. The purge deletes only
  // what it can positively read as unfinished, and just the broken manifest is logged.
  write_text(root / "context-only" / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
  write_text(root / "broken" / "manifest.json", "[");
  // A finished session whose last manifest write failed: completed, not removed.
  write_text(root / "finished" / "manifest.json", manifest_json("finished", "recording"));
  // The marker stands beside a manifest that still says recording with 0 segments. The start takes
  // the count from the two whole files, sets the status to stopped and then has no more use for
  // the marker, which must be gone.
  write_text(root / "finished" / "finished.marker", "");
  write_bytes(root / "finished" / "000000.wav", whole_segment(320'000));
  write_bytes(root / "finished" / "000001.wav", whole_segment(3'200));

  LogCapture logs;
  EXPECT_EQ(setup_purge(fx.app), 1u);
  EXPECT_FALSE(fs::exists(root / "orphan"));
  EXPECT_EQ(*v3_list_recordings(root),
            (std::vector<std::string>{"blocked", "broken", "cancelled", "case", "context-only",
                                      "finished", "spaced", "stopped"}));
  auto finished = manifest_at(root / "finished");
  EXPECT_EQ(finished.status, "stopped");
  EXPECT_EQ(finished.segment_count, 2u);
  EXPECT_FALSE(fs::exists(root / "finished" / "finished.marker"));

  EXPECT_EQ(logs.count("audio_v3 startup purge: manifest read failed for broken: Failed to parse manifest: "), 1u);
  EXPECT_EQ(logs.count("audio_v3 startup purge: removed 1 orphan recording(s)."), 1u);
  // The summary line is the only one at Info and carries the target of the library as a whole;
  // other messages of the purge must be warnings under the storage module.
  for (const auto& rec : logs.records()) {
    if (rec.message.find("removed 1 orphan") != std::string::npos) {
      EXPECT_EQ(rec.level, log::Level::Info);
      EXPECT_EQ(rec.target, "sarvo_desktop_lib");
    } else {
      EXPECT_EQ(rec.level, log::Level::Warn);
      EXPECT_EQ(rec.target, "sarvo_desktop_lib::audio_v3::recording::storage");
    }
  }
}

// What a process that ended during capture leaves behind, and what the next start makes of it.
TEST(StartupSalvage, FinishesInterruptedRecordingsWithTheirWholeSegments) {
  // The first fields describe the disk before the start, those from removed onward what must be
  // found afterwards. When removed is true the remaining expectations are not looked at, since
  // there is no folder left to inspect.
  struct Case {
    std::string id;
    uint64_t manifest_segments;  // segment_count on disk
    uint64_t manifest_lost;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // expected
    bool removed;
    std::vector<std::string> left;  // file names left beside manifest.json (and delivery.json)
    uint64_t segment_count;
    uint64_t lost;
    uint64_t whole, dropped;
  };
  auto torn_size = whole_segment(320'000);
  torn_size.resize(200'000);  // header says 320,000 bytes of PCM, the file is cut short
  auto bad_header = whole_segment(3'200);
  bad_header[8] = 'X';  // "XAVE"
  auto odd_pcm = whole_segment(3'200);
  odd_pcm.push_back(0);  // not whole samples, and the header does not say so
  // The header agrees with the size and the samples are whole, but the PCM is two bytes longer
  // than the 320,000 of a full segment, and that alone is enough to drop it.
  auto too_long = whole_segment(320'002);
  // In these cases the final count is the larger of the manifest's count and the highest whole
  // index plus one, and a recording is removed when that is 0. Each torn segment adds one to the
  // loss already on disk: bad_header starts with 1 lost, drops one and ends with 2. In partials
  // the temporary of segment 2 counts as a loss but does not raise the count, which stays at 2,
  // and the temporary of segment 1 adds nothing because 000001.wav is whole.
  std::vector<Case> cases = {
      {"whole", 2, 0, {{"000000.wav", whole_segment(320'000)}, {"000001.wav", whole_segment(320'000)}},
       false, {"000000.wav", "000001.wav"}, 2, 0, 2, 0},
      // The manifest is rewritten after each segment: a whole file may be one ahead of it.
      {"ahead", 1, 0, {{"000000.wav", whole_segment(320'000)}, {"000001.wav", whole_segment(320'000)}},
       false, {"000000.wav", "000001.wav"}, 2, 0, 2, 0},
      {"torn_last", 3, 0,
       {{"000000.wav", whole_segment(320'000)}, {"000001.wav", whole_segment(320'000)}, {"000002.wav", torn_size}},
       false, {"000000.wav", "000001.wav"}, 3, 1, 2, 1},
      {"bad_header", 2, 1, {{"000000.wav", whole_segment(320'000)}, {"000001.wav", bad_header}},
       false, {"000000.wav"}, 2, 2, 1, 1},
      {"odd_and_long", 3, 0,
       {{"000000.wav", whole_segment(320'000)}, {"000001.wav", odd_pcm}, {"000002.wav", too_long}},
       false, {"000000.wav"}, 3, 2, 1, 2},
      // Killed during the write of segment 2 and of a manifest: the temporaries go, segment 2 is lost.
      {"partials", 2, 0,
       {{"000000.wav", whole_segment(320'000)},
        {"000001.wav", whole_segment(320'000)},
        {"000002.wav.4242-9.partial", std::vector<uint8_t>(1000, 1)},
        {"manifest.json.4242-10.partial", std::vector<uint8_t>{'{'}},
        {"000001.wav.4242-3.partial", std::vector<uint8_t>(10, 1)}},  // its segment is whole
       false, {"000000.wav", "000001.wav"}, 2, 1, 2, 1},
      // Segments delivered while capture ran are gone from the disk; the stop must still be declared.
      {"delivered", 3, 0, {{"000002.wav", whole_segment(320'000)}}, false, {"000002.wav"}, 3, 0, 1, 0},
      {"all_delivered", 2, 0, {}, false, {}, 2, 0, 0, 0},
      // Nothing was ever written: removed.
      {"nothing", 0, 0, {}, true, {}, 0, 0, 0, 0},
      {"first_torn", 0, 0, {{"000000.wav", torn_size}, {"000000.wav.1-1.partial", {1, 2}}}, true, {}, 0, 0, 0, 0},
  };
  AppFixture fx;
  auto root = *v3_storage_root(fx.app);
  for (const auto& c : cases) {
    write_text(root / c.id / "manifest.json", manifest_json(c.id, "recording", c.manifest_segments, c.manifest_lost));
    write_text(root / c.id / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
    for (const auto& [name, bytes] : c.files) write_bytes(root / c.id / name, bytes);
  }
  LogCapture logs;
  // The two are nothing and first_torn, the cases that end with no segment at all; the salvaged
  // ones are not part of the returned number.
  EXPECT_EQ(setup_purge(fx.app), 2u);
  EXPECT_EQ(logs.count("audio_v3 startup purge: removed 2 orphan recording(s)."), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(root / c.id));
      continue;
    }
    auto m = manifest_at(root / c.id);
    EXPECT_EQ(m.status, "stopped");
    EXPECT_EQ(m.segment_count, c.segment_count);
    EXPECT_EQ(m.lost_segment_count, c.lost);
    EXPECT_EQ(m.recording_id, c.id);
    std::vector<std::string> left;
    for (auto& n : names_in(root / c.id))
      if (n != "manifest.json" && n != "delivery.json") left.push_back(n);
    EXPECT_EQ(left, c.left);
    for (const auto& name : c.left)  // kept files are untouched
      for (const auto& [n, bytes] : c.files)
        if (n == name) {
          EXPECT_EQ(read_text(root / c.id / name), std::string(bytes.begin(), bytes.end()));
        }
    // The numbers in the message are the files found by this start, not the manifest totals. For
    // delivered it says 1 whole segment although segment_count is 3.
    EXPECT_EQ(logs.count(fmt::format("audio_v3 startup salvage: recording {} was interrupted during capture; "
                                     "finished it as stopped with {} whole segment(s), {} torn segment(s) dropped.",
                                     c.id, c.whole, c.dropped)),
              1u);
  }
  for (const auto& rec : logs.records())
    if (rec.message.starts_with("audio_v3 startup salvage")) {
      EXPECT_EQ(rec.level, log::Level::Warn);
      EXPECT_EQ(rec.target, "sarvo_desktop_lib::audio_v3::recording::storage");
    }
  // A second start finds nothing left to do.
  LogCapture again;
  EXPECT_EQ(setup_purge(fx.app), 0u);
  EXPECT_TRUE(again.records().empty());
}

// A recording that a live session of this process writes is never salvaged nor removed.
TEST(StartupSalvage, LeavesARecordingThatIsBeingWritten) {
  TempDir dir;
  auto handle = v3_create_recording_in(dir.path(), "live");
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(v3_write_segment_file(*handle, 0, whole_segment(320'000)));
  LogCapture logs;
  // The handle is still in scope and so its claim is held. This segment is whole, so without the
  // claim the recording would be finished as stopped while its session was still writing; here the
  // purge may only warn and go on.
  EXPECT_EQ(v3_purge_orphan_recordings(dir.path()), 0u);
  EXPECT_EQ(manifest_at(dir.path() / "live").status, "recording");
  EXPECT_EQ(logs.count("audio_v3 startup salvage: failed to finish recording live: the recording is being "
                       "written by a live session"),
            1u);
}

// The check takes the leading bytes of a file and its size as separate arguments, so a caller need
// not load the whole segment. A header with no PCM, 44 bytes in all, counts as whole.
TEST(StartupSalvage, SegmentWholeness) {
  EXPECT_TRUE(v3_segment_file_is_whole(whole_segment(0), 44));
  EXPECT_TRUE(v3_segment_file_is_whole(whole_segment(320'000), 320'044));
  auto h = whole_segment(100);
  // The header announces 100 bytes of PCM, so the only matching size is 144.
  EXPECT_FALSE(v3_segment_file_is_whole(h, 146));  // size not the header's
  EXPECT_FALSE(v3_segment_file_is_whole(h, 43));
  // The size of 144 would be right, but 40 bytes are less than a header, and with too little to
  // read the answer must be no.
  EXPECT_FALSE(v3_segment_file_is_whole(std::vector<uint8_t>(h.begin(), h.begin() + 40), 144));
}

// The context that arrives after the delivery pass blocked a recording for want of it.
TEST(DeliveryContextWrite, LiftsOnlyABlockForWantOfContext) {
  TempDir dir;
  auto write_manifest = [&](const std::string& id, const std::string& status) {
    write_text(dir.path() / id / "manifest.json", manifest_json(id, status, 2));
  };
  write_manifest("no_context", "blocked");
  write_manifest("bad_context", "blocked");
  // This file exists but lacks both fields, so the recording is treated like one with no context
  // and its block is lifted.
  write_text(dir.path() / "bad_context" / "delivery.json", "{}");
  write_manifest("had_context", "blocked");  // blocked by the service: it had its context
  write_text(dir.path() / "had_context" / "delivery.json", R"({"session_uuid":"a","client_instance_id":"b"})");
  write_manifest("cancelled", "cancelled");
  write_manifest("stopped", "stopped");
  write_manifest("live", "recording");
  LogCapture logs;
  // The id new has no folder yet. Writing the context creates it with delivery.json alone and
  // makes no manifest, which leaves the id free for a later v3_create_recording.
  for (auto id : {"no_context", "bad_context", "had_context", "cancelled", "stopped", "live", "new"})
    ASSERT_TRUE(v3_write_delivery_context(dir.path() / id, DeliveryContext{"s", "c"})) << id;
  EXPECT_EQ(manifest_at(dir.path() / "no_context").status, "stopped");
  EXPECT_EQ(manifest_at(dir.path() / "bad_context").status, "stopped");
  // A context that could be read was already there, so the block had another cause. Lifting it
  // would send the recording round again to be refused for the same reason.
  EXPECT_EQ(manifest_at(dir.path() / "had_context").status, "blocked");
  EXPECT_EQ(manifest_at(dir.path() / "cancelled").status, "cancelled");
  EXPECT_EQ(manifest_at(dir.path() / "stopped").status, "stopped");
  EXPECT_EQ(manifest_at(dir.path() / "live").status, "recording");
  EXPECT_EQ(names_in(dir.path() / "new"), (std::vector<std::string>{"delivery.json"}));
  // Everything else of the manifest is kept.
  auto revived = manifest_at(dir.path() / "no_context");
  EXPECT_EQ(revived.segment_count, 2u);
  EXPECT_EQ(revived.created_at_ms, 1u);
  // One record for each of the two lifted blocks; the five other writes must be silent.
  EXPECT_EQ(logs.records().size(), 2u);
  // Blocking for want of context refuses once the context is there.
  EXPECT_EQ(v3_mark_recording_blocked_without_context(dir.path() / "stopped"), false);
  EXPECT_EQ(manifest_at(dir.path() / "stopped").status, "stopped");
  write_manifest("bare", "stopped");
  // The true result means that the block was made: this recording is stopped and has no
  // delivery.json. The call yields an expected, so an error would fail the comparison with true or
  // false as well.
  EXPECT_EQ(v3_mark_recording_blocked_without_context(dir.path() / "bare"), true);
  EXPECT_EQ(manifest_at(dir.path() / "bare").status, "blocked");
  // A recording still in progress is not blocked, even without a context, because the context may
  // yet arrive before it stops.
  write_manifest("bare_live", "recording");
  EXPECT_EQ(v3_mark_recording_blocked_without_context(dir.path() / "bare_live"), false);
}

TEST(StartupPurge, NothingToDoLogsNothing) {
  AppFixture fx;
  LogCapture logs;
  EXPECT_EQ(setup_purge(fx.app), 0u);
  EXPECT_TRUE(logs.records().empty());
  app::StateRegistry states;
  platform::shell::FakeShell shell;
  AsyncRuntime runtime{1, 1};
  // This app handle has a resolver that fails, so the storage root cannot be found. The set-up
  // must still complete, with 0 removed and one message that carries the reason.
  app::AppHandle no_dir(states, shell, runtime, [] {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("no home")));
  });
  EXPECT_EQ(setup_purge(no_dir), 0u);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            "audio_v3 startup purge: cannot resolve storage root: Failed to resolve app data dir: no home");
  // This message comes from the recorder's platform module, unlike the warnings above about single
  // recordings, which carry the storage target.
  EXPECT_EQ(logs.records()[0].target, "sarvo_desktop_lib::audio_v3::recording::recorder::platform");
}

TEST(Commands, ListReadDiscard) {
  AppFixture fx;
  auto table = app::build_app_command_table();
  auto call = [&](const char* name, Json payload) {
    return sarvo::testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  };
  // An id with no folder gives an empty array, not an error, so the caller need not know whether
  // the recording exists.
  auto empty = call("audio_v3_recorder_list_segments", Json{{"options", {{"recording_id", "nope"}}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Json>(*empty), Json::array());

  auto h = v3_create_recording(fx.app, "live");
  ASSERT_TRUE(h);
  // Index 1 is written with no index 0 before it, so the listing has to report the number from the
  // file name and not the position in the list. The three bytes are stored as given; the write
  // does not ask for a valid WAV file.
  ASSERT_TRUE(v3_write_segment_file(*h, 1, {9, 8, 7}));
  auto listed = call("audio_v3_recorder_list_segments", Json{{"options", {{"recording_id", "live"}}}});
  EXPECT_EQ(std::get<Json>(*listed).dump(), R"([{"segment_index":1,"byte_size":3}])");
  auto bytes = call("audio_v3_recorder_read_segment",
                    Json{{"options", {{"recording_id", "live"}, {"segment_index", 1}}}});
  ASSERT_TRUE(bytes);
  // Segment data comes back as the Bytes alternative of the result, while the other commands here
  // answer with JSON.
  EXPECT_EQ(std::get<app::Bytes>(*bytes), (app::Bytes{9, 8, 7}));
  auto missing = call("audio_v3_recorder_read_segment",
                      Json{{"options", {{"recording_id", "live"}, {"segment_index", 4}}}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<std::string>().starts_with("Failed to read segment 4: "));
  // A negative index fails while the arguments are parsed, so the message names the command and
  // its options instead of a segment file, unlike the missing index 4 above.
  auto negative = call("audio_v3_recorder_read_segment",
                       Json{{"options", {{"recording_id", "live"}, {"segment_index", -1}}}});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().get<std::string>().starts_with(
      "invalid args `options` for command `audio_v3_recorder_read_segment`: "));

  // The recording being written cannot be discarded; once its session is over it can.
  auto refused = call("audio_v3_recorder_discard_recording", Json{{"options", {{"recording_id", "live"}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(h->directory / "000001.wav"));
  // Releasing the claim is what ends the session as far as discard is concerned. The rest of the
  // handle stays usable, so its directory can still be checked below.
  h->claim.reset();
  auto done = call("audio_v3_recorder_discard_recording", Json{{"options", {{"recording_id", "live"}}}});
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<Json>(*done), Json(nullptr));
  EXPECT_FALSE(fs::exists(h->directory));
  // The slash would make the id name a nested folder. The id is validated before the discard, and
  // the refusal carries the same text as elsewhere.
  auto bad = call("audio_v3_recorder_discard_recording", Json{{"options", {{"recording_id", "a/b"}}}});
  EXPECT_EQ(bad.error(), Json("Invalid recording id: forbidden characters."));
}

}  // namespace
}  // namespace sarvo::audio_v3::recording::storage
