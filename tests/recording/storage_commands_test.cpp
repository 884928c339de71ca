// The storage commands, the outbox summary and the permission constants through the command
// table, as the interface calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_table.h"
#include "bridge/command_body.h"
#include "recording/storage/records.h"
#include "recording/storage/storage_commands.h"
#include "support/app_fixture.h"

namespace sarvo::recording::storage {
namespace {

namespace fsys = std::filesystem;
using sarvo::testing::AppFixture;

// Each test gets its own app directory and command table, and the helpers send requests through
// that table, so argument parsing is tested along with storage. root() only builds a path; it
// creates nothing, so tests can use it to check what a command wrote.
struct StorageCommands : ::testing::Test {
  AppFixture fx;
  app::CommandTable table = app::build_app_command_table();
  fsys::path root() { return fx.dir.path() / "data" / "recording-audio" / "v2"; }

  app::CommandResult call(const std::string& name, Json payload = Json::object()) {
    return sarvo::testing::call(table, fx.runtime, fx.request(name, std::move(payload)));
  }
  // A failed call is recorded as a test failure and comes back as null Json, so the test can go
  // on. A command may also reply null, so it is the EXPECT, not the returned value, that tells the
  // two apart.
  Json ok(const std::string& name, Json payload = Json::object()) {
    auto r = call(name, std::move(payload));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().dump());
    if (!r) return Json();
    return std::get<Json>(*r);
  }
  // The error must be a JSON string, since get throws on other types. An unexpected success is
  // recorded and gives an empty text.
  std::string err(const std::string& name, Json payload = Json::object()) {
    auto r = call(name, std::move(payload));
    EXPECT_FALSE(r.has_value()) << name;
    return r ? "" : r.error().get<std::string>();
  }
  // A segment's audio as the page reads it: a binary reply.
  app::Bytes bytes_of(const std::string& id) {
    // The reply holds either Json or raw bytes. A missing segment is answered with null Json, so
    // this helper fails for it; tests of missing segments use ok() instead. The checks are EXPECTs
    // because ASSERT cannot be used in a function that returns a value.
    auto r = call("recording_audio_storage_get_segment_bytes", {{"segmentId", id}});
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().dump());
    if (!r) return {};
    auto* bytes = std::get_if<app::Bytes>(&*r);
    EXPECT_NE(bytes, nullptr) << id;
    if (bytes) EXPECT_EQ(app::encode_reply(*r).content_type, "application/octet-stream");
    return bytes ? *bytes : app::Bytes{};
  }
  // A segment sent as the page sends it: one binary body, the metadata line and then the audio.
  app::CommandResult put_binary(const std::string& head, const app::Bytes& audio) {
    // No newline is added here: head must bring its own, which lets a test send a body whose
    // metadata line never ends.
    app::CommandRequest request = fx.request("recording_audio_storage_put_segment");
    app::Bytes body(head.begin(), head.end());
    body.insert(body.end(), audio.begin(), audio.end());
    app::set_payload(request, "application/octet-stream", std::move(body));
    return sarvo::testing::call(table, fx.runtime, std::move(request));
  }
  // A segment sent as JSON text, read as the bridge reads it: the command's byte arrays straight
  // into bytes.
  app::CommandResult put_json(const std::string& text) {
    app::CommandRequest request = fx.request("recording_audio_storage_put_segment");
    // The list of byte-array paths is taken from the command's own table entry, so the body is
    // read with the settings the command was registered with.
    const app::CommandEntry* entry = table.find("recording_audio_storage_put_segment");
    std::vector<app::Bytes> body(1, app::Bytes(text.begin(), text.end()));
    app::set_payload(request, "application/json", std::move(body), entry->byte_arrays);
    return sarvo::testing::call(table, fx.runtime, std::move(request));
  }
  // Works on a copy, so the caller keeps its "bytes". dump() escapes newlines inside strings, so
  // the one added at the end is the only raw newline in the line.
  static std::string head_of(Json segment) {
    segment.erase("bytes");
    return segment.dump() + "\n";
  }
  // Builds a valid record whose id equals its UUID. Keys in extra are applied last, so they can
  // add a field or replace a default, as {"id", "other"} does to break the match.
  static Json rec(const std::string& uuid, Json extra = Json::object()) {
    Json j = {{"id", uuid},          {"sessionUuid", "5e55"},   {"recordingUuid", uuid},
              {"ownerClientId", "o"}, {"status", "recovering"}, {"createdAt", "c"},
              {"updatedAt", "u"},    {"lastHeartbeatAt", "h"},  {"lastError", ""}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  // Size, checksum and id are all worked out from the arguments, so the segment is consistent
  // until a test changes a field. For example seg("cd", 1, {1, 2}) has the id "cd:000001" and a
  // byte_size of 2.
  static Json seg(const std::string& uuid, uint64_t index, std::vector<int> bytes) {
    std::vector<uint8_t> raw(bytes.begin(), bytes.end());
    return {{"id", format_segment_id(uuid, index)},
            {"sessionUuid", "5e55"},
            {"recordingUuid", uuid},
            {"segment_index", index},
            {"byte_size", bytes.size()},
            {"duration_ms", 1},
            {"checksum_sha256", sha256_hex(raw.data(), raw.size())},
            {"bytes", bytes},
            {"createdAt", "c"}};
  }
};

TEST_F(StorageCommands, RecordsRoundTripAndMissingOnesReadAsNull) {
  EXPECT_EQ(ok("recording_audio_storage_get_all_recordings"), Json::array());
  // Listing an untouched store must not create it, whereas the single lookup that follows does
  // create the recordings directory. "----" passes the UUID check and simply is not found; "abcg"
  // fails it because g is not a hex digit.
  EXPECT_FALSE(fsys::exists(root()));
  EXPECT_TRUE(ok("recording_audio_storage_get_recording", {{"recordingUuid", "----"}}).is_null());
  EXPECT_TRUE(fsys::is_directory(root() / "recordings"));
  EXPECT_EQ(err("recording_audio_storage_get_recording", {{"recordingUuid", "abcg"}}), "Recording UUID is invalid.");
  EXPECT_TRUE(ok("recording_audio_storage_prepare").is_null());

  EXPECT_TRUE(ok("recording_audio_storage_put_recording", {{"recording", rec("ab", {{"extra", 1}})}}).is_null());
  auto got = ok("recording_audio_storage_get_recording", {{"recordingUuid", "ab"}});
  // The unknown key "extra" is not kept, and optional fields that were not sent are stored as
  // null. The text comparison also fixes the key order.
  EXPECT_EQ(got.dump(), R"({"id":"ab","sessionUuid":"5e55","recordingUuid":"ab","ownerClientId":"o","status":"recovering",)"
                        R"("createdAt":"c","updatedAt":"u","lastHeartbeatAt":"h","lastError":"","stopRequestedAt":null,)"
                        R"("captureClosedAt":null,"expectedSegmentCount":null,"stopManifestDeclaredAt":null})");
  ok("recording_audio_storage_put_recording", {{"recording", rec("ab", {{"expectedSegmentCount", 7}, {"status", "x"}})}});
  got = ok("recording_audio_storage_get_recording", {{"recordingUuid", "ab"}});
  EXPECT_EQ(got["expectedSegmentCount"], 7);
  EXPECT_EQ(got["status"], "x");

  // Both the UUID and the id are wrong here, and the UUID error is the one reported, so that check
  // comes first.
  EXPECT_EQ(err("recording_audio_storage_put_recording", {{"recording", rec("zz", {{"id", "other"}})}}),
            "Recording UUID is invalid.");
  // The id is compared with its case, so "AB" does not match "ab".
  EXPECT_EQ(err("recording_audio_storage_put_recording", {{"recording", rec("ab", {{"id", "AB"}})}}),
            "Recording local metadata id does not match recordingUuid.");
  EXPECT_FALSE(fsys::exists(root() / "recordings" / "AB"));

  for (const char* u : {"a1", "B2", "-3"}) ok("recording_audio_storage_put_recording", {{"recording", rec(u)}});
  auto all = ok("recording_audio_storage_get_all_recordings");
  std::vector<std::string> order;
  for (auto& r : all) order.push_back(r["recordingUuid"]);
  // The order is by byte value and not alphabetical: '-' sorts before 'B', capitals before small
  // letters, and "a1" before "ab" because digits come before letters.
  EXPECT_EQ(order, (std::vector<std::string>{"-3", "B2", "a1", "ab"}));

  // Deleting a recording twice succeeds both times, so a caller may repeat the call.
  EXPECT_TRUE(ok("recording_audio_storage_delete_recording", {{"recordingUuid", "ab"}}).is_null());
  EXPECT_TRUE(ok("recording_audio_storage_delete_recording", {{"recordingUuid", "ab"}}).is_null());
  EXPECT_FALSE(fsys::exists(root() / "recordings" / "ab"));
}

TEST_F(StorageCommands, SegmentsStoreListAndDelete) {
  // Index 1 is stored before index 0 and then stored again with other bytes. The listing must come
  // back in index order with two entries, the second holding the newer three bytes.
  ok("recording_audio_storage_put_segment", {{"segment", seg("cd", 1, {1, 2})}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("cd", 0, {})}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("cd", 1, {3, 4, 5})}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("ab", 4, {9})}});
  auto list = ok("recording_audio_storage_get_segments", {{"recordingUuid", "cd"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["byte_size"], 0);
  EXPECT_EQ(list[1]["byte_size"], 3);
  // The first 20 characters are enough to show that id is the first key and that the index is
  // padded to six digits.
  EXPECT_EQ(list[1].dump().substr(0, 20), R"({"id":"cd:000001","s)");
  EXPECT_EQ(bytes_of("cd:000000"), app::Bytes{});
  EXPECT_EQ(bytes_of("cd:000001"), (app::Bytes{3, 4, 5}));
  auto all = ok("recording_audio_storage_get_all_segments");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(serialize_segment_metadata_list(*native_storage_get_all_segments(fx.app)), all);
  EXPECT_EQ(all[0]["recordingUuid"], "ab");
  EXPECT_EQ(ok("recording_audio_storage_get_all_recordings"), Json::array());  // no record, only segments

  Json upper = seg("cd", 2, {1});
  upper["checksum_sha256"] = std::string(64, 'A');
  ok("recording_audio_storage_put_segment", {{"segment", upper}});
  Json big = seg("cd", 2, {1});
  // The id still says index 2 while segment_index says 1000000. The two must agree, so the put is
  // refused.
  big["segment_index"] = 1000000;
  EXPECT_EQ(err("recording_audio_storage_put_segment", {{"segment", big}}), "Audio segment id does not match metadata.");

  // The bridge refuses bytes that are not an array of 0..255 before anything is written.
  for (Json bad : {Json("x"), Json::object(), Json::array({256}), Json::array({-1})}) {
    Json s = seg("ef", 0, {});
    s["bytes"] = bad;
    EXPECT_EQ(err("recording_audio_storage_put_segment", {{"segment", s}}).rfind("invalid args `segment`", 0), 0u);
  }
  // No other step of this test uses "ef", so its directory could only come from one of the refused
  // puts.
  EXPECT_FALSE(fsys::exists(root() / "recordings" / "ef"));

  // A segment id is a recording UUID, a colon and a padded index. Each row breaks one part of
  // that: "cd" has no index, "cd:1" is not padded, the third has an extra part and the last has a
  // bad UUID.
  struct {
    Json id;
    std::string error;
  } deletes[] = {
      {"cd", "Audio segment id is missing segment index."},
      {"cd:1", "Audio segment id segment index is invalid."},
      {"cd:000001:x", "Audio segment id has too many parts."},
      {"cg:000001", "Recording UUID is invalid."},
  };
  for (auto& d : deletes) EXPECT_EQ(err("recording_audio_storage_delete_segment", {{"segmentId", d.id}}), d.error);
  // A null id fails while the arguments are read, before the id is parsed, so the error has the
  // bridge's wording.
  EXPECT_EQ(err("recording_audio_storage_delete_segment", {{"segmentId", nullptr}}).rfind("invalid args", 0), 0u);
  // Deleting a segment that is not there is not an error.
  ok("recording_audio_storage_delete_segment", {{"segmentId", "cd:000009"}});
  for (const char* id : {"cd:000000", "cd:000001", "cd:000002"})
    ok("recording_audio_storage_delete_segment", {{"segmentId", id}});
  // Removing the last segment also removes the segments directory, but the recording's own
  // directory stays.
  EXPECT_FALSE(fsys::exists(root() / "recordings" / "cd" / "segments"));
  EXPECT_TRUE(fsys::exists(root() / "recordings" / "cd"));
}

// Both listings reply the segments' records without their audio, in compact form with every key
// in its order, whatever their texts hold; the audio comes one segment at a time as a binary reply.
TEST_F(StorageCommands, SegmentListsReplyRecordsAndTheAudioComesAsBytes) {
  // Index 3 is stored before index 1 to check the sorting. The text mixes characters that JSON
  // must escape with UTF-8 that passes through, and the largest 64-bit duration would lose digits
  // if it were ever handled as a double.
  Json odd = seg("ab", 3, {0, 255, 10});
  odd["sessionUuid"] = "quote\" back\\slash \b\t\n\f\r \x01\x1f\x7f / \xc3\xa9 \xf0\x9f\x98\x80";
  odd["createdAt"] = "\u2028";
  odd["duration_ms"] = UINT64_MAX;
  ok("recording_audio_storage_put_segment", {{"segment", odd}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("ab", 1, {})}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("cd", 0, {7})}});
  Json without = odd;
  without.erase("bytes");
  auto one = ok("recording_audio_storage_get_segments", {{"recordingUuid", "ab"}});
  ASSERT_EQ(one.size(), 2u);
  // Index 1 sorts first, so the odd segment is entry 1. The expected text is put together by hand
  // because comparing parsed values would not fix the key order; U+2028 is expected unescaped.
  EXPECT_EQ(one[1].dump(), R"({"id":"ab:000003","sessionUuid":)" + Json(odd["sessionUuid"]).dump() +
                               R"(,"recordingUuid":"ab","segment_index":3,"byte_size":3,"duration_ms":18446744073709551615,)"
                               R"("checksum_sha256":")" + odd["checksum_sha256"].get<std::string>() +
                               R"(","createdAt":")" "\u2028" R"("})");
  EXPECT_EQ(one[1], without);
  EXPECT_EQ(ok("recording_audio_storage_get_segments", {{"recordingUuid", "ef"}}), Json::array());
  auto all = ok("recording_audio_storage_get_all_segments");
  ASSERT_EQ(all.size(), 3u);
  // The list is sorted by recording and then by index, so the two "ab" segments come before the
  // one of "cd".
  EXPECT_EQ(all[2]["id"], "cd:000000");
  for (const auto& listed : all) EXPECT_FALSE(listed.contains("bytes")) << listed["id"];

  EXPECT_EQ(bytes_of("ab:000003"), (app::Bytes{0, 255, 10}));
  EXPECT_EQ(bytes_of("ab:000001"), app::Bytes{});
  // A well-formed id that is not stored reads as null, whether its recording exists or not. Only a
  // malformed id is an error.
  EXPECT_TRUE(ok("recording_audio_storage_get_segment_bytes", {{"segmentId", "ab:000002"}}).is_null());
  EXPECT_TRUE(ok("recording_audio_storage_get_segment_bytes", {{"segmentId", "ff:000000"}}).is_null());
  EXPECT_EQ(err("recording_audio_storage_get_segment_bytes", {{"segmentId", "ab:2"}}),
            "Audio segment id segment index is invalid.");
  // The part before the colon is checked as a UUID, and dots and slashes are not allowed in one,
  // so this text cannot lead out of the recordings directory.
  EXPECT_EQ(err("recording_audio_storage_get_segment_bytes", {{"segmentId", "../ab:000001"}}), "Recording UUID is invalid.");
  // The stream is a temporary, so the file is flushed and closed before the next call. It now
  // holds one byte where the metadata says three, and both the byte read and the listing compare
  // the two sizes.
  std::ofstream(root() / "recordings" / "ab" / "segments" / "000003.pcm") << "x";
  EXPECT_EQ(err("recording_audio_storage_get_segment_bytes", {{"segmentId", "ab:000003"}}),
            "Audio segment ab:000003 byte size mismatch on disk.");
  EXPECT_EQ(err("recording_audio_storage_get_segments", {{"recordingUuid", "ab"}}),
            "Audio segment ab:000003 byte size mismatch on disk.");
}

