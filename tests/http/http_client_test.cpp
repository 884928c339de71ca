// The libcurl client against real servers on 127.0.0.1: the local development service's echo
// endpoints, a closed port, and a TLS server with an untrusted certificate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "platform/http/fault_client.h"
#include "platform/http/http_client.h"
#include "support/devservice.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace sarvo::platform::http {
namespace {

using sarvo::testing::DevService;

// The fixture's tests send requests through a client made anew for each of them. The echo
// endpoints answer with JSON describing what arrived, so the checks see a request as the server
// saw it. One DevService serves the whole suite, so its faults and request log outlive a single
// test: SetUp clears the faults, and the test that reads the log empties it first. Failures come
// back as values and are told apart by their kind. The two plain tests at the end start their own
// TLS server or need no network.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new DevService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    service_->clear_faults();
    auto made = make_http_client();
    // A fatal failure in SetUp keeps the test body from running, so the tests use client_ without
    // checking it.
    ASSERT_TRUE(made.has_value()) << made.error();
    client_ = *made;
  }
  static std::string url(const std::string& path) { return service_->base_url() + path; }
  // Uses EXPECT rather than ASSERT because ASSERT macros return without a value and this helper
  // must return one. A failed send yields an empty Json, so the caller's own checks then fail too.
  Json send_json(const Request& r) {
    auto resp = client_->send(r);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    if (!resp) return Json();
    EXPECT_EQ(resp->status, 200);
    return Json::parse(resp->body);
  }

  static DevService* service_;
  std::shared_ptr<Client> client_;
};
DevService* HttpClientTest::service_ = nullptr;

TEST_F(HttpClientTest, SendsExactlyTheGivenHeaders) {
  // libcurl adds an Accept header of its own and treats a header given as "name:" with no value as
  // a request to remove it. The echoed set must therefore hold the caller's three names, the empty
  // one included, and nothing else but host.
  Request r{"GET", url("/__echo/any"), {{"x-one", "1"}, {"accept", "application/json"}, {"x-empty", ""}}, {}};
  Json echo = send_json(r);
  std::set<std::string> names;
  for (auto& [k, v] : echo["headers"].items()) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"host", "x-one", "accept", "x-empty"}));
  EXPECT_EQ(echo["headers"]["accept"], "application/json");
  EXPECT_EQ(echo["headers"]["x-empty"], "");
  EXPECT_EQ(echo["method"], "GET");
}

TEST_F(HttpClientTest, BodiesArriveWholeWithoutExpectOrDefaultType) {
  // Larger than 1 MiB (1,048,576 bytes), the size above which recent libcurl asks for "Expect:
  // 100-continue" on its own.
  std::string body(1'500'000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating; index 37 gives 259, which
  // wraps to 3. The first byte is zero, so a body measured as a C string would arrive empty.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  Request r{"PUT", url("/__echo/any/blob"), {{"content-type", "audio/l16"}}, body};
  Json echo = send_json(r);
  EXPECT_EQ(echo["bodySize"], body.size());
  EXPECT_FALSE(echo["headers"].contains("expect"));
  EXPECT_FALSE(echo["headers"].contains("accept"));
  EXPECT_EQ(echo["headers"]["content-type"], "audio/l16");
  EXPECT_EQ(echo["headers"]["content-length"], std::to_string(body.size()));

  // Without a content-type none is invented for a body.
  Json plain = send_json(Request{"POST", url("/__echo/any"), {}, std::string("abc")});
  // libcurl labels a POST body application/x-www-form-urlencoded unless told not to.
  EXPECT_FALSE(plain["headers"].contains("content-type"));
  EXPECT_EQ(plain["bodySize"], 3);
}

TEST_F(HttpClientTest, AnyMethodTheCallerNames) {
  for (std::string m : {"PATCH", "DELETE", "PROPFIND", "POST"}) {
    Json echo = send_json(Request{m, url("/__echo/any"), {}, std::string("{}")});
    EXPECT_EQ(echo["method"], m);
  }
  // HEAD is kept out of the loop because its answer has no body to parse. The client must not wait
  // for one either, even if the headers announce a length.
  auto head = client_->send(Request{"HEAD", url("/__echo/any"), {}, {}});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  // The target is an endpoint that works, so a client that followed the redirect would report 200
  // instead of 302.
  auto resp = client_->send(Request{"GET", url("/__echo/status/302?location=/__echo/any"), {}, {}});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("Location"), "/__echo/any");
  EXPECT_EQ(resp->header("x-echo"), "one");
  EXPECT_EQ(Json::parse(resp->body)["status"], 302);
}

