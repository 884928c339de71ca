// The v2 store's rules, file forms and listings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "recording/storage/files.h"
#include "recording/storage/records.h"
#include "recording/storage/store.h"
#include "support/temp_dir.h"

namespace sarvo::recording::storage {
namespace {

namespace fsys = std::filesystem;
using sarvo::testing::TempDir;

// Binary mode hands back each byte as stored. A file that cannot be opened yields an empty string,
// not an error, so compare the result with non-empty text.
std::string read_text(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Parent folders are made first because an ofstream does not create them. The unnamed stream
// closes at the end of its statement, so the text is in the file before the caller's next step.
void write_text(const fsys::path& p, const std::string& s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Builds a segment that agrees with itself: the id comes from the uuid and index, the size and
// checksum from the bytes. Each byte is the low eight bits of the index, so index 7 with size 3
// gives 07 07 07. A test that changes the bytes must compute the checksum again.
StoredAudioSegment segment(const std::string& uuid, uint64_t index, std::size_t size = 4) {
  StoredAudioSegment s;
  s.id = format_segment_id(uuid, index);
  s.session_uuid = "5e55";
  s.recording_uuid = uuid;
  s.segment_index = index;
  s.bytes.assign(size, static_cast<uint8_t>(index));
  s.byte_size = size;
  s.duration_ms = 1;
  s.checksum_sha256 = sha256_hex(s.bytes.data(), s.bytes.size());
  s.created_at = "2026-01-01T00:00:00Z";
  return s;
}

StoredRecording record(const std::string& uuid) {
  StoredRecording r;
  r.id = r.recording_uuid = uuid;
  r.session_uuid = "5e55";
  r.owner_client_id = "client-1";
  r.status = "active";
  r.created_at = r.updated_at = r.last_heartbeat_at = "2026-01-01T00:00:00Z";
  return r;
}

TEST(RecordingUuidRule, AcceptsHexAndHyphensOnly) {
  // No length or grouping is required: four hyphens alone pass, and so does "abc".
  for (const char* ok : {"ABC-123", "----", "abc", "0123456789abcdefABCDEF-"}) EXPECT_TRUE(is_valid_recording_uuid(ok)) << ok;
  // The uuid serves as a folder name and as the part before the colon in a segment id, so
  // separators, dots and colons must be refused. "abg" fails on the first letter after the hex
  // range.
  for (const char* bad : {"", "ab c", "{abc}", "abg", "../ab", "ab/cd", "a.b", "ab\\cd", "ab:cd"})
    EXPECT_EQ(validate_recording_uuid(bad).error(), "Recording UUID is invalid.") << bad;
}

TEST(StorageOptions, ChecksSessionThenRecordingThenOwner) {
  // Both uuids share one error text, so this row shows only that they are checked before the empty
  // owner; the next row singles out the recording uuid.
  EXPECT_EQ(validate_storage_options({"x y", "zz", ""}).error(), "Recording UUID is invalid.");
  EXPECT_EQ(validate_storage_options({"ab", "zz", "o"}).error(), "Recording UUID is invalid.");
  EXPECT_EQ(validate_storage_options({"ab", "cd", ""}).error(), "Recording owner client id is required.");
  EXPECT_TRUE(validate_storage_options({"ab", "cd", "o"}).has_value());
}

struct SegmentIdCase {
  const char* text;
  const char* error;  // nullptr: parses to index
  // Compared only in rows without an error; failing rows carry 0 as filler.
  uint64_t index;
};

TEST(SegmentId, ParsesBySixDigits) {
  // The uuid is judged first: "xyz" and "xyz:000001:1:2" report it although the index is missing
  // or there are extra parts. A trailing colon counts as a third, empty part. The index must be
  // exactly six ASCII digits, so one digit, seven digits, a plus sign among six characters and a
  // full-width digit one all fail.
  const SegmentIdCase cases[] = {
      {"abc-1:000001", nullptr, 1},
      {"ABC:999999", nullptr, 999999},
      {"abc-1", "Audio segment id is missing segment index.", 0},
      {"xyz", "Recording UUID is invalid.", 0},
      {"abc:000001:", "Audio segment id has too many parts.", 0},
      {"abc:000001:7", "Audio segment id has too many parts.", 0},
      {"abc:1", "Audio segment id segment index is invalid.", 0},
      {"abc:0000001", "Audio segment id segment index is invalid.", 0},
      {"abc:+00001", "Audio segment id segment index is invalid.", 0},
      {"abc:00000\xef\xbc\x91", "Audio segment id segment index is invalid.", 0},
      {":000001", "Recording UUID is invalid.", 0},
      {"xyz:000001:1:2", "Recording UUID is invalid.", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_segment_id(c.text);
    if (c.error) {
      // Must stop the test here, because the error may be read only when there is no value.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->index, c.index);
    }
  }
}

TEST(StoredSegmentCheck, RefusesMismatchesInOrder) {
  auto base = segment("abc", 2, 8);
  struct Case {
    std::function<void(StoredAudioSegment&)> change;
    // Starting from index 2 and 8 bytes, the rows break the metadata. "ABC" against "abc" shows
    // that the id comparison minds letter case. The checksum rows give 63 digits, 65 digits, and
    // 64 characters with a non-hex one. In the last row 1000000 needs seven digits and must not be
    // taken for 000000 by dropping the leading one.
    const char* error;
  } cases[] = {
      {[](auto& s) { s.segment_index = 3; }, "Audio segment id does not match metadata."},
      {[](auto& s) { s.recording_uuid = "ABC"; }, "Audio segment id does not match metadata."},
      {[](auto& s) { s.byte_size = 7; }, "Audio segment byte_size does not match bytes length."},
      {[](auto& s) { s.checksum_sha256.pop_back(); }, "Audio segment checksum must be a SHA-256 hex digest."},
      {[](auto& s) { s.checksum_sha256 += "0"; }, "Audio segment checksum must be a SHA-256 hex digest."},
      {[](auto& s) { s.checksum_sha256[0] = 'g'; }, "Audio segment checksum must be a SHA-256 hex digest."},
      {[](auto& s) { s.segment_index = 1000000; s.id = "abc:000000"; }, "Audio segment id does not match metadata."},
  };
  for (const auto& c : cases) {
    auto s = base;
    c.change(s);
    EXPECT_EQ(validate_stored_segment(s).error(), c.error);
  }
  // Upper-case hex digits are accepted too, even though sha256_hex is what fills the field
  // elsewhere in these tests.
  auto upper = base;
  for (auto& ch : upper.checksum_sha256) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(validate_stored_segment(upper).has_value());
}

TEST(SegmentFiles, WritesPcmAndPrettyMetadata) {
  TempDir dir;
  auto seg = segment("abc", 7, 3);
  // None of these nested folders exists yet, so the write has to create them.
  auto segs = dir.path() / "recordings" / "abc" / "segments";
  ASSERT_TRUE(write_stored_segment(segs, seg));
  EXPECT_EQ(read_text(segs / "000007.pcm"), std::string(3, '\x07'));
  // Pins the metadata byte for byte: key order, two-space indent, the mix of camel case and
  // underscores, and no line feed at the end. Changing any of these changes the stored form.
  std::string expected = "{\n  \"id\": \"abc:000007\",\n  \"sessionUuid\": \"5e55\",\n  \"recordingUuid\": \"abc\",\n"
                         "  \"segment_index\": 7,\n  \"byte_size\": 3,\n  \"duration_ms\": 1,\n"
                         "  \"checksum_sha256\": \"" + seg.checksum_sha256 + "\",\n"
                         "  \"createdAt\": \"2026-01-01T00:00:00Z\"\n}";
  EXPECT_EQ(read_text(segs / "000007.json"), expected);
  // Two entries, the audio and its metadata, mean that no temporary file is left over.
  EXPECT_EQ(std::distance(fsys::directory_iterator(segs), fsys::directory_iterator()), 2);
}

// Directory order is unspecified, hence the sort. Names with a leading dot are included, so a
// leftover temporary file shows up in the comparison.
std::vector<std::string> folder_names(const fsys::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SegmentFiles, StoringAnIndexAgainReplacesBothFilesOrNeither) {
  TempDir dir;
  auto segs = dir.path() / "abc" / "segments";
  ASSERT_TRUE(write_stored_segment(segs, segment("abc", 2, 6)));
  // Differs from the stored segment in both length and content, so an old file paired with a new
  // one would fail the load or the comparison.
  auto shorter = segment("abc", 2, 3);
  shorter.bytes.assign(3, 0x55);
  shorter.checksum_sha256 = sha256_hex(shorter.bytes.data(), 3);
  ASSERT_TRUE(write_stored_segment(segs, shorter));
  auto loaded = read_segments_with_bytes(segs);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], shorter);
  EXPECT_EQ(folder_names(segs), (std::vector<std::string>{"000002.json", "000002.pcm"}));

  // A write that fails (here the file size limit) keeps the stored segment as it was, and no
  // temporary file: the new files are written before anything listed changes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, passing 100 bytes makes the write fail with an error instead of
    // killing the child. The 4096 bytes of audio are well over it.
    struct rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_stored_segment(segs, segment("abc", 2, 4096));
    // Leaves at once, so the child neither runs the destructor of the TempDir the parent still
    // uses nor goes on with other tests. Code 0 means that the write failed for the intended
    // reason.
    _exit(!r && r.error().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only if the child was not ended by a signal, so that is tested
  // first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  loaded = read_segments_with_bytes(segs);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], shorter);
  EXPECT_EQ(folder_names(segs), (std::vector<std::string>{"000002.json", "000002.pcm"}));
}

TEST(RecordFiles, WritesEveryKeyAndReadsMissingOptionalsAsNone) {
  TempDir dir;
  auto rec = record("ABC-123");
  rec.last_error = "tab\there \"q\" \x01";
  ASSERT_TRUE(write_recording_json(dir.path() / "ABC-123", rec));
  std::string text = read_text(dir.path() / "ABC-123" / "recording.json");
  // Unset values are written as null, not left out, and the closing brace in the search text shows
  // that these keys come last.
  EXPECT_NE(text.find("\"stopRequestedAt\": null,\n  \"captureClosedAt\": null,\n  \"expectedSegmentCount\": null,\n"
                      "  \"stopManifestDeclaredAt\": null\n}"),
            std::string::npos);
  EXPECT_NE(text.find(R"("lastError": "tab\there \"q\" \u0001")"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = read_recording_json(dir.path() / "ABC-123");
  // The result wraps an optional, so both levels must hold something before the double dereference
  // below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, rec);

  // Unlike the strict cases in the next test, absent optional keys and the unknown key "extra" are
  // accepted here.
  auto minimal = parse_stored_recording(
      R"({"id":"a","sessionUuid":"s","recordingUuid":"a","ownerClientId":"o","status":"x","createdAt":"c",
          "updatedAt":"u","lastHeartbeatAt":"h","lastError":"","extra":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->stop_requested_at);
  EXPECT_FALSE(minimal->expected_segment_count);
}

TEST(RecordFiles, StrictReadRefusesBadShapes) {
  std::string good =
      R"({"id":"a","sessionUuid":"s","recordingUuid":"a","ownerClientId":"o","status":"x","createdAt":"c","updatedAt":"u","lastHeartbeatAt":"h","lastError":""})";
  // Several rows cut the closing brace off the good text to append one more key. A count must be a
  // plain unsigned integer: 1.0 and 1e2 are refused although both are whole numbers, as are "3" in
  // quotes and -1. A repeated key and a second value after the object fail as well.
  struct Case {
    std::string text;
    // An empty string is found in every error text, so those rows prove only the refusal.
    std::string contains;
  } cases[] = {
      {R"({"id":"a","sessionUuid":"s","recordingUuid":"a","ownerClientId":"o","createdAt":"c","updatedAt":"u","lastHeartbeatAt":"h","lastError":""})",
       "status"},
      {good + " {}", ""},
      {R"({"id":"a","id":"a","sessionUuid":"s","recordingUuid":"a","ownerClientId":"o","status":"x","createdAt":"c","updatedAt":"u","lastHeartbeatAt":"h","lastError":""})",
       "id"},
      {good.substr(0, good.size() - 1) + R"(,"expectedSegmentCount":1.0})", "expected u64"},
      {good.substr(0, good.size() - 1) + R"(,"expectedSegmentCount":1e2})", ""},
      {good.substr(0, good.size() - 1) + R"(,"expectedSegmentCount":"3"})", ""},
      {good.substr(0, good.size() - 1) + R"(,"expectedSegmentCount":-1})", ""},
      {"[1]", "struct StoredRecording"},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_recording(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
  }
  // White space around the object is fine; only further content is refused.
  EXPECT_TRUE(parse_stored_recording("\n\t " + good + " \r\n"));
}

TEST(FileReplacement, RenamesOverTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path() / "recording.json";
  std::vector<uint8_t> a{'o', 'l', 'd'}, b{'n', 'e', 'w'};
  ASSERT_TRUE(write_file_atomically(target, a));
  ASSERT_TRUE(write_file_atomically(target, b));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path()), fsys::directory_iterator()), 1);
  // The name is built from a dot, the target's file name, the process id and the given number.
  EXPECT_EQ(temporary_name_for(dir.path() / "x.json", 42), ".x.json.tmp-" + std::to_string(getpid()) + "-42");
  // A file name that is not valid UTF-8 is replaced by "payload". The 13 characters compared stop
  // just before the process id.
  EXPECT_EQ(temporary_name_for(dir.path() / "bad\xff", 1).substr(0, 13), ".payload.tmp-");
  // A target that cannot be replaced (a folder) keeps its content and no temporary stays.
  fsys::create_directories(dir.path() / "busy" / "inner");
  // A file cannot be renamed over a non-empty folder, so this fails only after the earlier steps
  // of the write.
  EXPECT_FALSE(write_file_atomically(dir.path() / "busy", b));
  EXPECT_TRUE(fsys::is_directory(dir.path() / "busy" / "inner"));
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path()), fsys::directory_iterator()), 2);
}

