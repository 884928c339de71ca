// The v2 API client against the development service over real HTTP: the requests it sends, and
// the fault matrix of its error texts and kinds.
#include <gtest/gtest.h>

#include <thread>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "platform/http/fault_client.h"
#include "recording/sync_config/sync_config.h"
#include "recording/sync_worker/client.h"
#include "support/devservice.h"
#include "support/process.h"

namespace sarvo::recording::sync_worker {
namespace {

namespace lease = audio_v3::recording::delivery::config;
using sarvo::testing::DevService;

// Made of hex digits and a hyphen only, so it passes the uuid check done before sending.
constexpr const char* kId = "abc-1";

// Bytes follow i * 7 + index, cut to eight bits: index 0 starts 0, 7, 14. Neighbouring bytes thus
// differ and so do segments, which lets a checksum reveal swapped or shifted data. The default 64
// bytes give a duration of 2 ms.
storage::StoredAudioSegment segment(uint64_t index, std::size_t size = 64) {
  storage::StoredAudioSegment s;
  s.id = storage::format_segment_id(kId, index);
  s.session_uuid = "5e55";
  s.recording_uuid = kId;
  s.segment_index = index;
  for (std::size_t i = 0; i < size; ++i) s.bytes.push_back(static_cast<uint8_t>(i * 7 + index));
  s.byte_size = size;
  s.duration_ms = size / 32;
  s.checksum_sha256 = storage::sha256_hex(s.bytes.data(), s.bytes.size());
  s.created_at = "t";
  return s;
}

struct SyncClient : ::testing::Test {
  std::unique_ptr<DevService> service;
  // Runs before each test, so every test gets its own service with an empty request log; the exact
  // request counts below depend on that. The check for node comes before the service is started.
  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("node");
    service = std::make_unique<DevService>();
    sarvo::testing::http_request("POST", service->base_url() + "/__control/v2/options", R"({"auto_declare":true})");
  }
  // Signs the token in at the service and builds a client with a lease of its own, so revoking one
  // client's lease leaves those from other calls active. Building does not check header values: a
  // token with a line feed gets through here and fails only when a request is made.
  NativeSyncClient client(std::string token = "tok-1", std::string version = "0.5.2") {
    service->sign_in(token);
    sync_config::NativeRecordingSyncConfig snapshot{1, service->base_url(), version, lease::create_credential_lease(token)};
    auto built = build_native_sync_client(snapshot);
    EXPECT_TRUE(built);
    return *built;
  }
  // Reads what the service has recorded. These control calls do not appear in its request log
  // themselves.
  Json v2(const std::string& path) { return service->get("/__control/v2" + path); }
};

TEST_F(SyncClient, SendsTheFourHeadersAndDeliversASegment) {
  // Blanks inside a token are legal in a header value and must arrive unchanged.
  auto c = client("tok with blanks");
  ASSERT_TRUE(post_native_heartbeat(c, kId, "owner-1"));
  ASSERT_TRUE(post_native_stop_request(c, kId, "owner-1"));
  // Declares two segments although only index 0 is uploaded below. That is why the status still
  // says "stopping", expects 2, confirms just 0 and has no closing time.
  ASSERT_TRUE(post_native_stop_manifest(c, kId, "owner-1", 2, "2026-01-01T00:00:00.5Z"));
  auto seg = segment(0);
  ASSERT_TRUE(upload_native_segment(c, kId, seg, "owner-1"));
  auto status = get_native_segment_status(c, kId);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->recording_status, "stopping");
  EXPECT_EQ(status->confirmed_segment_indexes, (std::vector<uint64_t>{0}));
  EXPECT_EQ(status->expected_segment_count, 2u);
  EXPECT_FALSE(status->audio_segments_closed_at);

