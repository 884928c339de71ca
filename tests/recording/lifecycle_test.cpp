// Status markers, the local heartbeat and the segment bookkeeping of the v2 store.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "recording/storage/files.h"
#include "recording/storage/lifecycle.h"
#include "recording/storage/storage_commands.h"
#include "support/app_fixture.h"

namespace sarvo::recording::storage {
namespace {

namespace fsys = std::filesystem;

// Puts a recording folder into a chosen state, runs a marker, heartbeat, segment, listing or
// recovery function of the store on it, and compares what is then on disk. State passes between
// steps through recording.json and the segments folder under root(), so a check reads the record
// again after each change instead of trusting an earlier copy. Tests that begin with no record
// show what a function creates; those that begin with full() show which fields it keeps. The later
// tests cut deletes and captures short, or overlap two writers, and check that nothing whole is
// lost.
struct Lifecycle : ::testing::Test {
  sarvo::testing::AppFixture fx;
  NativeCaptureStorageOptions opts{"5e55-1", "abc-1", "owner-1"};
  Path root() { return *native_storage_root(fx.app); }
  Path dir() { return root() / "recordings" / "abc-1"; }
  // The result has two layers, the success of the read and the presence of a record, and both must
  // hold before the double dereference.
  StoredRecording read() {
    auto r = read_recording_json(dir());
    EXPECT_TRUE(r && *r);
    return **r;
  }
  // The fatal assertion needs a function returning void, and it leaves this helper alone: the
  // calling test runs on after a failure.
  void write(const StoredRecording& r) { ASSERT_TRUE(write_recording_json(dir(), r)); }
  // Fills the optional fields too, with one-letter times that no clock produces. A later "S" or
  // "H" therefore proves that a field was kept, and anything else that it was rewritten.
  StoredRecording full() {
    StoredRecording r;
    r.id = r.recording_uuid = "abc-1";
    r.session_uuid = "0ld";
    r.owner_client_id = "old-owner";
    r.status = "blocked";
    r.created_at = "C";
    r.updated_at = "U";
    r.last_heartbeat_at = "H";
    r.last_error = "E";
    r.stop_requested_at = "S";
    r.capture_closed_at = "X";
    r.expected_segment_count = 4;
    r.stop_manifest_declared_at = "D";
    return r;
  }
  // The length follows from 16 kHz mono 16-bit audio, 32000 bytes a second: 320000 bytes give
  // 10000 ms. The division is between integers, so the 8-byte segments used further down last 0
  // ms.
  CapturedSegment captured(uint64_t index, std::size_t bytes) {
    return CapturedSegment{std::vector<uint8_t>(bytes, 1), index, bytes, bytes * 1000 / 32000};
  }
};

TEST_F(Lifecycle, MarkersOnMissingRecordCreateIt) {
  auto stop = mark_native_stop_requested(fx.app, opts);
  ASSERT_TRUE(stop) << stop.error();
  auto r = read();
  EXPECT_EQ(r.status, "stop_requested");
  // The marker returns the time it stored, and on a new record that single time fills the stop,
  // creation, update and heartbeat fields alike.
  EXPECT_EQ(r.stop_requested_at, *stop);
  EXPECT_EQ(r.created_at, *stop);
  EXPECT_EQ(r.updated_at, *stop);
  EXPECT_EQ(r.last_heartbeat_at, *stop);
  // A stop request is not yet a closed capture: the closing time, segment count and declaration
  // stay unset until later steps supply them.
  EXPECT_FALSE(r.capture_closed_at || r.expected_segment_count || r.stop_manifest_declared_at);
  EXPECT_EQ(r.id, "abc-1");
  EXPECT_EQ(r.session_uuid, "5e55-1");

  // Removing the folder makes the next marker start from no record again; otherwise it would
  // inherit the stop time just written.
  fsys::remove_all(dir());
  ASSERT_TRUE(mark_native_recording_status(root(), opts, "failed", "why"));
  r = read();
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_error, "why");
  EXPECT_EQ(r.created_at, r.last_heartbeat_at);
  EXPECT_FALSE(r.stop_requested_at || r.expected_segment_count);