// The page sends a segment as one binary body; every check of the JSON form holds for it, and a
// body that is not of the form is refused before anything is written.
TEST_F(StorageCommands, SegmentsArriveAsBinaryBodies) {
  // The audio contains 10, which is a newline, and 13. Only the first newline of the body ends the
  // metadata, so later ones must arrive as audio.
  Json s = seg("ab", 2, {0, 10, 13, 255});
  auto put = put_binary(head_of(s), {0, 10, 13, 255});
  ASSERT_TRUE(put) << put.error().dump();
  EXPECT_EQ(bytes_of("ab:000002"), (app::Bytes{0, 10, 13, 255}));
  Json listed = ok("recording_audio_storage_get_segments", {{"recordingUuid", "ab"}})[0];
  Json without = s;
  without.erase("bytes");
  EXPECT_EQ(listed, without);
  // With an empty segment the body is just the metadata line, and nothing after the newline is
  // valid when byte_size is 0.
  ASSERT_TRUE(put_binary(head_of(seg("ab", 3, {})), {}));
  EXPECT_EQ(bytes_of("ab:000003"), app::Bytes{});

  Json extra = seg("ab", 4, {1});
  extra["bytes"] = Json::array({9, 9});  // a key the record does not know: the body's audio counts
  ASSERT_TRUE(put_binary(extra.dump() + "\n", {1}));
  EXPECT_EQ(bytes_of("ab:000004"), app::Bytes{1});

  // The error is compared as a prefix: parsing failures go on with details that are not fixed
  // here. The first four rows fail while the metadata is read. The last two parse but break a rule
  // of the segment, for example a byte_size of 2 with one byte of audio.
  struct {
    const char* name;
    std::string head;
    app::Bytes audio;
    std::string error;
  } refused[] = {
      {"no metadata line", seg("ef", 0, {}).dump(), {}, "invalid args `segment`"},
      {"metadata not JSON", "{\"id\":\n", {1}, "invalid args `segment`"},
      {"metadata not an object", "[]\n", {}, "invalid args `segment`"},
      {"a field missing", [] { Json j = seg("ef", 0, {}); j.erase("checksum_sha256"); return head_of(j); }(), {},
       "invalid args `segment`"},
      {"byte_size not the audio's length", head_of(seg("ef", 0, {1, 2})), {1}, "Audio segment byte_size does not match bytes length."},
      {"id of another recording", [] { Json j = seg("ef", 0, {}); j["id"] = "ab:000000"; return head_of(j); }(), {},
       "Audio segment id does not match metadata."},
  };
  for (const auto& r : refused) {
    auto result = put_binary(r.head, r.audio);
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().get<std::string>().rfind(r.error, 0), 0u) << r.name << ": " << result.error().dump();
  }
  EXPECT_FALSE(fsys::exists(root() / "recordings" / "ef" / "segments"));
  // Segments 2, 3 and 4 of "ab" are still there, including after the refused body whose id named
  // that recording.
  EXPECT_EQ(ok("recording_audio_storage_get_segments", {{"recordingUuid", "ab"}}).size(), 3u);
}