  auto requests = v2("/requests");
  // Heartbeat, stop request, manifest and status make one request each, and the upload makes two:
  // one for the upload URL and one for completion. The transfer to the object store is not in this
  // log.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["x-session-token"], "tok with blanks");
    EXPECT_EQ(r["headers"]["x-desktop-version"], "0.5.2");
    EXPECT_EQ(r["headers"]["accept"], "application/json");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(requests[2]["json"].dump(),
            R"({"client_instance_id":"owner-1","segment_count":2,"capture_closed_at":"2026-01-01T00:00:00.5Z"})");
  EXPECT_EQ(requests[3]["json"].dump(), R"({"client_instance_id":"owner-1","segment_index":0,"byte_size":64,"checksum_sha256":")" +
                                            seg.checksum_sha256 + "\"}");
  auto rec = v2("/recordings/abc-1");
  // The hash recorded for the uploaded bytes has to equal the one the client announced beforehand.
  EXPECT_EQ(rec["segments"][0]["uploaded_sha256"], seg.checksum_sha256);
  EXPECT_EQ(v2("/stats")["rejectedUploads"], 0);
}

enum class Op { Heartbeat, StopRequest, Status, StopManifest, Upload };

struct FaultCase {
  const char* name;
  Op op;
  // Handed to the service as it is; it names the requests to catch and the answer to give, or a
  // dropped connection.
  Json fault;
  std::string message;  // exact, or a prefix when it ends with "*"
  NativeSyncErrorKind kind;
  // True when the fault must also leave the client's lease inactive, as a 401 from the API does
  // and one from the object store does not.
  bool revoked = false;
  std::size_t uploads_expected = 0;  // presigned uploads that reached the object store
};