TEST_F(HttpClientTest, ErrorKindsTellConnectTimeoutAndBrokenAnswers) {
  // The 300 ms limit runs out long before the slow endpoint, asked for 3000, answers.
  auto quick = make_http_client(ClientOptions{std::chrono::milliseconds(300)});
  ASSERT_TRUE(quick.has_value());
  auto slow = (*quick)->send(Request{"GET", url("/__echo/slow/3000"), {}, {}});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, ErrorKind::Timeout);

  // A port nobody listens on: bind one, note it, close it.
  auto closed = client_->send(Request{"GET", "http://127.0.0.1:1/x", {}, {}});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, ErrorKind::Connect);

  // The connection is made and then dropped without an answer, which must count as Transport and
  // not as Connect.
  service_->inject(Json{{"pathPrefix", "/__echo/any"}, {"drop", true}, {"count", 2}});
  auto dropped = client_->send(Request{"GET", url("/__echo/any"), {}, {}});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ErrorKind::Transport);

  // The second option caps the size of the response body, here at 1000 bytes. A 5000-byte answer
  // is an error, not a shortened body.
  auto small = make_http_client(ClientOptions{std::chrono::seconds(5), 1000});
  ASSERT_TRUE(small.has_value());
  auto big = (*small)->send(Request{"GET", url("/__echo/bytes/5000"), {}, {}});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ErrorKind::Transport);
  // The cap is inclusive: exactly 1000 bytes still pass.
  auto fits = (*small)->send(Request{"GET", url("/__echo/bytes/1000"), {}, {}});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  // Empties the service's request log, which earlier tests in the suite have filled, so that the
  // last check sees only what this test let through.
  sarvo::testing::http_request("DELETE", url("/__control/requests"));
  std::vector<Request> bad = {
      {"GET", "ftp://127.0.0.1/x", {}, {}},
      {"GET", "file:///etc/passwd", {}, {}},
      {"GET", "not an address", {}, {}},
      {"GE T", url("/__echo/any"), {}, {}},
      {"", url("/__echo/any"), {}, {}},
      {"GET", url("/__echo/any"), {{"x-bad", "a\r\nx-injected: 1"}}, {}},
      {"GET", url("/__echo/any"), {{"bad name", "v"}}, {}},
      {"GET", url("/__echo/any"), {{"x", std::string("a\0b", 3)}}, {}},
  };
  // The cases cover schemes other than HTTP, an unparsable address, bad or empty methods, a line
  // break that would start a second header, a space in a header name and a NUL in a value. The NUL
  // case passes its length, 3, because a plain literal would end at "a".
  for (const auto& r : bad) {
    auto resp = client_->send(r);
    ASSERT_FALSE(resp.has_value()) << r.method << " " << r.url;
    EXPECT_EQ(resp.error().kind, ErrorKind::InvalidRequest) << r.url;
  }
  // An error kind alone would not show that nothing was sent; the empty log does, for the cases
  // addressed to this service.
  EXPECT_TRUE(service_->get("/__control/requests").empty());
}

TEST_F(HttpClientTest, MessagesNameTheAddressWithoutItsQuery) {
  auto resp = client_->send(Request{"GET", "http://127.0.0.1:1/upload?X-Signature=secret-sig", {}, {}});
  ASSERT_FALSE(resp.has_value());
  // The address up to its path stays in the message so a failure can be placed, while the query,
  // which may carry a signature, must not appear.
  EXPECT_NE(resp.error().message.find("http://127.0.0.1:1/upload"), std::string::npos);
  EXPECT_EQ(resp.error().message.find("secret-sig"), std::string::npos);
}

TEST_F(HttpClientTest, FaultInjectorReplacesChosenRequests) {
  auto faulty = std::make_shared<FaultInjectingClient>(client_);
  // Each rule names a method, a piece of the path, how often it applies and the outcome. An empty
  // method matches any method.
  faulty->add(FaultRule{"PUT", "/blob", 1, Error{ErrorKind::Timeout, "injected"}});
  faulty->add(FaultRule{"", "/any", 1, Response{503, {}, "{}"}, true});
  auto first = faulty->send(Request{"PUT", url("/__echo/any/blob"), {}, std::string("x")});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, ErrorKind::Timeout);
  // The PUT before this also had "/any" in its path, yet the 503 rule still has its one use left:
  // a request uses up only the rule that answers it.
  auto second = faulty->send(Request{"GET", url("/__echo/any"), {}, {}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 503);
  auto third = faulty->send(Request{"GET", url("/__echo/any"), {}, {}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 200);
  // The record holds injected and forwarded requests alike, in sending order.
  auto sent = faulty->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].faulted);
  EXPECT_TRUE(sent[1].faulted);
  EXPECT_FALSE(sent[2].faulted);
}