// A JSON segment's bytes are read straight into bytes; bytes that are not all byte values are
// refused in the words the command gives a parsed value, and nothing is stored.
TEST_F(StorageCommands, AJsonSegmentsBytesAreReadAsBytesAndRefusedInTheSameWords) {
  // The path has two steps, the key "segment" and then "bytes" inside it. It must match the shape
  // of the payload for the array to be read as bytes.
  EXPECT_EQ(table.find("recording_audio_storage_put_segment")->byte_arrays, (std::vector<JsonPath>{{"segment", "bytes"}}));
  auto put = put_json(Json{{"segment", seg("ab", 0, {0, 10, 13, 255})}}.dump());
  ASSERT_TRUE(put) << put.error().dump();
  EXPECT_EQ(bytes_of("ab:000000"), (app::Bytes{0, 10, 13, 255}));
  Json empty = seg("ab", 1, {});
  ASSERT_TRUE(put_json(Json{{"segment", empty}}.dump()));
  EXPECT_EQ(bytes_of("ab:000001"), app::Bytes{});

  // Each `bytes` as text, in a segment whose other fields are right for three bytes.
  const std::string with_three = [&] {
    Json j = seg("ef", 0, {1, 2, 3});
    j.erase("bytes");
    std::string text = Json{{"segment", j}}.dump();
    // The dump ends in two braces, one closing the segment and one the outer object. Both are cut
    // off, the bytes key is added inside the segment, and the braces are put back. BYTES stands
    // where each case's text goes.
    return text.substr(0, text.size() - 2) + R"(,"bytes":BYTES}})";
  }();
  // All rows but the last fail because of a value's type or range. In "too_few" the array itself
  // is fine, but it has two bytes where byte_size says 3, so it gets past the reading and fails
  // the length check.
  struct {
    const char* name;
    std::string bytes;
    std::string error;
  } refused[] = {
      {"over_255", "[1,2,300]", "invalid value: integer `300`, expected u8"},
      {"negative", "[1,-2,3]", "invalid value: integer `-2`, expected u8"},
      {"float", "[1,2.0,3]", "invalid type: floating point `2.0`, expected u8"},
      {"string", R"([1,"2",3])", R"(invalid type: string "2", expected u8)"},
      {"null", "[1,null,3]", "invalid type: null, expected u8"},
      {"nested", "[1,[2],3]", "invalid type: sequence, expected u8"},
      {"not_an_array", R"("AQID")", R"(invalid type: string "AQID", expected a sequence)"},
      {"an_object", "{}", "invalid type: map, expected a sequence"},
      {"too_few", "[1,2]", "Audio segment byte_size does not match bytes length."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string text = with_three;
    text.replace(text.find("BYTES"), 5, r.bytes);
    auto typed = put_json(text);
    ASSERT_FALSE(typed);
    // The same text now goes the other way: parsed into a tree first and passed as an ordinary
    // payload. Both errors must be equal in full, so a caller cannot tell which way its bytes were
    // read; the find below then pins the wording itself.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value());
    auto as_tree = call("recording_audio_storage_put_segment", *parsed);
    ASSERT_FALSE(as_tree);
    EXPECT_EQ(typed.error(), as_tree.error());
    EXPECT_NE(typed.error().get<std::string>().find(r.error), std::string::npos) << typed.error().dump();
  }
  EXPECT_FALSE(fsys::exists(root() / "recordings" / "ef" / "segments"));
}

TEST_F(StorageCommands, DamagedFilesStayLocalToTheirRecording) {
  ok("recording_audio_storage_put_recording", {{"recording", rec("aa")}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("aa", 0, {1, 2})}});
  ok("recording_audio_storage_put_segment", {{"segment", seg("bb", 0, {1, 2})}});
  ok("recording_audio_storage_put_recording", {{"recording", rec("bb")}});
  // Three kinds of damage are set up: "bb" has a one-byte file where two were recorded, "cc" has a
  // record that is not complete JSON, and "dd" has a readable record that names a UUID other than
  // its directory.
  std::ofstream(root() / "recordings" / "bb" / "segments" / "000000.pcm") << "x";
  fsys::create_directories(root() / "recordings" / "cc");
  std::ofstream(root() / "recordings" / "cc" / "recording.json") << "{";
  fsys::create_directories(root() / "recordings" / "dd");
  Json sneaky = rec("dd");
  sneaky["id"] = sneaky["recordingUuid"] = "../dd";
  std::ofstream(root() / "recordings" / "dd" / "recording.json") << sneaky.dump();

  EXPECT_EQ(err("recording_audio_storage_get_segments", {{"recordingUuid", "bb"}}),
            "Audio segment bb:000000 byte size mismatch on disk.");
  // Asking for the damaged recording alone is an error, but the listing of all segments leaves
  // "bb" out and still returns the one of "aa".
  EXPECT_EQ(ok("recording_audio_storage_get_all_segments").size(), 1u);
  // The three are "aa", "bb" and the record naming "../dd". Only "cc" is left out, since its
  // record cannot be parsed.
  EXPECT_EQ(ok("recording_audio_storage_get_all_recordings").size(), 3u);

  auto outbox = ok("recording_native_outbox_status");
  EXPECT_EQ(outbox["recording_count"], 3);
  // Entries are sorted by the UUID in the record, and '.' comes before letters, so "../dd" is
  // first. Its bad UUID becomes that entry's last_error and does not fail the whole summary.
  EXPECT_EQ(outbox["recordings"][0]["recording_uuid"], "../dd");
  EXPECT_EQ(outbox["recordings"][0]["last_error"], "Recording UUID is invalid.");
  // With the first entry removed, index 0 is "aa" and index 1 is "bb".
  outbox["recordings"].erase(0);
  EXPECT_EQ(outbox["recordings"][0]["pending_segment_count"], 1);
  EXPECT_EQ(outbox["recordings"][0]["should_upload_segments"], true);
  // The size mismatch that fails a direct listing shows up here as a flag and a text on this one
  // recording, while "aa" stays ready to upload.
  EXPECT_EQ(outbox["recordings"][1]["needs_manual_attention"], true);
  EXPECT_EQ(outbox["recordings"][1]["last_error"], "Audio segment bb:000000 byte size mismatch on disk.");
}