  fsys::remove_all(dir());
  // Two times are at work here. The "T0" handed in becomes the stop request and the first
  // heartbeat, while the returned closing time fills capture_closed_at and created_at.
  auto closed = mark_native_stop_manifest(fx.app, opts, 3, std::string("T0"));
  ASSERT_TRUE(closed);
  r = read();
  EXPECT_EQ(r.stop_requested_at, "T0");
  EXPECT_EQ(r.last_heartbeat_at, "T0");
  EXPECT_EQ(r.capture_closed_at, *closed);
  EXPECT_EQ(r.created_at, *closed);
  EXPECT_EQ(r.expected_segment_count, 3u);
}

TEST_F(Lifecycle, FieldTableOverAnExistingRecord) {
  write(full());
  // Starting again takes over the session and owner from the options and clears the error and the
  // four stop fields, but keeps the creation time "C".
  ASSERT_TRUE(mark_native_capture_started(fx.app, opts));
  auto r = read();
  EXPECT_EQ(r.status, "active");
  EXPECT_EQ(r.session_uuid, "5e55-1");
  EXPECT_EQ(r.owner_client_id, "owner-1");
  EXPECT_EQ(r.created_at, "C");
  EXPECT_EQ(r.last_error, "");
  EXPECT_FALSE(r.stop_requested_at || r.capture_closed_at || r.expected_segment_count || r.stop_manifest_declared_at);

  auto declared = full();
  declared.status = "pending_stop";
  write(declared);
  auto stop = mark_native_stop_requested(fx.app, opts);
  // The first stop request wins: the marker returns the stored "S" and not a new time. It also
  // leaves the closing fields and the heartbeat as they were.
  EXPECT_EQ(*stop, "S");
  r = read();
  EXPECT_EQ(r.status, "stop_requested");
  EXPECT_EQ(r.capture_closed_at, "X");
  EXPECT_EQ(r.expected_segment_count, 4u);
  EXPECT_EQ(r.stop_manifest_declared_at, "D");
  EXPECT_EQ(r.last_heartbeat_at, "H");

  // The time passed in is used just when the record has no stop request. Here "S" is present and
  // stays, while the segment count goes from 4 to 9 and the closing time is replaced.
  ASSERT_TRUE(mark_native_stop_manifest(fx.app, opts, 9, std::string("ignored")));
  r = read();
  EXPECT_EQ(r.stop_requested_at, "S");
  EXPECT_EQ(r.expected_segment_count, 9u);
  EXPECT_NE(r.capture_closed_at, "X");
  EXPECT_EQ(r.stop_manifest_declared_at, "D");

  auto failed = full();
  failed.status = "failed";
  write(failed);
  // A heartbeat moves the update and heartbeat times to one shared value and touches neither
  // status nor error, so a failed recording does not come back to life.
  ASSERT_TRUE(write_native_heartbeat(dir(), opts));
  r = read();
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_error, "E");
  EXPECT_EQ(r.updated_at, r.last_heartbeat_at);
  EXPECT_EQ(r.stop_requested_at, "S");

  auto undeclared = full();
  // With the declaration time cleared, the first call sets it and the second must return that same
  // time, which makes a repeated declaration harmless. The status moves from "blocked" to
  // "pending_stop".
  undeclared.stop_manifest_declared_at.reset();
  write(undeclared);
  auto first = mark_stop_manifest_declared(root(), opts);
  auto second = mark_stop_manifest_declared(root(), opts);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read().status, "pending_stop");
}

TEST_F(Lifecycle, BadRecordsAndOptionsChangeNothing) {
  fsys::create_directories(dir());
  // A record that cannot be parsed is refused, not treated as missing. Creating a new one in its
  // place would destroy what is left, hence the comparison of the file's text afterwards.
  std::ofstream(dir() / "recording.json") << "{not json";
  EXPECT_FALSE(mark_native_stop_requested(fx.app, opts));
  EXPECT_FALSE(write_native_heartbeat(dir(), opts));
  std::ifstream in(dir() / "recording.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");

  // The bad id here is the session's, yet the message speaks of the recording UUID: both ids are
  // reported with the same words.
  EXPECT_EQ(mark_native_recording_status(root(), {"not a uuid", "abc-1", "o"}, "failed", "").error(),
            "Recording UUID is invalid.");
  EXPECT_EQ(mark_stop_manifest_declared(root(), {"abc", "abc-1", ""}).error(),
            "Recording owner client id is required.");
  // The recording id names a folder under "recordings", so "../x" would lead out of it. Short ids
  // such as "abc-1" do pass.
  EXPECT_EQ(mark_native_capture_started(fx.app, {"abc", "../x", "o"}).error(), "Recording UUID is invalid.");
}