TEST(Timestamps, TrimFractionAndEndInZ) {
  EXPECT_EQ(*rfc3339_from_unix_nanos(0, 0), "1970-01-01T00:00:00Z");
  // Trailing zeros go, so 250000000 ns becomes .25, while leading ones stay: 1 ns prints as
  // .000000001. A zero fraction drops the dot as well.
  EXPECT_EQ(*rfc3339_from_unix_nanos(1, 250'000'000), "1970-01-01T00:00:01.25Z");
  EXPECT_EQ(*rfc3339_from_unix_nanos(1, 500'000'000), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(*rfc3339_from_unix_nanos(1, 123'456'700), "1970-01-01T00:00:01.1234567Z");
  EXPECT_EQ(*rfc3339_from_unix_nanos(1'781'000'000, 1), "2026-06-09T10:13:20.000000001Z");
  // One second after 9999-12-31T23:59:59Z, where the year no longer fits in four digits.
  EXPECT_FALSE(rfc3339_from_unix_nanos(253'402'300'800LL, 0));  // year 10000
  EXPECT_EQ(now_rfc3339()->back(), 'Z');
}

TEST(SegmentListing, SortsByIndexSkipsStraysAndFailsOnForeignJson) {
  TempDir dir;
  auto segs = dir.path() / "abc" / "segments";
  // Written out of order so that the sorted listing cannot come from the order of creation.
  for (uint64_t i : {5, 1, 3}) ASSERT_TRUE(write_stored_segment(segs, segment("abc", i)));
  // The listing goes by metadata files, so audio without a ".json" partner is not reported.
  write_text(segs / "000009.pcm", "stray");
  // Its extension is ".tmp-1-2", not ".json". Were it read, the lone brace would fail the whole
  // listing.
  write_text(segs / ".000002.json.tmp-1-2", "{");
  write_text(segs / ".json", "{");  // only a leading dot: no extension
  auto list = read_segment_metadata_list(segs);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].segment_index, 1u);
  EXPECT_EQ((*list)[2].segment_index, 5u);
  // A folder that does not exist counts as holding no segments, not as an error.
  EXPECT_TRUE(read_segment_metadata_list(dir.path() / "missing")->empty());

  // A ".pcm" file one byte short fails the load with the segment's id.
  write_text(segs / "000003.pcm", std::string(3, '\x03'));
  auto loaded = read_segments_with_bytes(segs);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Audio segment abc:000003 byte size mismatch on disk.");

  // Any visible ".json" file is taken for segment metadata whatever its name, so one without the
  // required keys fails the whole list.
  write_text(segs / "notes.json", R"({"hello":1})");
  auto broken = read_segment_metadata_list(segs);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("missing field"), std::string::npos);
}

TEST(Removal, MissingIsFineAndNonEmptyFoldersStay) {
  TempDir dir;
  EXPECT_TRUE(remove_file_if_present(dir.path() / "nothing"));
  // A leftover hidden file counts as content, so the folder holding it must stay.
  write_text(dir.path() / "segs" / ".000001.pcm.tmp-1-1", "x");
  remove_dir_if_empty(dir.path() / "segs");
  EXPECT_TRUE(fsys::exists(dir.path() / "segs"));
  // An absent folder has to be passed over without an exception.
  remove_dir_if_empty(dir.path() / "absent");
  fsys::create_directories(dir.path() / "empty");
  remove_dir_if_empty(dir.path() / "empty");
  EXPECT_FALSE(fsys::exists(dir.path() / "empty"));
}

}  // namespace
}  // namespace sarvo::recording::storage