TEST_F(StorageCommands, EveryCommandOfTheNativePathIsRegistered) {
  for (const char* name :
       {"audio_v3_microphone_permission_status", "audio_v3_microphone_permission_request",
        "recording_microphone_permission_status", "recording_microphone_permission_request", "recording_power_acquire",
        "recording_power_release", "recording_power_status", "recording_native_capture_start",
        "recording_native_capture_stop", "recording_native_capture_status", "recording_native_outbox_status",
        "recording_native_sync_configure", "recording_native_sync_status", "recording_native_sync_clear",
        "recording_native_sync_worker_start", "recording_native_sync_worker_stop", "recording_native_sync_worker_status",
        "recording_native_sync_worker_flush_once", "recording_audio_storage_prepare",
        "recording_audio_storage_put_recording", "recording_audio_storage_get_recording",
        "recording_audio_storage_get_all_recordings", "recording_audio_storage_delete_recording",
        "recording_audio_storage_put_segment", "recording_audio_storage_get_segments",
        "recording_audio_storage_get_all_segments", "recording_audio_storage_get_segment_bytes",
        "recording_audio_storage_delete_segment"}) {
    const auto* entry = table.find(name);
    // This has to be an ASSERT, because entry is dereferenced on the next line.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->mode, app::Mode::Sync) << name;
  }
}