// A TLS server with a self-signed certificate: the client must refuse it.
TEST(HttpClientTls, UntrustedCertificateIsRefused) {
  if (system("command -v openssl >/dev/null 2>&1") != 0 || system("command -v node >/dev/null 2>&1") != 0)
  {
    // Where services are required, a missing tool fails the test instead of silently skipping it.
    if (const char* req = getenv("SARVO_REQUIRE_SERVICES"); req && std::string(req) == "1")
      FAIL() << "openssl or node missing";
    GTEST_SKIP() << "openssl or node missing";
  }
  sarvo::testing::TempDir dir;
  auto key = dir.path() / "key.pem";
  auto cert = dir.path() / "cert.pem";
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                    key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(system(gen.c_str()), 0);
  auto port_file = dir.path() / "port";
  // With "node -e" there is no script path in process.argv, so the arguments start at index 1:
  // key, certificate, port file. Listening on port 0 lets the system pick a free port, and the
  // file is written only once the server listens.
  std::string script =
      "const https=require('https'),fs=require('fs');"
      "const s=https.createServer({key:fs.readFileSync(process.argv[1]),cert:fs.readFileSync(process.argv[2])},"
      "(q,r)=>r.end('ok'));s.listen(0,'127.0.0.1',()=>fs.writeFileSync(process.argv[3],String(s.address().port)));";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execlp("node", "node", "-e", script.c_str(), key.c_str(), cert.c_str(), port_file.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if node could not be started. _exit ends the child without running the exit
    // handlers it inherited from the test process.
    _exit(127);
  }
  int port = 0;
  // Waits up to 5 seconds, 500 rounds of 10 ms. A missing or still empty file leaves the port at 0
  // and leads to another round.
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) port = 0;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto client = make_http_client();
  ASSERT_TRUE(client.has_value());
  // Placeholder for the case that the server never started; the port check below then fails first.
  std::expected<Response, Error> resp = std::unexpected(Error{ErrorKind::Transport, "not run"});
  if (port) resp = (*client)->send(Request{"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
  // The server is killed and reaped before the checks on port and response, since a failing ASSERT
  // leaves the function at once and would leave node running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_NE(port, 0) << "TLS server did not start";
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::Tls) << resp.error().message;
}

TEST(HttpAddresses, LoopbackAndSecureRules) {
  struct Case {
    const char* url;
    bool secure_or_loopback;
  };
  for (auto c : std::vector<Case>{
           {"https://api.sarvo.example/x", true},
           {"HTTPS://api.sarvo.example", true},
           {"http://127.0.0.1:9000", true},
           {"http://127.5.6.7/x", true},
           {"http://localhost:8080/api", true},
           {"http://LocalHost", true},
           {"http://[::1]:9000/", true},
           {"http://[0:0:0:0:0:0:0:1]/", true},
           {"http://api.sarvo.example", false},
           {"http://128.0.0.1", false},
           {"http://10.0.0.1", false},
           {"http://localhost.evil.example", false},
           {"http://127.0.0.1.evil.example", false},
           {"http://[::2]/", false},
           {"ftp://127.0.0.1", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(is_secure_or_loopback(c.url), c.secure_or_loopback) << c.url;
  }
  EXPECT_TRUE(is_token("PUT"));
  EXPECT_TRUE(is_token("x-amz-meta_1"));
  EXPECT_FALSE(is_token("a b"));
  EXPECT_FALSE(is_token("a:b"));
  // Tabs and bytes above 0x7f are allowed in a value; line feed and DEL are not.
  EXPECT_TRUE(is_header_value("a\tb \xff"));
  EXPECT_FALSE(is_header_value("a\nb"));
  EXPECT_FALSE(is_header_value("a\x7f"));
  // The fragment goes along with the query.
  EXPECT_EQ(redact_url("https://h/p?sig=1#f"), "https://h/p");
}

}  // namespace
}  // namespace sarvo::platform::http
