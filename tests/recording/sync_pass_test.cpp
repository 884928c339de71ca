// One sync pass over a real v2 store against the development service's v2 API.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "platform/http/fault_client.h"
#include "recording/storage/lifecycle.h"
#include "recording/sync_worker/pass.h"
#include "support/devservice.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace sarvo::recording::sync_worker {
namespace {

namespace fsys = std::filesystem;
namespace lease = audio_v3::recording::delivery::config;
namespace st = storage;
using sarvo::testing::DevService;
using sarvo::testing::http_request;

// Runs native_sync_pass over a recording store in a temporary folder against a development service
// started for each test. A test declares recordings on the service through its control routes,
// writes matching records and segments to the local store, runs a pass, and then compares the
// returned counts with the files left on disk and the service's request log. SetUp starts the
// service before the client, because the client needs its base URL, and gives the lease the same
// token that was signed in. The fault-injecting client is shared by the fixture and the sync
// client, so a hook set on `http` acts on the next pass.
struct SyncPass : ::testing::Test {
  sarvo::testing::TempDir dir;
  st::Path root;
  std::unique_ptr<DevService> service;
  std::shared_ptr<platform::http::FaultInjectingClient> http;
  NativeSyncClient client;

  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("node");
    root = dir.path() / "v2";
    fsys::create_directories(root / "recordings");
    service = std::make_unique<DevService>();
    service->sign_in("tok");
    http = std::make_shared<platform::http::FaultInjectingClient>(*platform::http::make_http_client());
    client = NativeSyncClient{service->base_url(), "0.5.2", lease::create_credential_lease("tok"), http};
  }

  void declare(const std::string& id, const std::string& status = "recording") {
    http_request("POST", service->base_url() + "/__control/v2/recordings", Json{{"id", id}, {"status", status}}.dump());
  }
  void service_status(const std::string& id, Json body) {
    http_request("POST", service->base_url() + "/__control/v2/recordings/" + id + "/status", body.dump());
  }
  Json remote(const std::string& id) { return service->get("/__control/v2/recordings/" + id); }
  Json requests() { return service->get("/__control/v2/requests"); }
  // Scans the whole request log, which keeps growing over the test, so counts add up over passes:
  // one heartbeat in each of two passes gives 2. The action must match exactly, with its trailing
  // slash.
  std::size_t count_requests(const std::string& id, const std::string& action) {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r["id"] == id && r["action"] == action) ++n;
    return n;
  }

  // Id and UUID get the same value, and the owner is derived from the id, so a test can tell from
  // a request which record it came from.
  st::StoredRecording record(const std::string& id, const std::string& status) {
    st::StoredRecording r;
    r.id = r.recording_uuid = id;
    r.session_uuid = "5e55";
    r.owner_client_id = "owner-" + id;
    r.status = status;
    r.created_at = r.updated_at = r.last_heartbeat_at = "2026-01-01T00:00:00Z";
    return r;
  }
  void put(const st::StoredRecording& r) { ASSERT_TRUE(st::write_recording_json_under_root(root, r)); }
  // The ASSERT leaves only this helper, not the calling test, so a failed write shows up as a
  // failure here while the test runs on.
  void put_segments(const std::string& id, std::vector<uint64_t> indexes, std::size_t bytes = 3200) {
    for (uint64_t i : indexes) {
      std::vector<uint8_t> pcm(bytes);
      // The index shifts every byte, so segments of one recording differ: byte 9 is 279 mod 256 =
      // 23 in segment 0 and 24 in segment 1.
      for (std::size_t k = 0; k < bytes; ++k) pcm[k] = static_cast<uint8_t>(k * 31 + i);
      ASSERT_TRUE(st::store_captured_segment(*st::native_segments_dir_under_root(root, id), "5e55", id,
                                             st::CapturedSegment{pcm, i, bytes, bytes / 32}));
    }
  }
  std::vector<uint64_t> local(const std::string& id) { return *st::list_pending_segment_indexes(root, id); }
  // Both layers of the result are dereferenced unchecked, so call this only while the record is on
  // disk.
  st::StoredRecording stored(const std::string& id) { return **st::read_recording_under_root(root, id); }
  // Uses EXPECT because an ASSERT cannot return from a function with a result. A failed pass is
  // recorded and yields a default result, so the caller's count checks still run.
  NativeRecordingSyncPassResult pass() {
    auto r = native_sync_pass(root, client);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : NativeRecordingSyncPassResult{};
  }
};