TEST_F(StorageCommands, OutboxOfAnEmptyStoreAndPermissionConstants) {
  EXPECT_EQ(ok("recording_native_outbox_status").dump(),
            R"({"recording_count":0,"pending_recording_count":0,"pending_segment_count":0,"recordings":[]})");
  for (const char* name : {"audio_v3_microphone_permission_status", "audio_v3_microphone_permission_request",
                           "recording_microphone_permission_status", "recording_microphone_permission_request"}) {
    auto req = fx.request(name);
    // The payload is raw bytes and not JSON. The commands still answer, so they do not depend on
    // their arguments.
    req.payload = app::Bytes{1, 2};
    auto r = sarvo::testing::call(table, fx.runtime, std::move(req));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Json>(*r).dump(),
              R"({"supported":true,"platform":"linux","status":"granted","granted":true,"can_prompt":false})");
  }
}

// The rows are filled in by position, so the order of these fields matters. An empty expected
// means the total is not known yet, and the missing ranges include both ends.
struct OutboxCase {
  const char* name;
  std::string status;
  std::vector<uint64_t> indexes;
  std::optional<uint64_t> expected;
  bool closed, declared;
  uint64_t count, contiguous;
  std::vector<std::pair<uint64_t, uint64_t>> missing;
  bool upload, declare, attention;
};

