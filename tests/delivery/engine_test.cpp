// Delivery passes over a real store against the development service: the fault matrix (each
// failure kind at each request kind) and the pass's edge cases.
#include <gtest/gtest.h>

#include <thread>

#include "delivery/delivery_support.h"

namespace sarvo::delivery_test {
namespace {

namespace cfg = dl::config;
using dw::DeliveryStats;

// Runs delivery passes one at a time on the test's own thread, so each test decides what lies on
// disk and at the service before a pass and reads the counters right after it. The service is
// shared by the suite and reset for each test, while the store, the client and the pass memory are
// new. Requests go through a wrapper around the real HTTP client that lists what was sent. The
// lease in the client, the disavowal and the memory carry over from pass to pass, which the tests
// on heartbeats, retries and revocation rely on.
class DeliveryEngineTest : public TokenSafeTest {
 protected:
  // The token is signed in once for the suite, so the tests rely on reset_service() leaving that
  // session valid.
  static void SetUpTestSuite() {
    svc_ = new testing::DevService();
    svc_->sign_in(kToken);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    reset_service(*svc_);
    root_ = dir_.path() / "recording-audio" / "v3";
    // The limit of one second is tied to the timeout fault, which delays its answer by 1,300 ms;
    // raising it above that would turn the fault into another kind.
    auto made = http::make_http_client(http::ClientOptions{std::chrono::milliseconds(1000)});
    faulty_ = std::make_shared<http::FaultInjectingClient>(*made);
    client_ = make_client(svc_->base_url(), faulty_);
  }
  // A pass that fails as a whole is recorded as a test failure and returned as all zeros, so the
  // caller's checks still run.
  DeliveryStats pass() {
    auto r = dw::delivery_engine_pass(root_, client_, disavowal_, memory_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(DeliveryStats{});
  }
  // An error while listing also gives an empty list, so an empty result alone does not prove that
  // the files were delivered.
  std::vector<store::SegmentFile> files(const std::string& id) {
    return store::v3_list_segment_files(root_ / id).value_or(std::vector<store::SegmentFile>{});
  }
  // Answers "removed" for a missing manifest and also for one that cannot be read; tests that need
  // the folder gone ask the file system as well.
  std::string manifest_status(const std::string& id) {
    auto m = store::v3_read_manifest(root_ / id);
    if (!m || !*m) return "removed";
    return (*m)->status;
  }
  // Counts requests since the last clear_sent() by a part of their URL. With the id in front, as
  // in "/gone/segments/status/", the count narrows to one recording.
  std::size_t requests_to(const std::string& part) {
    std::size_t n = 0;
    for (auto& s : faulty_->sent())
      if (s.url.find(part) != std::string::npos) ++n;
    return n;
  }

  static testing::DevService* svc_;
  testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<http::FaultInjectingClient> faulty_;
  // Holds the credential lease. Once that is revoked, a new client is needed before a pass sends
  // again.
  dl::DeliveryClient client_;
  audio_v3::recording::server_disavowal::ServerDisavowal disavowal_;
  dw::DeliveryPassMemory memory_;
};
testing::DevService* DeliveryEngineTest::svc_ = nullptr;

// ---- the fault matrix ----

enum class Fail { Drop, Timeout, S401, S403, S429, S500, Closed, S404 };
const char* fail_name(Fail f) {
  switch (f) {
    case Fail::Drop: return "network_cut";
    case Fail::Timeout: return "timeout";
    case Fail::S401: return "401";
    case Fail::S403: return "403";
    case Fail::S429: return "429";
    case Fail::S500: return "500";
    case Fail::Closed: return "segments_closed";
    case Fail::S404: return "404";
  }
  return "?";
}
// Describes one fault by method and part of the path, so other requests of the same pass go
// through untouched.
Json fault_json(Fail f, const std::string& method, const std::string& path) {
  Json j{{"method", method}, {"pathIncludes", path}};
  switch (f) {
    // Twice: libcurl sends a request once more on a fresh connection when a reused one closes
    // before any answer byte (the stale keep-alive race); a real cut fails that one too.
    case Fail::Drop: j["drop"] = true; j["count"] = 2; break;
    case Fail::Timeout: j["delayMs"] = 1300; j["drop"] = true; break;  // the client gives up at 1 s
    case Fail::S401: j["status"] = 401; break;
    case Fail::S403: j["status"] = 403; break;
    case Fail::S429: j["status"] = 429; break;
    case Fail::S500: j["status"] = 500; break;
    // The body's code is what sets this refusal apart from other conflicts: the matrix expects a
    // block or a settled cancellation because of it.
    case Fail::Closed: j["status"] = 409; j["body"] = {{"code", "recording_segments_closed"}}; break;
    case Fail::S404: j["status"] = 404; break;
  }
  return j;
}

// Each value stands for one group of checks in the switch of FaultMatrix; a new value needs its
// own case there.
enum class Outcome {
  Retry,        // counted retryable, nothing lost, a clean pass then delivers
  Revoked,      // the lease is revoked and no storage change follows
  Blocked,      // marked blocked, files kept, incident reported
  Settled,      // cancellation settled: folder removed
  GoesOn,       // counted terminal (stop refused as closed) and the pass still uploads
  RetryGoesOn,  // heartbeat failure: counted retryable, the pass still uploads
};

struct MatrixRow {
  std::string request;  // heartbeat, segment_status, stop, cancel, upload_url, presigned, confirm
  Fail fail;
  Outcome outcome;
};

struct RequestSetup {
  std::string method, path, status;  // the recording's manifest status for this request kind
};
// The manifest status steers the pass to the wanted request: a heartbeat goes out for a recording
// in progress, a cancel for a cancelled one, the others for a stopped one. Any name not listed
// falls through to the confirmation, so a new request kind needs its own line.
RequestSetup setup_for(const std::string& request) {
  if (request == "heartbeat") return {"POST", "/heartbeat/", "recording"};
  if (request == "segment_status") return {"GET", "/segments/status/", "stopped"};
  if (request == "stop") return {"POST", "/stop/", "stopped"};
  if (request == "cancel") return {"POST", "/cancel/", "cancelled"};
  if (request == "upload_url") return {"POST", "/segments/upload-url/", "stopped"};
  if (request == "presigned") return {"PUT", "/__upload/", "stopped"};
  return {"POST", "/segments/complete/", "stopped"};
}

// Eight faults at seven request kinds give 56 rows. A 401 revokes the lease at each kind except
// the presigned upload.
std::vector<MatrixRow> matrix() {
  std::vector<MatrixRow> rows;
  const std::vector<Fail> all = {Fail::Drop, Fail::Timeout, Fail::S401, Fail::S403,
                                 Fail::S429, Fail::S500,    Fail::Closed, Fail::S404};
  for (Fail f : all) {
    bool revokes = f == Fail::S401;
    rows.push_back({"heartbeat", f, revokes ? Outcome::Revoked : Outcome::RetryGoesOn});
    rows.push_back({"segment_status", f, revokes ? Outcome::Revoked : Outcome::Retry});
    // A stop refused as closed is no obstacle to the segments, so the pass goes on; the other
    // failures here end the work on this recording until the next pass.
    rows.push_back({"stop", f, revokes ? Outcome::Revoked : f == Fail::Closed ? Outcome::GoesOn : Outcome::Retry});
    // For a cancellation, "closed" and "not found" both mean that nothing is left to cancel, so
    // the local folder may go.
    rows.push_back({"cancel", f,
                    revokes ? Outcome::Revoked : (f == Fail::Closed || f == Fail::S404) ? Outcome::Settled : Outcome::Retry});
    // Only the explicit closed code blocks. A 404 here is retried, unlike at the cancellation.
    rows.push_back({"upload_url", f, revokes ? Outcome::Revoked : f == Fail::Closed ? Outcome::Blocked : Outcome::Retry});
    // Object storage: a 401 does not revoke, and its kind follows the status alone.
    rows.push_back({"presigned", f, Outcome::Retry});
    rows.push_back({"confirm", f, revokes ? Outcome::Revoked : f == Fail::Closed ? Outcome::Blocked : Outcome::Retry});
  }
  return rows;
}

TEST_F(DeliveryEngineTest, FaultMatrix) {
  int n = 0;
  for (const auto& row : matrix()) {
    SCOPED_TRACE(row.request + " x " + fail_name(row.fail));
    reset_service(*svc_);
    // A new id for each row, m0 to m55: the pass memory lives on through the loop, and a reused id
    // would fall within the 30 seconds in which no second heartbeat is sent.
    std::string id = "m" + std::to_string(n++);
    auto setup = setup_for(row.request);
    declare(*svc_, id, "recording");
    // A cancelled recording is written without segments, the others with two, which is where the
    // expected two uploads come from.
    auto rec = write_recording(root_, {id, setup.status, setup.status == "cancelled" ? 0u : 2u});
    // A row with a 401 leaves its lease revoked, so each row starts with a new client.
    client_ = make_client(svc_->base_url(), faulty_);
    // Injected just before the pass, after the recording is declared, so that the pass is what
    // meets the fault.
    svc_->inject(fault_json(row.fail, setup.method, setup.path));
    faulty_->clear_sent();

    DeliveryStats s = pass();
    // The state is captured before the clean passes further down change it.
    bool lease_active = cfg::credential_lease_active(*client_.lease);
    auto left = files(id);
    std::string status = manifest_status(id);
    Json service = service_recording(*svc_, id);

    switch (row.outcome) {
      case Outcome::Retry:
        EXPECT_GE(s.retryable_error_count, 1u);
        EXPECT_EQ(s.terminal_error_count, 0u);
        // Zero uploads holds for a failed status query or stop too: the pass does not go on to the
        // segments after them.
        EXPECT_EQ(s.uploaded_segment_count, 0u);
        EXPECT_TRUE(lease_active);
        EXPECT_EQ(left.size(), rec.checksums.size());
        EXPECT_EQ(status, setup.status);
        break;
      case Outcome::RetryGoesOn:
        // Exactly one error and both segments uploaded: a failed heartbeat does not hold back the
        // audio.
        EXPECT_EQ(s.retryable_error_count, 1u);
        EXPECT_EQ(s.heartbeat_count, 0u);
        EXPECT_EQ(s.uploaded_segment_count, 2u);
        EXPECT_TRUE(left.empty());
        break;
      case Outcome::Revoked:
        EXPECT_GE(s.retryable_error_count, 1u);
        EXPECT_FALSE(lease_active);
        // Counts cannot be negative, so a sum of zero proves each of the five to be zero: after
        // the revocation nothing was changed on disk.
        EXPECT_EQ(s.uploaded_segment_count + s.dropped_confirmed_segment_count + s.blocked_recording_count +
                      s.cancelled_recording_count + s.deleted_recording_count,
                  0u);
        EXPECT_EQ(left.size(), rec.checksums.size());
        EXPECT_EQ(status, setup.status);
        break;
      case Outcome::Blocked:
        EXPECT_EQ(s.blocked_recording_count, 1u);
        EXPECT_EQ(s.terminal_error_count, 1u);
        EXPECT_EQ(left.size(), rec.checksums.size());
        EXPECT_EQ(status, "blocked");
        // Checked with ASSERT because the next lines read the first entry.
        ASSERT_EQ(service["incidents"].size(), 1u);
        EXPECT_EQ(service["incidents"][0]["code"], "tauri_delivery_blocked");
        EXPECT_EQ(service["incidents"][0]["details"]["reason"], "server_manifest_closed");
        break;
      case Outcome::Settled:
        EXPECT_EQ(s.cancelled_recording_count, 1u);
        // The refusal is taken as the answer hoped for and does not count as an error.
        EXPECT_EQ(s.retryable_error_count, 0u);
        EXPECT_EQ(status, "removed");
        EXPECT_FALSE(fs::exists(rec.folder));
        break;
      case Outcome::GoesOn:
        EXPECT_EQ(s.terminal_error_count, 1u);
        EXPECT_EQ(s.declared_stop_count, 0u);
        EXPECT_EQ(s.uploaded_segment_count, 2u);
        EXPECT_TRUE(left.empty());
        break;
    }

    // What was only retried is delivered by the next clean passes (the worker waits the back-off
    // in between); a revoked lease sends nothing more.
    if (row.outcome == Outcome::Retry || row.outcome == Outcome::RetryGoesOn || row.outcome == Outcome::GoesOn) {
      // Up to three passes, as one uploads and a later one learns that the service has closed the
      // segments and removes the folder. For a recording in progress the folder stays, so all
      // three run.
      for (int i = 0; i < 3 && fs::exists(rec.folder); ++i) pass();
      if (setup.status == "recording") {
        EXPECT_TRUE(files(id).empty());
      } else {
        EXPECT_FALSE(fs::exists(rec.folder)) << "not delivered after retries";
        // A cancelled recording has no audio to compare, so its missing folder is the whole
        // result.
        if (setup.status == "stopped") expect_delivered(*svc_, rec, false);
      }
    } else if (row.outcome == Outcome::Revoked) {
      faulty_->clear_sent();
      // The same client with its revoked lease: the recording is still scanned, but no request
      // leaves.
      auto again = pass();
      EXPECT_TRUE(faulty_->sent().empty());
      EXPECT_EQ(again.scanned_recording_count, 1u);
      EXPECT_EQ(files(id).size(), rec.checksums.size());
    }
    std::error_code ec;
    // Leaves the root empty for the next row; the scan count of 1 above depends on it.
    fs::remove_all(rec.folder, ec);
  }
}

// ---- edge cases of a pass ----

TEST_F(DeliveryEngineTest, EmptyRootAndRevokedLease) {
  // The root directory has not been created yet. That counts as having no recordings, not as an
  // error.
  EXPECT_EQ(pass(), DeliveryStats{});
  // An entry without a folder, which the pass must drop even though the revoked lease stops it
  // from sending.
  memory_.heartbeat_map["gone"] = 1;
  write_recording(root_, {"a", "stopped", 1});
  write_recording(root_, {"b", "recording", 1});
  cfg::revoke_credential_lease(*client_.lease);
  faulty_->clear_sent();
  DeliveryStats s = pass();
  // Comparing the whole struct also checks that the counters not named here are zero.
  EXPECT_EQ(s, (DeliveryStats{.scanned_recording_count = 2}));
  EXPECT_TRUE(faulty_->sent().empty());
  EXPECT_TRUE(memory_.heartbeat_map.empty());
}

TEST_F(DeliveryEngineTest, DeliversAStoppedRecordingAndRemovesItsFolder) {
  declare(*svc_, "full");
  auto rec = write_recording(root_, {"full", "stopped", 4, 320000, 1234});
  DeliveryStats first = pass();
  EXPECT_EQ(first.declared_stop_count, 1u);
  EXPECT_EQ(first.uploaded_segment_count, 4u);
  EXPECT_EQ(first.deleted_recording_count, 0u);  // the closing is learnt in the next pass
  EXPECT_TRUE(fs::exists(rec.folder));
  DeliveryStats second = pass();
  EXPECT_EQ(second.deleted_recording_count, 1u);
  // The stop is not declared again, since the service already knows it.
  EXPECT_EQ(second.declared_stop_count, 0u);
  EXPECT_FALSE(fs::exists(rec.folder));
  expect_delivered(*svc_, rec);
  Json service = service_recording(*svc_, "full");
  EXPECT_EQ(service["stop_segment_count"], 4);
  EXPECT_FALSE(service["audio_segments_closed_at"].is_null());
}

TEST_F(DeliveryEngineTest, ConfirmedSegmentsAreDroppedAndTheFolderGoesInOnePass) {
  declare(*svc_, "conf");
  auto rec = write_recording(root_, {"conf", "stopped", 3});
  pass();  // uploads and confirms; the service closes the segments
  // The files come back, as after a crash between confirmation and local deletion.
  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(store::v3_write_atomically(rec.folder, store::v3_segment_file_name(i), wav_bytes(3200, 9)).has_value());
  // Cleared so that the count of upload requests covers the next pass alone.
  faulty_->clear_sent();
  // The service's status answer already lists the three segments as confirmed and the recording as
  // closed, so one pass can delete the files and then the folder without asking for an upload URL.
  DeliveryStats s = pass();
  EXPECT_EQ(s.dropped_confirmed_segment_count, 3u);
  EXPECT_EQ(s.deleted_recording_count, 1u);
  EXPECT_EQ(s.uploaded_segment_count, 0u);
  EXPECT_EQ(requests_to("/upload-url/"), 0u);
  EXPECT_FALSE(fs::exists(rec.folder));
  expect_delivered(*svc_, rec);
}

TEST_F(DeliveryEngineTest, ResidueIsPurgedOnlyWhenOlderThanSevenDays) {
  uint64_t now = sarvo::epoch_ms_now();
  declare(*svc_, "old_cancel");
  declare(*svc_, "young_cancel");
  declare(*svc_, "old_block");
  // Seven days are 604,800,000 ms, and this one is 1 ms older.
  write_recording(root_, {"old_cancel", "cancelled", 0, 3200, 0, true, 0, 0, now - 604'800'001});
  // Ten seconds short of seven days. The margin keeps it young while the files are written and the
  // pass gets to it.
  write_recording(root_, {"young_cancel", "cancelled", 0, 3200, 0, true, 0, 0, now - 604'800'000 + 10'000});
  write_recording(root_, {"old_block", "blocked", 1, 3200, 0, false, 0, 0, now - 8 * 86'400'000ull});
  write_recording(root_, {"young_block", "blocked", 1, 3200, 0, false, 0, 0, now - 86'400'000});
  DeliveryStats s = pass();
  // The two old ones. The young cancelled folder disappears as well, but through an ordinary
  // cancellation, which is why the request counts below tell the two ways apart.
  EXPECT_EQ(s.expired_residue_count, 2u);
  EXPECT_EQ(s.cancelled_recording_count, 1u);
  EXPECT_FALSE(fs::exists(root_ / "old_cancel"));
  EXPECT_FALSE(fs::exists(root_ / "old_block"));
  EXPECT_FALSE(fs::exists(root_ / "young_cancel"));
  EXPECT_TRUE(fs::exists(root_ / "young_block"));
  // The purge reports an incident but sends no cancellation.
  EXPECT_EQ(requests_to("/old_cancel/cancel/"), 0u);
  EXPECT_EQ(requests_to("/young_cancel/cancel/"), 1u);
  EXPECT_EQ(requests_to("/young_block/"), 0u);
  auto incident = service_recording(*svc_, "old_cancel")["incidents"][0];
  EXPECT_EQ(incident["code"], "tauri_local_residue_purged");
  // The age is given in whole days and as text: 604,800,001 ms divided by 86,400,000 gives "7".
  EXPECT_EQ(incident["details"], (Json{{"age_days", "7"}, {"residue_status", "cancelled"}}));
  EXPECT_EQ(service_recording(*svc_, "old_block")["incidents"][0]["details"]["age_days"], "8");
  EXPECT_EQ(logged("audio_v3 delivery: purged expired local residue old_block (status=blocked, age_days=8)."), 1u);
}

TEST_F(DeliveryEngineTest, HeartbeatsAtMostEveryThirtySecondsAndDisavowal) {
  declare(*svc_, "live");
  write_recording(root_, {"live", "recording", 0});
  DeliveryStats s1 = pass();
  EXPECT_EQ(s1.heartbeat_count, 1u);
  EXPECT_EQ(requests_to("/segments/status/"), 0u);  // no segment files yet
  pass();
  // Still the one from the first pass, as the second follows within 30 seconds.
  EXPECT_EQ(requests_to("/heartbeat/"), 1u);

  declare(*svc_, "gone");
  write_recording(root_, {"gone", "recording", 2});
  control(*svc_, "POST", "/__control/v3/recordings/gone/status", Json{{"status", "stopped"}});
  faulty_->clear_sent();
  DeliveryStats s2 = pass();
  // This one belongs to "gone"; "live" is still inside its 30 seconds. A heartbeat answered with a
  // disowning status counts as sent.
  EXPECT_EQ(s2.heartbeat_count, 1u);
  EXPECT_TRUE(audio_v3::recording::server_disavowal::server_disavowal_matches(disavowal_, "gone"));
  // Once disowned, the recording gets no segment steps in the same pass.
  EXPECT_EQ(requests_to("/gone/segments/status/"), 0u);
  Json incidents = service_recording(*svc_, "gone")["incidents"];
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["code"], "tauri_server_invalidated_recording");
  EXPECT_EQ(incidents[0]["details"]["server_status"], "stopped");
  // Within 30 s the next pass goes to the segment steps: the service no longer accepts audio.
  DeliveryStats s3 = pass();
  EXPECT_EQ(s3.blocked_recording_count, 1u);
  EXPECT_EQ(manifest_status("gone"), "blocked");
  // Another disowned id replaces the held one and is reported; the same id again is not.
  write_recording(root_, {"gone2", "recording", 1});
  declare(*svc_, "gone2", "closed_by_server");
  pass();
  EXPECT_TRUE(audio_v3::recording::server_disavowal::server_disavowal_matches(disavowal_, "gone2"));
  // One id is held at a time, so the newer one displaces the older.
  EXPECT_FALSE(audio_v3::recording::server_disavowal::server_disavowal_matches(disavowal_, "gone"));
  // Lifts the 30-second wait, so the next pass sends a second heartbeat for "gone2" and hears the
  // same answer. Two heartbeats with one incident show that the repetition is not reported.
  memory_.heartbeat_map.clear();
  pass();
  EXPECT_EQ(service_recording(*svc_, "gone2")["heartbeats"], 2);
  EXPECT_EQ(service_recording(*svc_, "gone2")["incidents"].size(), 1u);
}

TEST_F(DeliveryEngineTest, ServiceThatNoLongerAcceptsAudioBlocksBeforeAnyUpload) {
  // The third argument is the status at the service, while the local manifest written next says
  // "stopped".
  declare(*svc_, "failed", "failed");
  write_recording(root_, {"failed", "stopped", 2});
  DeliveryStats s = pass();
  EXPECT_EQ(s.blocked_recording_count, 1u);
  EXPECT_EQ(requests_to("/upload-url/"), 0u);
  EXPECT_EQ(manifest_status("failed"), "blocked");
  EXPECT_EQ(files("failed").size(), 2u);
  EXPECT_EQ(logged("audio_v3 delivery: recording failed has unconfirmed local segments but the server manifest is "
                   "closed; marking it blocked and leaving it on disk."),
            1u);
  // A confirmation refused as closed blocks too and keeps the remaining files.
  declare(*svc_, "conf_closed");
  write_recording(root_, {"conf_closed", "stopped", 3});
  // Bound to one recording by its id in the path, so no other confirmation is refused.
  svc_->inject(Json{{"pathIncludes", "/conf_closed/segments/complete/"}, {"status", 409},
                    {"body", {{"code", "recording_segments_closed"}}}});
  pass();
  EXPECT_EQ(manifest_status("conf_closed"), "blocked");
  // The bytes of segment 0 were uploaded, yet its file stays: a file is given up after its
  // confirmation, not after its upload.
  EXPECT_EQ(files("conf_closed").size(), 3u);
  EXPECT_EQ(logged("audio_v3 delivery: upload of segment 0 of conf_closed refused as terminal."), 1u);
}

TEST_F(DeliveryEngineTest, SegmentShapes) {
  declare(*svc_, "empty_pcm");
  {
    auto h = store::v3_create_recording_in(root_, "empty_pcm");
    ASSERT_TRUE(h.has_value());
    // A file of a bare header without samples. It is valid and goes out, unlike the files shorter
    // than a header in the next test.
    ASSERT_TRUE(store::v3_write_segment_file(*h, 0, wav_bytes(0, 1)).has_value());
    ASSERT_TRUE(store::v3_write_manifest(*h, "stopped").has_value());
  }
  store::v3_write_delivery_context(root_ / "empty_pcm", {"s", kInstance});
  DeliveryStats s = pass();
  EXPECT_EQ(s.uploaded_segment_count, 1u);
  Json seg = service_recording(*svc_, "empty_pcm")["segments"][0];
  // The size counts the samples without the WAV header, hence 0.
  EXPECT_EQ(seg["byte_size"], 0);
  EXPECT_EQ(seg["checksum_sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A recording with a malformed segment: the others go out, it is reported, and once capture has
// ended the recording is marked blocked instead of being retried in every pass.
TEST_F(DeliveryEngineTest, MalformedSegmentsLeadToBlocked) {
  // One byte on either side of the 44-byte header: 43 is too short for it, while 45 leaves a
  // single byte, half a 16-bit sample.
  for (std::size_t bad_size : {43u, 45u}) {
    std::string id = "bad" + std::to_string(bad_size);
    declare(*svc_, id);
    auto rec = write_recording(root_, {id, "recording", 3});
    std::vector<uint8_t> bad(bad_size, 0);
    // Overwrites the middle one of three segments, so the two uploads expected below prove that
    // the pass skips it and still reaches the segment behind it.
    ASSERT_TRUE(store::v3_write_atomically(rec.folder, "000001.wav", bad).has_value());
    DeliveryStats s = pass();
    EXPECT_EQ(s.uploaded_segment_count, 2u) << id;
    EXPECT_EQ(s.terminal_error_count, 1u);
    EXPECT_EQ(s.blocked_recording_count, 0u);  // still being captured
    EXPECT_EQ(manifest_status(id), "recording");
    // Capture ends: the rest is delivered, the malformed file stays and the recording is blocked.
    {
      // Changes the status through the store, as the end of a capture would, and leaves the
      // segment files alone.
      auto m = store::update_manifest(rec.folder, "missing", [](store::RecordingManifest& m) {
        m.status = "stopped";
        return true;
      });
      ASSERT_TRUE(m.has_value());
    }
    s = pass();
    EXPECT_EQ(s.blocked_recording_count, 1u);
    EXPECT_EQ(manifest_status(id), "blocked");
    EXPECT_EQ(files(id), (std::vector<store::SegmentFile>{{1, bad_size}}));
    faulty_->clear_sent();
    pass();
    EXPECT_EQ(requests_to("/" + id + "/"), 0u);  // left alone until the residue purge
  }
  // Twice per recording: in the pass during capture and in the one that blocks it. The third pass
  // no longer opens the files.
  EXPECT_EQ(logged("audio_v3 delivery: segment 1 of bad43 is malformed: WAV segment is shorter (43 bytes) than the "
                   "44-byte header."),
            2u);
  EXPECT_EQ(logged("audio_v3 delivery: segment 1 of bad45 is malformed: PCM byte length 1 is not aligned to 2-byte "
                   "Int16 samples."),
            2u);
  EXPECT_EQ(logged("has a segment file that cannot be read or is malformed and cannot be delivered"), 2u);
}

TEST_F(DeliveryEngineTest, UnreadableSegmentIsRetriedThenBlocked) {
  declare(*svc_, "unread");
  auto rec = write_recording(root_, {"unread", "stopped", 2});
  fs::remove(rec.folder / "000001.wav");
  // A directory under the segment's name makes each read fail in the same way, whatever rights the
  // test runs with.
  fs::create_directory(rec.folder / "000001.wav");  // listed, but cannot be read as a file
  // Starts at 1, so it runs one pass fewer than the limit, and the pass after the loop is the one
  // that reaches it. With a limit of 3, two passes leave the status at "stopped" and the third
  // blocks.
  for (uint32_t i = 1; i < dw::kUnreadableSegmentPasses; ++i) {
    pass();
    EXPECT_EQ(manifest_status("unread"), "stopped");
  }
  pass();
  EXPECT_EQ(manifest_status("unread"), "blocked");
  EXPECT_EQ(logged("audio_v3 delivery: read segment 1 of unread failed: "), dw::kUnreadableSegmentPasses);
  // The readable segment was delivered all the same.
  EXPECT_EQ(service_recording(*svc_, "unread")["confirmed_segment_indexes"], Json::array({0}));
}

TEST_F(DeliveryEngineTest, StoppedWithoutDeliveryContextIsBlockedAfterItsGrace) {
  // Still being captured: its context may yet arrive, so the grace does not apply.
  write_recording(root_, {"noctx_live", "recording", 1, 3200, 0, false});
  write_recording(root_, {"noctx_fresh", "stopped", 1, 3200, 0, false});
  write_recording(root_, {"noctx_old", "stopped", 1, 3200, 0, false});
  // One minute past the grace, so the time the test itself takes does not matter.
  age_manifest(root_ / "noctx_old", dw::kMissingContextGraceMs + 60'000);
  write_recording(root_, {"badctx_old", "stopped", 1, 3200, 0, false});
  // Valid JSON but no usable context; it is treated like a missing file, with a log line of its
  // own.
  ASSERT_TRUE(store::v3_write_atomically(root_ / "badctx_old", "delivery.json",
                                         std::vector<uint8_t>{'{', '}'}).has_value());
  age_manifest(root_ / "badctx_old", dw::kMissingContextGraceMs + 60'000);
  DeliveryStats s = pass();
  EXPECT_EQ(s.blocked_recording_count, 2u);
  EXPECT_EQ(manifest_status("noctx_live"), "recording");
  EXPECT_EQ(manifest_status("noctx_fresh"), "stopped");
  EXPECT_EQ(manifest_status("noctx_old"), "blocked");
  EXPECT_EQ(manifest_status("badctx_old"), "blocked");
  EXPECT_TRUE(faulty_->sent().empty());  // nothing can be sent without a client instance
  EXPECT_EQ(logged("audio_v3 delivery: recording noctx_old has no usable delivery context and cannot be delivered; "
                   "marking it blocked and leaving it on disk."),
            1u);
  EXPECT_EQ(logged("audio_v3 delivery: delivery context read failed for badctx_old: Failed to parse delivery context"), 1u);
}

// A recording blocked only for want of its delivery context is delivered once the context comes;
// one that the service closed stays blocked whatever context is written again.
TEST_F(DeliveryEngineTest, LateContextRevivesOnlyABlockForWantOfContext) {
  declare(*svc_, "late");
  auto late = write_recording(root_, {"late", "stopped", 2, 3200, 1600, false});
  // Not declared to the service, so it adds nothing to the upload and stop counts checked at the
  // end.
  write_recording(root_, {"late_bad", "stopped", 1, 3200, 0, false});
  ASSERT_TRUE(store::v3_write_atomically(root_ / "late_bad", "delivery.json",
                                         std::vector<uint8_t>{'{', '}'}).has_value());
  declare(*svc_, "closed", "failed");
  write_recording(root_, {"closed", "stopped", 1});
  age_manifest(root_ / "late", dw::kMissingContextGraceMs + 60'000);
  age_manifest(root_ / "late_bad", dw::kMissingContextGraceMs + 60'000);
  // Two are blocked for want of a context, the third because the service has it as failed.
  EXPECT_EQ(pass().blocked_recording_count, 3u);
  for (const char* id : {"late", "late_bad", "closed"}) EXPECT_EQ(manifest_status(id), "blocked") << id;
  EXPECT_EQ(pass().blocked_recording_count, 0u);  // blocked stays quiet

  for (const char* id : {"late", "late_bad", "closed"})
    ASSERT_TRUE(store::v3_write_delivery_context(root_ / id, {"session-1", kInstance}).has_value());
  // No pass has run since the contexts were written: writing the context itself turns the status
  // back.
  EXPECT_EQ(manifest_status("late"), "stopped");
  EXPECT_EQ(manifest_status("late_bad"), "stopped");
  EXPECT_EQ(manifest_status("closed"), "blocked");
  EXPECT_EQ(logged("audio_v3 delivery context: recording late was blocked for want of a delivery context; "
                   "marked it stopped again for delivery."),
            1u);

  DeliveryStats first = pass();
  // Both uploads and the one declared stop belong to "late".
  EXPECT_EQ(first.uploaded_segment_count, 2u);
  EXPECT_EQ(first.declared_stop_count, 1u);
  pass();
  EXPECT_FALSE(fs::exists(late.folder));
  expect_delivered(*svc_, late);
  EXPECT_EQ(service_recording(*svc_, "late")["stop_segment_count"], 2);
  EXPECT_EQ(manifest_status("closed"), "blocked");
  EXPECT_EQ(files("closed").size(), 1u);
}

// The context and the block cannot cross: whichever comes first, a recording that has its
// context in the end is never left blocked for want of it.
TEST_F(DeliveryEngineTest, ContextArrivingDuringThePassIsNeverLostToABlock) {
  // The order of the two threads differs from round to round, so repetition is what gives both
  // orders a chance to occur.
  for (int round = 0; round < 40; ++round) {
    std::string id = "race" + std::to_string(round);
    write_recording(root_, {id, "stopped", 1, 3200, 0, false});
    // Past its grace, so a pass that finds no context would block it at once.
    age_manifest(root_ / id, dw::kMissingContextGraceMs + 60'000);
    std::thread setter([&] {
      ASSERT_TRUE(store::v3_write_delivery_context(root_ / id, {"session-1", kInstance}).has_value());
    });
    pass();
    // Joined before the status is read, so the context is certainly written and any block still
    // standing would be a lost update.
    setter.join();
    EXPECT_NE(manifest_status(id), "blocked") << id;
    // Leaves one recording per round, so earlier ones do not change the timing of later passes.
    ASSERT_TRUE(store::v3_remove_recording_dir(root_ / id).has_value());
  }
}

TEST_F(DeliveryEngineTest, CaptureLossIsReportedUntilAccepted) {
  declare(*svc_, "lossy");
  // The last two numbers are the losses: 2 segments and 17 buffers, reported below as text.
  write_recording(root_, {"lossy", "stopped", 1, 3200, 0, true, 2, 17});
  svc_->inject(Json{{"pathIncludes", "/incidents/"}, {"status", 503}});
  pass();
  // The flag stays unset when the report is refused with 503, and that is what makes the next pass
  // send it again.
  EXPECT_FALSE((*store::v3_read_manifest(root_ / "lossy"))->loss_reported);
  EXPECT_EQ(logged("audio_v3 delivery: failed to report incident tauri_capture_data_loss for lossy"), 1u);
  pass();
  auto incidents = service_recording(*svc_, "lossy")["incidents"];
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["details"], (Json{{"lost_buffer_count", "17"}, {"lost_segment_count", "2"}}));
}

// A capture that lost segments on the way still finishes at the service: the stop declares the
// segments that were written, the loss report says how much was lost, and once the service has
// them all the folder goes and no stop is declared again.
TEST_F(DeliveryEngineTest, CaptureThatLostSegmentsFinishesWithWhatWasWritten) {
  struct Case {
    const char* id;
    std::size_t written;                // segment files 0..written-1 as the writer left them
    std::vector<uint64_t> never_there;  // of which these never reached the disk
    uint64_t lost_segments, lost_buffers;
  };
  const Case cases[] = {
      {"gap-in-the-middle", 5, {1, 2}, 2, 0},        // a full disk for two segments
      {"lost-at-the-end", 3, {}, 2, 0},               // the last two never written: beyond the count
      {"conversion-failed", 4, {2}, 0, 1},            // a failed conversion drops a segment's index
      {"manifest-write-failed", 3, {}, 1, 0},         // counted lost, its file stayed and goes out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    declare(*svc_, c.id);
    auto rec = write_recording(root_, {c.id, "stopped", c.written, 3200, 0, true, c.lost_segments, c.lost_buffers});
    // Removes files after the recording was written, so the gap looks as it would had the writer
    // failed at those indexes.
    for (uint64_t i : c.never_there) ASSERT_TRUE(store::v3_delete_segment(rec.folder, i).has_value());
    // Read before the pass deletes them. For the gap in the middle, five files without 1 and 2
    // leave the indexes 0, 3 and 4.
    std::vector<uint64_t> written;
    for (const auto& f : files(c.id)) written.push_back(f.index);

    DeliveryStats first = pass();
    EXPECT_EQ(first.declared_stop_count, 1u);
    EXPECT_EQ(first.uploaded_segment_count, written.size());
    DeliveryStats second = pass();
    EXPECT_EQ(second.declared_stop_count, 0u);
    EXPECT_EQ(second.deleted_recording_count, 1u);
    EXPECT_FALSE(fs::exists(rec.folder));

    Json service = service_recording(*svc_, c.id);
    EXPECT_EQ(service["status"], "stopped");
    EXPECT_FALSE(service["audio_segments_closed_at"].is_null());
    // The stop declares how many files exist, not the highest index plus one: 3 for the indexes 0,
    // 3 and 4. With 5 the service would wait for segments that cannot come.
    EXPECT_EQ(service["stop_segment_count"], written.size());
    EXPECT_EQ(service["stop_declarations"], 1);
    EXPECT_EQ(service["confirmed_segment_indexes"], Json(written));
    // Looks the checksum up by the segment's own index, since its position in the list differs
    // after a gap.
    for (const auto& seg : service["segments"]) EXPECT_EQ(seg["uploaded_sha256"], rec.checksums[seg["index"].get<std::size_t>()]);
    ASSERT_EQ(service["incidents"].size(), 1u);
    EXPECT_EQ(service["incidents"][0]["code"], "tauri_capture_data_loss");
    EXPECT_EQ(service["incidents"][0]["details"],
              (Json{{"lost_buffer_count", std::to_string(c.lost_buffers)}, {"lost_segment_count", std::to_string(c.lost_segments)}}));
  }
  faulty_->clear_sent();
  pass();
  // All four folders are gone, so the pass finds nothing to scan.
  EXPECT_EQ(faulty_->sent().size(), 0u) << "nothing is left to declare or deliver";
}

}  // namespace
}  // namespace sarvo::delivery_test