TEST_F(SyncPass, EmptyStoreCountsNothing) { EXPECT_EQ(pass(), NativeRecordingSyncPassResult{}); }

TEST_F(SyncPass, HeartbeatsStopRequestsAndSkippedStatuses) {
  declare("a1");
  declare("b2");
  declare("c3");
  put(record("a1", "active"));
  put(record("b2", "blocked"));
  auto stopping = record("c3", "active");
  // The status stays "active"; this field alone turns the heartbeat into a stop request.
  stopping.stop_requested_at = "t";
  put(stopping);
  auto r = pass();
  EXPECT_EQ(r.scanned_recording_count, 3u);
  // a1 and c3 are processed; b2 is scanned but skipped because it is blocked.
  EXPECT_EQ(r.processed_recording_count, 2u);
  EXPECT_EQ(r.server_heartbeat_count, 1u);
  pass();
  EXPECT_EQ(count_requests("a1", "heartbeat/"), 2u);
  EXPECT_EQ(count_requests("b2", "heartbeat/") + count_requests("b2", "segments/status/"), 0u);
  EXPECT_EQ(count_requests("c3", "stop-request/"), 2u);
  EXPECT_EQ(count_requests("c3", "heartbeat/"), 0u);
  // The record's owner_client_id goes out as client_instance_id, and a1 is the first recording to
  // send a request.
  EXPECT_EQ(requests()[0]["json"]["client_instance_id"], "owner-a1");
}

TEST_F(SyncPass, DeclaresUploadsAndRemovesInTheNextPass) {
  declare("d4");
  auto rec = record("d4", "pending_stop");
  rec.stop_requested_at = "t0";
  rec.capture_closed_at = "t1";
  // Matches the three segments written below, so the service can reach "stopped" once they are all
  // uploaded.
  rec.expected_segment_count = 3;
  put(rec);
  put_segments("d4", {0, 1, 2});
  auto first = pass();
  EXPECT_EQ(first.declared_stop_manifest_count, 1u);
  EXPECT_EQ(first.uploaded_segment_count, 3u);
  // Uploading removes the segment files at once, but the recording's folder stays until the
  // following pass.
  EXPECT_EQ(first.deleted_local_recording_count, 0u);
  EXPECT_TRUE(stored("d4").stop_manifest_declared_at.has_value());
  EXPECT_TRUE(local("d4").empty());
  auto second = pass();
  EXPECT_EQ(second.deleted_local_recording_count, 1u);
  EXPECT_FALSE(fsys::exists(root / "recordings" / "d4"));
  auto svc = remote("d4");
  EXPECT_EQ(svc["status"], "stopped");
  // The second pass sees stop_manifest_declared_at in the stored record and must not declare
  // again.
  EXPECT_EQ(svc["stop_declarations"], 1);
  EXPECT_EQ(svc["capture_closed_at"], "t1");
  for (const auto& s : svc["segments"]) EXPECT_EQ(s["upload_count"], 1);
  EXPECT_EQ(count_requests("d4", "stop-request/"), 2u);  // every pass until removed
}

TEST_F(SyncPass, ZeroSegmentDeclarationAndUndeclaredWithoutCount) {
  declare("e5");
  declare("f6");
  auto zero = record("e5", "pending_stop");
  zero.capture_closed_at = "t";
  // Zero is a real count and is declared, unlike the absent count of f6 below.
  zero.expected_segment_count = 0;
  put(zero);
  put(record("f6", "pending_stop"));  // no expectedSegmentCount: nothing to declare
  EXPECT_EQ(pass().declared_stop_manifest_count, 1u);
  EXPECT_EQ(remote("e5")["expected_segment_count"], 0);
  EXPECT_EQ(count_requests("f6", "stop/"), 0u);
  EXPECT_EQ(pass().deleted_local_recording_count, 1u);
  EXPECT_TRUE(fsys::exists(root / "recordings" / "f6"));
}

