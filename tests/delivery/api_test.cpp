// The v3 API client against the development service over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include "delivery/delivery_support.h"

namespace sarvo::delivery_test {
namespace {

namespace cfg = dl::config;
using dw::DeliveryErrorKind;

// Runs the client functions against one development service shared by the suite. Requests pass
// through a FaultInjectingClient around the real HTTP client, which records what is sent and can
// answer in the service's place. Faults can thus be set on either side: svc_->inject makes the
// service misbehave, while faulty_->add stops the request before it gets there.
class DeliveryApiTest : public TokenSafeTest {
 protected:
  // The service is started and signed in once for the suite; each test gets a fresh state through
  // SetUp instead.
  static void SetUpTestSuite() {
    svc_ = new testing::DevService();
    svc_->sign_in(kToken);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // The recording is declared after the reset, so every test begins with r1 known to the service.
  // A new fault client and delivery client also mean no recorded requests, rules or revoked lease
  // carry over.
  void SetUp() override {
    reset_service(*svc_);
    declare(*svc_, "r1");
    faulty_ = std::make_shared<http::FaultInjectingClient>(*http::make_http_client());
    client_ = make_client(svc_->base_url(), faulty_);
  }
  template <class T>
  dw::DeliveryError error_of(const dw::DeliveryResult<T>& r) {
    // Fails the test on an unexpected success, yet still returns an error value, since reading
    // error() from a successful result is not allowed. Each real message is also passed to seen().
    EXPECT_FALSE(r.has_value());
    if (r) return {"", DeliveryErrorKind::Other};
    seen(r.error().message);
    return r.error();
  }

  // Static because the suite functions that create and delete it have no test object.
  static testing::DevService* svc_;
  std::shared_ptr<http::FaultInjectingClient> faulty_;
  dl::DeliveryClient client_;
};
testing::DevService* DeliveryApiTest::svc_ = nullptr;

TEST_F(DeliveryApiTest, NonSuccessAnswersAreClassified) {
  struct Case {
    int status;
    Json body;
    DeliveryErrorKind kind;
    std::string message;
  };
  // The message is taken from the body's message, then from its code, then from the status line;
  // null counts as absent, but an empty message is used as it is. The code decides the kind only
  // together with the status: recording_segments_closed means SegmentsClosed with 409 but
  // ServerError with 500. Status 408 counts as a network failure, and a redirect is reported as an
  // error.
  for (const auto& c : std::vector<Case>{
           {409, {{"code", "recording_segments_closed"}}, DeliveryErrorKind::SegmentsClosed, "recording_segments_closed"},
           {500, {{"code", "recording_segments_closed"}}, DeliveryErrorKind::ServerError, "recording_segments_closed"},
           {404, "", DeliveryErrorKind::Other, "Native delivery request failed with 404 Not Found."},
           {599, "", DeliveryErrorKind::ServerError, "Native delivery request failed with 599 <unknown status code>."},
           {403, {{"code", "forbidden"}, {"message", "No access."}}, DeliveryErrorKind::Forbidden, "No access."},
           {429, {{"message", "Slow down."}}, DeliveryErrorKind::RateLimited, "Slow down."},
           {408, Json::object(), DeliveryErrorKind::Network, "Native delivery request failed with 408 Request Timeout."},
           {503, {{"code", nullptr}, {"message", nullptr}}, DeliveryErrorKind::ServerError,
            "Native delivery request failed with 503 Service Unavailable."},
           {409, {{"code", 5}}, DeliveryErrorKind::Other, "Native delivery request failed with 409 Conflict."},
           {400, {{"code", "c"}, {"message", ""}}, DeliveryErrorKind::Other, ""},
           {302, Json::object(), DeliveryErrorKind::Other, "Native delivery request failed with 302 Found."},
       }) {
    // Each injected fault serves one request, so the rows do not disturb each other and the call
    // after the loop reaches the real handler.
    svc_->inject(Json{{"method", "GET"}, {"pathIncludes", "/segments/status/"}, {"status", c.status}, {"body", c.body}});
    auto e = error_of(dw::fetch_segment_status(client_, "r1"));
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body.dump();
    EXPECT_EQ(e.message, c.message) << c.status << " " << c.body.dump();
    // None of these statuses may end the session; 401, which does, has its own test.
    EXPECT_TRUE(cfg::credential_lease_active(*client_.lease));
  }
  // Without a fault the real answer reads.
  auto ok = dw::fetch_segment_status(client_, "r1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->recording_status, "recording");
  EXPECT_FALSE(ok->audio_segments_closed_at.has_value());
}

TEST_F(DeliveryApiTest, A401FromTheApiRevokesTheLeaseButNotFromObjectStorage) {
  // Object storage: no revocation.
  auto target = dw::request_upload_url(client_, "r1", dw::SegmentUploadRequest{kInstance, 0, 4, dw::sha256_hex("abcd")});
  ASSERT_TRUE(target.has_value());
  // Limited to the upload path, so the fault strikes the storage request and not the API.
  svc_->inject(Json{{"method", "PUT"}, {"pathPrefix", "/__upload/"}, {"status", 401}});
  auto put = error_of(dw::presigned_upload(client_, *target, "abcd"));
  EXPECT_EQ(put.kind, DeliveryErrorKind::Unauthenticated);
  EXPECT_EQ(put.message, "Audio segment S3 upload failed with 401 Unauthorized.");
  // The kind is Unauthenticated as for the API, but here it concerns the presigned address and
  // says nothing about the session token, so the lease stays.
  EXPECT_TRUE(cfg::credential_lease_active(*client_.lease));

  // Every API request, the incident report included, revokes on 401.
  using Call = std::function<dw::DeliveryError(const dl::DeliveryClient&)>;
  // Pairs a part of each request's path, used to aim the fault, with the call that produces it.
  // The calls take the client as an argument because every row runs on a new one.
  std::vector<std::pair<std::string, Call>> calls = {
      {"/heartbeat/", [&](auto& c) { return error_of(dw::send_heartbeat(c, "r1", {kInstance})); }},
      {"/segments/status/", [&](auto& c) { return error_of(dw::fetch_segment_status(c, "r1")); }},
      {"/stop/", [&](auto& c) { return error_of(dw::declare_stop(c, "r1", {kInstance, 1})); }},
      {"/cancel/", [&](auto& c) { return error_of(dw::send_cancel(c, "r1", {kInstance})); }},
      {"/upload-url/", [&](auto& c) { return error_of(dw::request_upload_url(c, "r1", {kInstance, 0, 4, dw::sha256_hex("abcd")})); }},
      {"/complete/", [&](auto& c) { return error_of(dw::confirm_segment(c, "r1", {kInstance, 0, 4, dw::sha256_hex("abcd")})); }},
      {"/incidents/", [&](auto& c) { return error_of(dw::post_incident(c, "r1", "tauri_x", {{"a", "b"}})); }},
  };
  for (auto& [path, call] : calls) {
    // A new client with an active lease for each row; the lease revoked by one row would stop the
    // next before it sent anything.
    auto client = make_client(svc_->base_url(), faulty_);
    svc_->inject(Json{{"pathIncludes", path}, {"status", 401}});
    auto e = call(client);
    EXPECT_EQ(e.kind, DeliveryErrorKind::Unauthenticated) << path;
    EXPECT_EQ(e.message, "Native delivery session is no longer authenticated.") << path;
    EXPECT_FALSE(cfg::credential_lease_active(*client.lease)) << path;
    // Nothing more goes out on a revoked lease.
    faulty_->clear_sent();
    // The record was cleared just before, so an empty one afterwards proves that this call stopped
    // at the lease check. The kind changes from Unauthenticated to Credentials because no server
    // answered this time.
    auto after = call(client);
    EXPECT_EQ(after.kind, DeliveryErrorKind::Credentials);
    EXPECT_EQ(after.message, "Native delivery credentials have been revoked.");
    EXPECT_TRUE(faulty_->sent().empty()) << path;
  }
}

TEST_F(DeliveryApiTest, ServiceHeadersAndUploadHeadersAreExact) {
  ASSERT_TRUE(dw::send_heartbeat(client_, "r1", {kInstance}).has_value());
  // A copy, so that later requests do not affect it.
  auto hb = faulty_->sent().back();
  EXPECT_EQ(hb.url, svc_->base_url() + "/api/v3/recordings/r1/heartbeat/");
  // The whole list is compared, so an additional header fails the test just as a missing one does.
  EXPECT_EQ(hb.headers, (http::Headers{{"accept", "application/json"},
                                       {"content-type", "application/json"},
                                       {"x-session-token", kToken},
                                       {"x-desktop-version", "0.5.2"}}));
  ASSERT_TRUE(dw::fetch_segment_status(client_, "r1").has_value());
  EXPECT_EQ(faulty_->sent().back().headers.size(), 4u);  // content-type on the GET as well

  auto target = dw::request_upload_url(client_, "r1", {kInstance, 0, 4, dw::sha256_hex("abcd")});
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->method, "PUT");
  ASSERT_TRUE(dw::presigned_upload(client_, *target, "abcd").has_value());
  auto put = faulty_->sent().back();
  EXPECT_EQ(put.url, target->upload_url);
  // The four bytes of abcd, the same length that was declared when the address was requested.
  EXPECT_EQ(put.body_size, 4u);
  http::Headers expected;
  // The upload must carry exactly the headers that came with the target.
  for (auto& [k, v] : target->headers) expected.push_back({k, v});
  EXPECT_EQ(put.headers, expected);  // no session token, no desktop version
  // Index, length and digest repeat those of the upload request, and the service then lists
  // segment 0 as confirmed.
  ASSERT_TRUE(dw::confirm_segment(client_, "r1", {kInstance, 0, 4, dw::sha256_hex("abcd")}).has_value());
  EXPECT_EQ(service_recording(*svc_, "r1")["confirmed_segment_indexes"], Json::array({0}));
}

TEST_F(DeliveryApiTest, UnusableHeadersAndUploadTargetsAreRefusedBeforeSending) {
  // Sent as it is, the line break would start a second header of its own.
  auto bad_version = make_client(svc_->base_url(), faulty_, nullptr, "0.5.2\nx-evil: 1");
  auto e = error_of(dw::send_heartbeat(bad_version, "r1", {kInstance}));
  EXPECT_EQ(e.kind, DeliveryErrorKind::Credentials);
  EXPECT_EQ(e.message, "Invalid desktop version header: failed to parse header value");
  // The lease is active and the token merely holds a control character, so the refusal comes from
  // building the header.
  auto bad_token = make_client(svc_->base_url(), faulty_, cfg::create_credential_lease(kToken + "\x01"));
  e = error_of(dw::fetch_segment_status(bad_token, "r1"));
  EXPECT_EQ(e.message, "Invalid session token header: failed to parse header value");
  // Both refusals came before the HTTP client was reached.
  EXPECT_TRUE(faulty_->sent().empty());

  struct Case {
    dw::UploadUrlResponse target;
    std::string message;
  };
  // http to a loopback host is accepted, so the rows using this address fail on their method or
  // header alone.
  std::string ok_url = svc_->base_url() + "/__upload/x";
  // A method with a space or without any characters is no valid token. The last row shows that a
  // loopback host does not excuse a scheme other than http or https.
  for (const auto& c : std::vector<Case>{
           {{ok_url, "PU T", {}}, "Invalid presigned upload method: invalid HTTP method"},
           {{ok_url, "", {}}, "Invalid presigned upload method: invalid HTTP method"},
           {{ok_url, "PUT", {{"bad name", "v"}}}, "Invalid presigned header name: invalid HTTP header name"},
           {{ok_url, "PUT", {{"x", "a\r\nb"}}}, "Invalid presigned header value: failed to parse header value"},
           // Audio never travels in the clear beyond this machine.
           {{"http://storage.example/bucket/x", "PUT", {}},
            "Invalid presigned upload URL: the address must use https, or http to a loopback host"},
           {{"ftp://127.0.0.1/x", "PUT", {}},
            "Invalid presigned upload URL: the address must use https, or http to a loopback host"},
       }) {
    auto r = error_of(dw::presigned_upload(client_, c.target, "abcd"));
    EXPECT_EQ(r.kind, DeliveryErrorKind::Other);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(faulty_->sent().empty());

  // Names differing only in case: the later in byte order wins, one header goes out.
  faulty_->add(http::FaultRule{"PROPFIND", "", 1, http::Response{200, {}, ""}});
  // In byte order X (0x58) comes before x (0x78), so lower replaces upper. The rule above answers
  // only PROPFIND, so success also shows that the target's method is used as given.
  dw::UploadUrlResponse dup{ok_url, "PROPFIND", {{"X-Meta", "upper"}, {"x-meta", "lower"}}};
  ASSERT_TRUE(dw::presigned_upload(client_, dup, "ab").has_value());
  EXPECT_EQ(faulty_->sent().back().headers, (http::Headers{{"x-meta", "lower"}}));
}

TEST_F(DeliveryApiTest, AnswersThatDoNotReadAndRevocationDuringARequest) {
  // A 2xx status is not enough: this body lacks what a heartbeat answer needs, so the call still
  // fails.
  faulty_->add(http::FaultRule{"POST", "/heartbeat/", 1, http::Response{200, {}, R"({"state":"recording"})"}});
  auto e = error_of(dw::send_heartbeat(client_, "r1", {kInstance}));
  EXPECT_EQ(e.kind, DeliveryErrorKind::Other);
  // Only the prefix is checked, as the rest is the parser's own wording.
  EXPECT_TRUE(e.message.starts_with("Native delivery response JSON parse failed: ")) << e.message;

  struct Body {
    std::string text;
    bool readable;
  };
  // The list of confirmed indexes is required and its numbers may not be negative. The closing
  // time may be missing or null, with the same result. A repeated key makes the whole answer
  // unreadable, as does an array at the top level.
  for (const auto& b : std::vector<Body>{
           {R"({"recording_status":"stopped","confirmed_segment_indexes":[0,2]})", true},
           {R"({"recording_status":"stopped","confirmed_segment_indexes":[],"audio_segments_closed_at":null})", true},
           {R"({"recording_status":"stopped"})", false},
           {R"({"recording_status":"stopped","confirmed_segment_indexes":[-1]})", false},
           {R"({"recording_status":"a","recording_status":"b","confirmed_segment_indexes":[]})", false},
           {R"([1,2])", false},
       }) {
    auto parsed = dw::parse_segment_manifest_status(b.text);
    EXPECT_EQ(parsed.has_value(), b.readable) << b.text;
    if (parsed) {
      EXPECT_FALSE(parsed->audio_segments_closed_at.has_value());
    }
  }

  // A configure or clear while a request is in flight: the answer is replaced, even a 2xx one.
  faulty_->on_request([&](const http::Request&) { cfg::revoke_credential_lease(*client_.lease); });
  // The hook revokes the lease once the request is under way, after the check that precedes
  // sending. The lease therefore has to be looked at again when the answer arrives.
  e = error_of(dw::send_heartbeat(client_, "r1", {kInstance}));
  EXPECT_EQ(e.kind, DeliveryErrorKind::Credentials);
  EXPECT_EQ(e.message, "Native delivery credentials have been revoked.");
  // The first heartbeat was answered by the fault rule and never reached the service, so only the
  // second one counts.
  EXPECT_EQ(service_recording(*svc_, "r1")["heartbeats"], 1);  // the service did answer
}

TEST_F(DeliveryApiTest, NetworkFailuresAndIncidents) {
  // Uses the plain HTTP client and a port on which no service is expected, so that a real
  // connection failure is classified.
  auto nowhere = make_client("http://127.0.0.1:1", *http::make_http_client());
  auto e = error_of(dw::fetch_segment_status(nowhere, "r1"));
  EXPECT_EQ(e.kind, DeliveryErrorKind::Network);
  EXPECT_TRUE(e.message.starts_with("Native delivery network error: ")) << e.message;
  // A base address the client cannot use surfaces as a network failure too.
  auto garbled = make_client("http://127.0.0.1:99999999", *http::make_http_client());
  EXPECT_EQ(error_of(dw::send_heartbeat(garbled, "r1", {kInstance})).kind, DeliveryErrorKind::Network);
  // The service drops the connection instead of answering, which the client sees as a network
  // failure and not as a status.
  svc_->inject(Json{{"pathIncludes", "/heartbeat/"}, {"drop", true}});
  EXPECT_EQ(error_of(dw::send_heartbeat(client_, "r1", {kInstance})).kind, DeliveryErrorKind::Network);

  EXPECT_TRUE(dw::report_incident_pair(client_, "r1", "tauri_local_residue_purged", {"residue_status", "blocked"},
                                       {"age_days", "7"}));
  auto incident = service_recording(*svc_, "r1")["incidents"][0];
  EXPECT_EQ(incident["source"], "tauri");
  // The keys come out sorted, so age_days leads although it was passed second, and the values stay
  // strings.
  EXPECT_EQ(incident["details"].dump(), R"({"age_days":"7","residue_status":"blocked"})");
  svc_->inject(Json{{"pathIncludes", "/incidents/"}, {"status", 500}});
  // A failed report comes back as false with a log line and no error value to handle.
  EXPECT_FALSE(dw::report_incident_pair(client_, "r1", "tauri_capture_data_loss", {"lost_segment_count", "1"},
                                        {"lost_buffer_count", "0"}));
  // Exactly one line: the incident that was accepted earlier leaves none of this kind.
  EXPECT_EQ(logged("audio_v3 delivery: failed to report incident tauri_capture_data_loss for r1: "), 1u);

  // Each sample takes two bytes, so an odd length such as 1001 would end in half a sample. Zero
  // bytes are aligned and pass.
  EXPECT_EQ(dw::check_pcm_int16_aligned(1001).error(), "PCM byte length 1001 is not aligned to 2-byte Int16 samples.");
  EXPECT_TRUE(dw::check_pcm_int16_aligned(0).has_value());
  // The SHA-256 digest of no bytes, written as 64 lowercase hex digits.
  EXPECT_EQ(dw::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace sarvo::delivery_test