// Reduces every operation to success or error so that one loop can check them all; the content of
// a status reply is dropped.
NativeSyncResult<void> run(Op op, const NativeSyncClient& c) {
  switch (op) {
    case Op::Heartbeat: return post_native_heartbeat(c, kId, "o");
    case Op::StopRequest: return post_native_stop_request(c, kId, "o");
    case Op::Status: {
      auto s = get_native_segment_status(c, kId);
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Op::StopManifest: return post_native_stop_manifest(c, kId, "o", 1, "t");
    case Op::Upload: return upload_native_segment(c, kId, segment(0), "o");
  }
  // Reached only with a value outside the enum, since each case above returns.
  return {};
}

// Answers the upload-url step with a chosen target and status 200. The failure then has to come
// from the client's own check of that target, before any bytes are sent.
Json upload_url_reply(Json body) { return {{"pathIncludes", "/upload-url/"}, {"status", 200}, {"body", std::move(body)}}; }

// Each row sets one fault, runs one operation, then checks the text, the kind, the state of the
// lease and the number of uploads.
TEST_F(SyncClient, FaultMatrix) {
  using K = NativeSyncErrorKind;
  const Json api = {{"pathPrefix", "/api/recordings/"}};
  // Copies the API prefix and adds the row's own keys, so that a row states only what differs. The
  // presigned upload path lies outside this prefix and is matched by its own rows.
  auto at = [&](Json extra) {
    Json f = api;
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
  };
  // The text is the reply's message, even an empty one, then its code if that is a string, and
  // otherwise the status line. The kind follows from the chosen text and the status: "Conflict."
  // beside a finalized code is Other, while the code alone is Terminal. Statuses 429 and 500
  // outrank a marker in the text. In the last row the cut comes after the transfer, so one upload
  // is counted despite the error.
  const FaultCase cases[] = {
      {"code_marker_only", Op::StopManifest, at({{"status", 409}, {"body", {{"code", "recording_already_finalized"}}}}),
       "recording_already_finalized", K::Terminal},
      {"message_wins_over_code", Op::StopManifest,
       at({{"status", 409}, {"body", {{"code", "recording_already_finalized"}, {"message", "Conflict."}}}}), "Conflict.", K::Other},
      {"message_marker_410", Op::Heartbeat, at({{"status", 410}, {"body", {{"message", "The recovery window expired now"}}}}),
       "The recovery window expired now", K::Terminal},
      {"marker_on_500_is_server_error", Op::Heartbeat, at({{"status", 500}, {"body", {{"message", "recovery window expired"}}}}),
       "recovery window expired", K::ServerError},
      {"marker_on_429_is_rate_limited", Op::StopRequest, at({{"status", 429}, {"body", {{"code", "audio_segment_manifest_closed"}}}}),
       "audio_segment_manifest_closed", K::RateLimited},
      {"html_404", Op::Status, at({{"status", 404}, {"body", "<html>nope</html>"}}),
       "Native recording HTTP request failed with 404 Not Found.", K::Other},
      {"unknown_status_phrase", Op::Heartbeat, at({{"status", 499}, {"body", Json::object()}}),
       "Native recording HTTP request failed with 499 <unknown status code>.", K::Other},
      {"empty_message_kept", Op::Heartbeat, at({{"status", 400}, {"body", {{"message", ""}, {"code", "x"}}}}), "", K::Other},
      {"non_text_code_ignored", Op::Heartbeat, at({{"status", 418}, {"body", {{"code", 7}}}}),
       "Native recording HTTP request failed with 418 I'm a teapot.", K::Other},
      {"forbidden", Op::Status, at({{"status", 403}, {"body", {{"message", "no"}}}}), "no", K::Forbidden},
      {"redirect_not_followed", Op::Heartbeat, at({{"status", 302}, {"body", Json::object()}}),
       "Native recording HTTP request failed with 302 Found.", K::Other},
      {"api_401_revokes", Op::Status, at({{"status", 401}}), "Native delivery session is no longer authenticated.",
       K::Unauthenticated, true},
      {"connection_dropped", Op::Heartbeat, at({{"drop", true}}), "Native recording HTTP network error: *", K::Network},
      {"status_reply_unreadable", Op::Status, at({{"status", 200}, {"body", {{"recording_status", "recording"}}}}),
       "Native recording HTTP response JSON parse failed: *", K::Other},
      {"status_reply_duplicate_field", Op::Status,
       at({{"status", 200}, {"body", "{\"recording_uuid\":\"a\",\"recording_uuid\":\"b\"}"}}),
       "Native recording HTTP response JSON parse failed: *", K::Other},
      {"upload_url_refused_terminal", Op::Upload,
       {{"pathIncludes", "/upload-url/"}, {"status", 409}, {"body", {{"message", "Recording is not accepting audio segments."}}}},
       "Recording is not accepting audio segments.", K::Terminal},
      {"empty_method", Op::Upload, upload_url_reply({{"upload_url", "http://127.0.0.1:1/x"}, {"method", ""}, {"headers", Json::object()}}),
       "Invalid presigned upload method: invalid HTTP method", K::Other},
      {"header_value_line_feed", Op::Upload,
       upload_url_reply({{"upload_url", "http://127.0.0.1:1/x"}, {"method", "PUT"}, {"headers", {{"a", "x\ny"}}}}),
       "Invalid presigned upload header value: failed to parse header value", K::Other},
      {"header_name_invalid", Op::Upload,
       upload_url_reply({{"upload_url", "http://127.0.0.1:1/x"}, {"method", "PUT"}, {"headers", {{"a b", "x"}}}}),
       "Invalid presigned upload header name: invalid HTTP header name", K::Other},
      {"upload_in_the_clear_elsewhere", Op::Upload,
       upload_url_reply({{"upload_url", "http://upload.example/x"}, {"method", "PUT"}, {"headers", Json::object()}}),
       "Invalid presigned upload URL: *", K::Other},
      {"object_store_401_keeps_lease", Op::Upload, {{"pathIncludes", "/__upload-v2/"}, {"status", 401}},
       "Audio segment S3 upload failed with 401 Unauthorized.", K::Unauthenticated},
      {"object_store_503", Op::Upload, {{"pathIncludes", "/__upload-v2/"}, {"status", 503}},
       "Audio segment S3 upload failed with 503 Service Unavailable.", K::ServerError},
      // Two drops: libcurl sends once more by itself when a reused connection turns out dead.
      {"completion_network_cut", Op::Upload, {{"pathIncludes", "/segments/complete/"}, {"drop", true}, {"count", 2}},
       "Native recording HTTP network error: *", K::Network, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one service, so a fault left unused by the previous row must not catch this
    // row's requests.
    service->clear_faults();
    // Resets the recordings and counters, which makes the upload count below that of this row
    // alone. The option is posted again afterwards.
    sarvo::testing::http_request("DELETE", service->base_url() + "/__control/v2");
    sarvo::testing::http_request("POST", service->base_url() + "/__control/v2/options", R"({"auto_declare":true})");
    service->inject(c.fault);
    // A new client for every row, because the 401 row revokes its lease and a shared one would
    // make all later rows fail on credentials.
    auto cl = client();
    auto result = run(c.op, cl);
    ASSERT_FALSE(result);
    if (c.message.ends_with("*")) {
      // Drops the star and searches at position 0 only, which makes this a test for the prefix.
      // The rest of such texts comes from the network or JSON library.
      EXPECT_EQ(result.error().message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    // Kinds are compared by name so that a mismatch prints readable words.
    EXPECT_EQ(native_sync_error_kind_name(result.error().kind), native_sync_error_kind_name(c.kind));
    EXPECT_EQ(lease::credential_lease_active(*cl.lease), !c.revoked);
    EXPECT_EQ(v2("/stats")["uploads"], c.uploads_expected);
  }
}

TEST_F(SyncClient, LeaseAndHeaderChecksStopRequestsBeforeSending) {
  auto bad_token = client("line\nfeed");
  auto r = post_native_heartbeat(bad_token, kId, "o");
  EXPECT_EQ(r.error().message, "Invalid native sync session token header: failed to parse header value");
  EXPECT_EQ(r.error().kind, NativeSyncErrorKind::Credentials);
  // The value ends in the DEL control character, which a header value may not contain.
  auto bad_version = client("tok", "0.5\x7f");
  EXPECT_EQ(post_native_heartbeat(bad_version, kId, "o").error().message,
            "Invalid native sync desktop version header: failed to parse header value");
  // The uuid becomes part of the request path, so one that climbs out of it has to be refused
  // before a URL is used.
  EXPECT_EQ(post_native_heartbeat(client(), "../../admin", "o").error().message, "Recording UUID is invalid.");
  // Proves that all three refusals above happened inside the client.
  EXPECT_EQ(v2("/requests").size(), 0u);

  // A 401 on one client revokes the lease for every copy.
  auto c = client();
  // The clone shares the lease with its source instead of getting its own, which the next calls
  // depend on.
  auto copy = audio_v3::recording::delivery::clone_delivery_client(c);
  // Without a count the fault serves one request, which the next call uses up.
  service->inject({{"pathPrefix", "/api/recordings/"}, {"status", 401}});
  EXPECT_EQ(post_native_heartbeat(c, kId, "o").error().kind, NativeSyncErrorKind::Unauthenticated);
  auto after = post_native_heartbeat(copy, kId, "o");
  // A different text and kind from the 401 itself: the copy is stopped by its lease and does not
  // ask the service again.
  EXPECT_EQ(after.error().message, "Native delivery credentials have been revoked.");
  EXPECT_EQ(after.error().kind, NativeSyncErrorKind::Credentials);

  // Revoked while the request is on its way (as it leaves for the service): the 200 answer is
  // discarded.
  auto late = client();
  // Wraps the real HTTP client, so the request still goes out to the service.
  auto on_the_way = std::make_shared<sarvo::platform::http::FaultInjectingClient>(late.http);
  // Fires after the lease check made before sending has passed, so only a second check once the
  // answer is in can notice the revocation.
  on_the_way->on_request([&](const auto&) { lease::revoke_credential_lease(*late.lease); });
  late.http = on_the_way;
  auto discarded = post_native_heartbeat(late, kId, "o");
  EXPECT_EQ(discarded.error().message, "Native delivery credentials have been revoked.");
  // Exactly one: the earlier 401 was not counted as a heartbeat, and the call on the revoked copy
  // was not sent.
  EXPECT_EQ(v2("/recordings/abc-1")["heartbeats"], 1);  // it did arrive
}

TEST(SyncConfig, ValidatesStoresAndRevokes) {
  sync_config::NativeRecordingSyncConfigManager m;
  auto conf = [&](std::string url, std::string token = "t", std::string version = "v") {
    return sync_config::native_sync_configure(m, {std::move(url), std::move(token), std::move(version)});
  };
  const std::pair<const char*, const char*> refused[] = {
      {"https://", sync_config::kSyncBadBaseUrl},
      {"http:///", sync_config::kSyncBadBaseUrl},
      {"HTTPS://x", sync_config::kSyncBadBaseUrl},
      {" https://x", sync_config::kSyncBadBaseUrl},
      {"ftp://x", sync_config::kSyncBadBaseUrl},
      {"http://service.example", sync_config::kSyncInsecureBaseUrl},
      {"http://10.0.0.1:8000", sync_config::kSyncInsecureBaseUrl},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(conf(url).error(), error) << url;
  // With several bad fields the URL is reported first, and the next line shows the token coming
  // before the version.
  EXPECT_EQ(conf("ftp://x", "").error(), sync_config::kSyncBadBaseUrl);
  EXPECT_EQ(conf("https://x", " \t", "").error(), sync_config::kSyncBlankToken);
  // These three bytes are the em space U+2003, so Unicode white space counts as blank too.
  EXPECT_EQ(conf("https://x", "t", "\xe2\x80\x83").error(), sync_config::kSyncBlankVersion);
  // None of the refused calls may have stored anything.
  EXPECT_FALSE(sync_config::native_sync_status(m)->configured);

  auto first = conf("https://api.example///", " t ");
  ASSERT_TRUE(first);
  // All trailing slashes go, not just one.
  EXPECT_EQ(first->api_base_url, "https://api.example");
  EXPECT_TRUE(conf("http://127.0.0.1:9").has_value());
  EXPECT_TRUE(conf("http://[::1]:9/x").has_value());
  EXPECT_TRUE(conf("http://localhost:9").has_value());
  // The blank comes last, so the slash before it is not a trailing one and the URL is kept exactly
  // as given.
  EXPECT_TRUE(conf("https://x/ ").has_value());
  // Each successful configure replaces the one before, so this snapshot holds the last URL.
  auto snap = sync_config::snapshot_native_sync_config(*m.slot);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->api_base_url, "https://x/ ");
  EXPECT_EQ(*lease::credential_lease_read_token(*snap->lease), "t");
  auto json = audio_v3::recording::delivery::serialize_delivery_config_status(*sync_config::native_sync_status(m));
  // Searched with its quotes, because a bare letter t would also turn up in key names. The status
  // must not reveal the token.
  EXPECT_EQ(json.dump().find("\"t\""), std::string::npos);

  EXPECT_FALSE(conf("bad").has_value());  // a failed configure keeps the stored one
  EXPECT_TRUE(lease::credential_lease_active(*snap->lease));
  // A successful configure revokes the lease it replaces, so even a snapshot taken earlier can no
  // longer be used for sending.
  ASSERT_TRUE(conf("https://other"));
  EXPECT_FALSE(lease::credential_lease_active(*snap->lease));
  auto cleared = sync_config::native_sync_clear(m);
  EXPECT_FALSE(cleared->configured);
  EXPECT_EQ(sync_config::snapshot_native_sync_config(*m.slot).error(), sync_config::kSyncNotConfigured);
  // Clearing an empty slot succeeds, so callers need not check first.
  EXPECT_TRUE(sync_config::native_sync_clear(m).has_value());
  // Kept for the end because the slot only reports errors from here on. A poisoned slot must not
  // pass for one that is merely not configured.
  m.slot->poison();
  EXPECT_EQ(sync_config::native_sync_status(m).error(), sync_config::kSyncConfigPoisoned);
}

}  // namespace
}  // namespace sarvo::recording::sync_worker