TEST_F(SyncPass, ConfirmedSegmentsAreDeletedAndRefusedAudioBlocks) {
  declare("a1");
  put(record("a1", "active"));
  put_segments("a1", {0, 1, 2});
  // Segments 0 and 1 are already on the service, so the pass skips two and uploads only segment 2.
  service_status("a1", {{"confirm", {0, 1}}});
  auto r = pass();
  EXPECT_EQ(r.skipped_already_confirmed_segment_count, 2u);
  EXPECT_EQ(r.uploaded_segment_count, 1u);

  declare("b2");
  put(record("b2", "active"));
  put_segments("b2", {0});
  // The service takes no more segments for b2, but the only local one is confirmed, so nothing is
  // refused and the recording is not blocked.
  service_status("b2", {{"confirm", {0}}, {"close_segments", true}});
  r = pass();
  EXPECT_EQ(r.blocked_recording_count, 0u);
  EXPECT_TRUE(local("b2").empty());

  declare("c3", "stopped");
  put(record("c3", "active"));
  put_segments("c3", {0, 1});
  // Segment 1 is still unconfirmed on a stopped recording, so its audio would be refused.
  service_status("c3", {{"confirm", {0}}});
  r = pass();
  EXPECT_EQ(r.blocked_recording_count, 1u);
  EXPECT_EQ(r.terminal_error_count, 1u);
  EXPECT_EQ(stored("c3").status, "blocked");
  EXPECT_EQ(stored("c3").last_error, kNoLongerAccepting);
  // Blocking keeps all local audio, even segment 0, which the service has confirmed.
  EXPECT_EQ(local("c3"), (std::vector<uint64_t>{0, 1}));

  // A recording under recovery still accepts audio. The single upload is d4's, since c3 is now
  // blocked and the others have nothing left.
  declare("d4", "recovery_pending");
  put(record("d4", "recovering"));
  put_segments("d4", {0});
  EXPECT_EQ(pass().uploaded_segment_count, 1u);
}

TEST_F(SyncPass, FailedUploadStopsTheWalkAndCountsOneRetry) {
  declare("a1");
  put(record("a1", "active"));
  put_segments("a1", {0, 1, 2, 3, 4, 5});
  // The fourth upload address request gets no answer.
  auto seen = std::make_shared<int>(0);  // the hook is copied for every request
  http->on_request([this, seen](const platform::http::Request& req) {
    // The counter moves only for upload address requests. The fault is armed during the third one
    // and hits the next, so segments 0 to 2 go out and segment 3 fails.
    if (req.url.find("/upload-url/") != std::string::npos && ++*seen == 3)
      http->add({"POST", "/upload-url/", 1, platform::http::Error{platform::http::ErrorKind::Connect, "refused"}});
  });
  auto r = pass();
  EXPECT_EQ(r.uploaded_segment_count, 3u);
  // Three segments remain but only one error is counted, because the walk ends at the first
  // failure.
  EXPECT_EQ(r.retryable_error_count, 1u);
  EXPECT_EQ(local("a1"), (std::vector<uint64_t>{3, 4, 5}));
  http->on_request({});
  EXPECT_EQ(pass().uploaded_segment_count, 3u);
}