TEST_F(Lifecycle, CapturedSegmentsAndPendingBookkeeping) {
  auto segs = dir() / "segments";
  // An empty session id is refused, but the next call gets through with "any text": here the
  // session id need not look like a UUID.
  EXPECT_EQ(store_captured_segment(segs, "", "zz", captured(0, 2)).error(),
            "Session UUID is required for native audio segment storage.");
  // Stored out of order on purpose, so that the sorted list 1, 2, 3 below comes from the listing
  // and not from the order of writing.
  for (uint64_t i : {3, 1, 2}) ASSERT_TRUE(store_captured_segment(segs, "any text", "abc-1", captured(i, 320000)));
  // Audio without metadata does not count as a segment: it is not listed as pending, and the next
  // free index is 4, not 8.
  std::ofstream(segs / "000007.pcm") << "lone";
  auto meta = read_segment_metadata_file(segs / "000001.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->checksum_sha256, sha256_hex(std::vector<uint8_t>(320000, 1).data(), 320000));
  EXPECT_EQ(meta->duration_ms, 10000u);
  EXPECT_EQ(meta->id, "abc-1:000001");

  auto pending = list_pending_segment_indexes(root(), "abc-1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(*next_free_segment_index(root(), "abc-1"), 4u);

  // An index with no files is a successful read with an empty value, which a caller can tell apart
  // from a failure.
  EXPECT_FALSE(read_pending_segment(root(), "abc-1", 9)->has_value());
  // Metadata left without its audio is a delete that was cut short; reading the index finishes it.
  fsys::remove(segs / "000002.pcm");
  auto cut = read_pending_segment(root(), "abc-1", 2);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(cut->has_value());
  EXPECT_FALSE(fsys::exists(segs / "000002.json"));
  // The read above has already removed segment 2, so both calls delete something that is gone.
  // Both must succeed, or a repeated delete would get stuck.
  ASSERT_TRUE(delete_uploaded_segment(root(), "abc-1", 2));
  ASSERT_TRUE(delete_uploaded_segment(root(), "abc-1", 2));

  // Segments 1 and 3 still wait, so the answer is false and the folder stays. Once they are
  // deleted, the lone 000007.pcm does not hold the folder back.
  EXPECT_FALSE(*remove_recording_if_drained(root(), "abc-1"));
  ASSERT_TRUE(delete_uploaded_segment(root(), "abc-1", 1));
  ASSERT_TRUE(delete_uploaded_segment(root(), "abc-1", 3));
  EXPECT_TRUE(fsys::exists(segs / "000007.pcm"));
  EXPECT_TRUE(*remove_recording_if_drained(root(), "abc-1"));
  EXPECT_FALSE(fsys::exists(dir()));
  // A folder that is already gone counts as drained, so the removal can be repeated.
  EXPECT_TRUE(*remove_recording_if_drained(root(), "abc-1"));
}

// A delete cut short between its two removals (by a crash, or by the order of removal of earlier
// versions, audio first) left metadata without audio. Every reader of the recording's segments
// finishes that delete and delivers the other segments, instead of failing on it for ever.
TEST_F(Lifecycle, ReadersFinishADeleteThatWasCutShort) {
  // Pairs a name for the failure trace with one way of reading the segments. The fixture is passed
  // in because the lambdas capture nothing, and a fatal assertion inside one leaves that lambda
  // alone, so the loop's own checks still run.
  struct Reader {
    const char* name;
    std::function<void(Lifecycle&)> read;
  };
  const Reader readers[] = {
      {"read_segments_with_bytes",
       [](Lifecycle& t) {
         auto list = read_segments_with_bytes(t.dir() / "segments");
         ASSERT_TRUE(list) << list.error();
         ASSERT_EQ(list->size(), 2u);
         // The list closes up over the deleted segment: position 1 now holds segment 3.
         EXPECT_EQ((*list)[1].segment_index, 3u);
       }},
      {"read_pending_segment",
       [](Lifecycle& t) {
         auto none = read_pending_segment(t.root(), "abc-1", 2);
         ASSERT_TRUE(none) << none.error();
         EXPECT_FALSE(none->has_value());
         EXPECT_TRUE(read_pending_segment(t.root(), "abc-1", 3)->has_value());
       }},
      {"remove_recording_if_drained",
       [](Lifecycle& t) {
         auto drained = remove_recording_if_drained(t.root(), "abc-1");
         ASSERT_TRUE(drained) << drained.error();
         EXPECT_FALSE(*drained);
       }},
      {"outbox",
       [](Lifecycle& t) {
         auto outbox = native_outbox_status(t.fx.app);
         ASSERT_TRUE(outbox) << outbox.error();
         ASSERT_EQ(outbox->recordings.size(), 1u);
         // Had the missing audio been treated as damage, the recording would be held for a person
         // instead of being delivered.
         EXPECT_FALSE(outbox->recordings[0].needs_manual_attention) << outbox->recordings[0].last_error;
         EXPECT_EQ(outbox->recordings[0].pending_segment_count, 2u);
       }},
      {"get_segments",
       [](Lifecycle& t) {
         auto list = load_recording_segments(t.fx.app, "abc-1");
         ASSERT_TRUE(list) << list.error();
         EXPECT_EQ(list->size(), 2u);
       }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    // Built anew for each reader, since a reader repairs the folder on disk and the next one would
    // otherwise find nothing left to finish.
    fsys::remove_all(dir());
    ASSERT_TRUE(mark_native_capture_started(fx.app, opts));
    for (uint64_t i : {1, 2, 3}) ASSERT_TRUE(store_captured_segment(dir() / "segments", "5e55", "abc-1", captured(i, 8)));
    fsys::remove(dir() / "segments" / "000002.pcm");
    reader.read(*this);
    EXPECT_FALSE(fsys::exists(dir() / "segments" / "000002.json"));
    EXPECT_EQ(*list_pending_segment_indexes(root(), "abc-1"), (std::vector<uint64_t>{1, 3}));
  }
}

TEST_F(Lifecycle, ListingSkipsLinksFilesAndFoldersWithoutRecord) {
  for (const char* uuid : {"b", "A", "-", "ab"}) {
    auto r = full();
    r.id = r.recording_uuid = uuid;
    ASSERT_TRUE(write_recording_json_under_root(root(), r));
  }
  fsys::create_directories(root() / "recordings" / "cafe");
  std::ofstream(root() / "recordings" / "plain") << "x";
  // Following the link would list the record of "b" twice.
  fsys::create_directory_symlink(root() / "recordings" / "b", root() / "recordings" / "link");
  auto listing = list_stored_recordings(root());
  ASSERT_TRUE(listing);
  std::vector<std::string> order;
  for (const auto& r : listing->records) order.push_back(r.recording_uuid);
  // Plain byte order, in which "-" comes before capitals and capitals before small letters.
  EXPECT_EQ(order, (std::vector<std::string>{"-", "A", "ab", "b"}));
  // The folder "cafe" has no recording.json and is passed over silently; being unreadable takes a
  // record that exists but cannot be read.
  EXPECT_TRUE(listing->unreadable.empty());
}

TEST_F(Lifecycle, OneDamagedRecordDoesNotHideTheOthers) {
  auto r = full();
  ASSERT_TRUE(write_recording_json_under_root(root(), r));
  fsys::create_directories(root() / "recordings" / "dead");
  // Valid JSON that lacks required fields. The error must name the missing field, and the listing
  // as a whole must still succeed.
  std::ofstream(root() / "recordings" / "dead" / "recording.json") << R"({"id":"dead"})";
  auto listing = list_stored_recordings(root());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->records.size(), 1u);
  ASSERT_EQ(listing->unreadable.size(), 1u);
  EXPECT_EQ(listing->unreadable[0].folder_name, "dead");
  EXPECT_NE(listing->unreadable[0].error.find("sessionUuid"), std::string::npos);
}

// A stop marker racing the capture worker's heartbeats must not be undone by a heartbeat that
// read the record before the marker wrote it.
TEST_F(Lifecycle, OverlappingWritersNeverLoseAMarker) {
  for (int round = 0; round < 20; ++round) {
    fsys::remove_all(dir());
    ASSERT_TRUE(mark_native_capture_started(fx.app, opts));
    std::atomic<bool> stop{false};
    std::thread heartbeats([&] {
      while (!stop.load()) ASSERT_TRUE(write_native_heartbeat(dir(), opts));
    });
    // The delay grows from 0 to 3800 microseconds over the rounds, so the marker lands at
    // different points of a heartbeat's read and write.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    ASSERT_TRUE(mark_native_stop_requested(fx.app, opts));
    // Leaves time for a heartbeat that overlapped the marker to finish its write, which is the one
    // that could undo it. The join then makes sure no write is under way when the record is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(true);
    heartbeats.join();
    auto r = read();
    EXPECT_EQ(r.status, "stop_requested") << "round " << round;
    EXPECT_TRUE(r.stop_requested_at.has_value());
  }
}

// A capture killed between its audio file and its metadata, and never stopped: after a restart
// its record is finished with every whole segment, the live capture's record is left alone.
TEST_F(Lifecycle, AbandonedCapturesAreFinishedWithEveryWholeSegment) {
  ASSERT_TRUE(mark_native_capture_started(fx.app, opts));
  Path segments = dir() / "segments";
  ASSERT_TRUE(store_captured_segment(segments, opts.session_uuid, opts.recording_uuid, captured(0, 320000)));
  ASSERT_TRUE(store_captured_segment(segments, opts.session_uuid, opts.recording_uuid, captured(1, 320000)));
  std::vector<uint8_t> third(320000, 7);
  ASSERT_TRUE(write_file_atomically(segment_pcm_path(segments, 2), third));  // killed before its metadata
  std::vector<uint8_t> torn(3, 7);
  ASSERT_TRUE(write_file_atomically(segments / "000003.pcm.part", torn));  // not a segment file
  // The last heartbeat is the latest sign of life the record holds, and recovery takes it as both
  // the stop and the closing time.
  const std::string heartbeat = read().last_heartbeat_at;

  NativeCaptureStorageOptions live{"5e55-2", "abc-2", "owner-2"};
  ASSERT_TRUE(mark_native_capture_started(fx.app, live));
  NativeCaptureStorageOptions done{"5e55-3", "abc-3", "owner-3"};
  // Already closed with a count of 1 and no segments on disk. Recovery must not count again and
  // turn that into 0.
  ASSERT_TRUE(mark_native_stop_manifest(fx.app, done, 1, std::nullopt));

  // The second argument names the live capture to leave alone. Of the three records, abc-1 alone
  // is both open and not live, hence the result 1.
  auto finished = recover_abandoned_captures(root(), std::string("abc-2"));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, 1u);

  auto r = read();
  EXPECT_EQ(r.status, "pending_stop");
  // Segments 0 and 1 are complete and segment 2 gets its metadata back from its audio, which makes
  // 3; the .part file adds nothing.
  EXPECT_EQ(r.expected_segment_count, 3u);
  EXPECT_EQ(r.capture_closed_at, heartbeat);
  EXPECT_EQ(r.stop_requested_at, heartbeat);
  EXPECT_FALSE(r.stop_manifest_declared_at);
  auto pending = list_pending_segment_indexes(root(), "abc-1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<uint64_t>{0, 1, 2}));
  auto restored = read_pending_segment(root(), "abc-1", 2);
  ASSERT_TRUE(restored && *restored);
  // Size, length and checksum are worked out from the audio itself. Its bytes are 7 where the
  // other segments hold 1, so a mix-up would show in the checksum.
  EXPECT_EQ((*restored)->byte_size, 320000u);
  EXPECT_EQ((*restored)->duration_ms, 10000u);
  EXPECT_EQ((*restored)->checksum_sha256, sha256_hex(third.data(), third.size()));
  EXPECT_EQ((*restored)->bytes, third);

  auto other = read_recording_under_root(root(), "abc-2");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->status, "active");
  auto closed = read_recording_under_root(root(), "abc-3");
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->expected_segment_count, 1u);

  // A second sweep finds nothing left to finish.
  auto again = recover_abandoned_captures(root(), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);  // abc-2 is no longer live here
  EXPECT_EQ(read().expected_segment_count, 3u);
}

}  // namespace
}  // namespace sarvo::recording::storage