TEST(OutboxSummary, CountsRangesAndFlags) {
  // In "gaps", segments 0, 1, 2 and 5 of 8 are present: the run from zero is 3 long, and 3-4 and
  // 6-7 are missing. In "head_missing" there is no segment 0, so the run is 0. "duplicates" starts
  // at 4 but reports nothing missing, because no total is known. "zero_expected" is closed with
  // nothing left to send, so the stop manifest is due; in "declared" that has already been done.
  const OutboxCase cases[] = {
      {"active_empty", "active", {}, {}, false, false, 0, 0, {}, false, false, false},
      {"gaps", "active", {0, 1, 2, 5}, 8, false, false, 4, 3, {{3, 4}, {6, 7}}, true, false, false},
      {"head_missing", "active", {2, 3}, 2, false, false, 2, 0, {{0, 1}}, true, false, false},
      {"nothing_local", "pending_stop", {}, 3, false, false, 0, 0, {{0, 2}}, false, false, false},
      {"zero_expected", "pending_stop", {}, 0, true, false, 0, 0, {}, false, true, false},
      {"duplicates", "active", {4, 4}, {}, false, false, 1, 0, {}, true, false, false},
      {"failed", "failed", {0}, {}, false, false, 1, 1, {}, false, false, true},
      {"declared", "pending_stop", {}, 2, true, true, 0, 0, {{0, 1}}, false, false, false},
  };
  for (const auto& c : cases) {
    StoredRecording r;
    r.recording_uuid = "ab";
    r.status = c.status;
    r.expected_segment_count = c.expected;
    if (c.closed) r.capture_closed_at = "t";
    if (c.declared) r.stop_manifest_declared_at = "t";
    std::vector<std::pair<uint64_t, uint64_t>> segs;
    // Each listed segment counts as 10 bytes, so the expected byte total follows from the number
    // of indexes.
    for (auto i : c.indexes) segs.emplace_back(i, 10);
    auto e = summarize_outbox_recording(r, segs);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.pending_segment_count, c.count);
    // Bytes are summed over the listed entries, while the count above is of distinct indexes. For
    // {4, 4} that gives a count of 1 but 20 bytes.
    EXPECT_EQ(e.pending_segment_bytes, 10 * c.indexes.size());
    EXPECT_EQ(e.contiguous_pending_segment_count, c.contiguous);
    EXPECT_EQ(e.missing_local_segment_ranges, c.missing);
    EXPECT_EQ(e.should_upload_segments, c.upload);
    EXPECT_EQ(e.should_declare_stop_manifest, c.declare);
    EXPECT_EQ(e.needs_manual_attention, c.attention);
    // max_element returns end() for an empty list, which must not be dereferenced, so the last
    // index is checked only when there are segments. In "gaps" it is 5, past the end of the
    // unbroken run.
    if (!c.indexes.empty()) {
      EXPECT_EQ(e.last_pending_segment_index, *std::max_element(c.indexes.begin(), c.indexes.end()));
    }
  }
}

}  // namespace
}  // namespace sarvo::recording::storage