TEST_F(SyncPass, TerminalUploadBlocksAndRevocationEndsThePass) {
  for (const char* id : {"a1", "b2", "c3"}) {
    declare(id);
    put(record(id, "active"));
    put_segments(id, {0, 1});
  }
  http->on_request([&](const platform::http::Request& req) {
    // The lease dies when b2 asks for its first upload address: a1 has sent its two segments, b2
    // sends none and c3 is never reached.
    if (req.url.find("/b2/segments/upload-url/") != std::string::npos) lease::revoke_credential_lease(*client.lease);
  });
  auto r = pass();
  EXPECT_EQ(r.scanned_recording_count, 3u);
  EXPECT_EQ(r.processed_recording_count, 2u);
  EXPECT_EQ(r.uploaded_segment_count, 2u);
  EXPECT_EQ(local("b2").size(), 2u);
  EXPECT_EQ(count_requests("c3", "heartbeat/"), 0u);
  // Losing the lease says nothing about the recording, so b2 is not blocked and can be resumed.
  EXPECT_EQ(stored("b2").status, "active");

  client.lease = lease::create_credential_lease("tok");
  // The old hook has to go before the next pass, or it would revoke the new lease at b2 again.
  http->on_request({});
  service->inject({{"pathIncludes", "/b2/segments/upload-url/"}, {"status", 409},
                   {"body", {{"code", "recording_not_accepting_segments"}}}});
  r = pass();
  EXPECT_EQ(r.blocked_recording_count, 1u);
  EXPECT_EQ(stored("b2").status, "blocked");
  EXPECT_EQ(stored("b2").last_error, "recording_not_accepting_segments");
  // A terminal refusal ends the work on b2 only; the same pass goes on to c3.
  EXPECT_TRUE(local("c3").empty());
}

// A damaged record file, or one whose UUID breaks the rule, must not hold up the others.
TEST_F(SyncPass, OneUnreadableRecordDoesNotStopTheOthers) {
  declare("a1");
  put(record("a1", "active"));
  put_segments("a1", {0});
  fsys::create_directories(root / "recordings" / "bad");
  // Valid JSON, but it lacks the other fields a record needs.
  std::ofstream(root / "recordings" / "bad" / "recording.json") << R"({"id":"bad","status":"active"})";
  fsys::create_directories(root / "recordings" / "cafe");
  auto sneaky = record("cafe", "active");
  // The folder name is well formed while the id inside it is not. The loop at the end checks that
  // no request was made under this id.
  sneaky.id = sneaky.recording_uuid = "../../admin";
  std::ofstream(root / "recordings" / "cafe" / "recording.json") << sneaky.to_json().dump(2);
  auto r = pass();
  EXPECT_EQ(r.scanned_recording_count, 3u);
  // Both damaged records count as scanned and as failed, and the pass itself still succeeds.
  EXPECT_EQ(r.failed_recording_count, 2u);
  EXPECT_EQ(r.uploaded_segment_count, 1u);
  for (const auto& req : requests()) EXPECT_EQ(req["id"], "a1");
}

// A flush-once pass and the worker's pass over one store: each segment goes out once and no
// healthy recording is marked failed.
TEST_F(SyncPass, ConcurrentPassesNeitherFailNorDuplicate) {
  for (const char* id : {"a1", "b2", "c3", "d4"}) {
    declare(id);
    put(record(id, "active"));
    put_segments(id, {0, 1, 2, 3, 4, 5, 6, 7}, 32000);
  }
  NativeRecordingSyncPassResult r1, r2;
  std::thread a([&] { r1 = *native_sync_pass(root, client); });
  std::thread b([&] { r2 = *native_sync_pass(root, audio_v3::recording::delivery::clone_delivery_client(client)); });
  a.join();
  b.join();
  // How the two passes share the work varies from run to run, so only the sum is fixed: 4
  // recordings with 8 segments each make 32.
  EXPECT_EQ(r1.uploaded_segment_count + r2.uploaded_segment_count, 32u);
  EXPECT_EQ(r1.failed_recording_count + r2.failed_recording_count, 0u);
  auto stats = service->get("/__control/v2/stats");
  EXPECT_EQ(stats["duplicateUploads"], 0);
  EXPECT_EQ(stats["uploads"], 32);
  for (const char* id : {"a1", "b2", "c3", "d4"}) EXPECT_EQ(stored(id).status, "active");
}

}  // namespace
}  // namespace sarvo::recording::sync_worker
