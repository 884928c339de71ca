/*
 * Drives serve_callback_connection over real loopback sockets and checks both ends of the
 * exchange: the result the coroutine returns and the exact bytes the client reads. The fixture
 * binds an acceptor to a free port, spawns a coroutine that accepts one connection, and then plays
 * the client from the test thread. Tests pass the request as a function of the host text, because
 * the port is known only after binding. The rule for peer addresses is tested separately, without
 * a socket.
 */
#include <gtest/gtest.h>

#include <future>

#include "google_oauth/callback_listener.h"
#include "google_oauth/expected_page.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/runtime.h"

namespace sarvo::google_oauth {
namespace {

using asio::ip::tcp;
using ServedKind = ServedCallback::Kind;
// The state given to the listener. A request has to repeat it in its query to be answered as a
// code or a provider refusal.
constexpr const char* kListenerState = "c3RhdGUtZm9yLXRoZS10ZXN0";

// Serves one connection of a real listener on 127.0.0.1 and records what it returned.
class ListenerFixture : public ::testing::Test {
 protected:
  // A fixture member, so it outlives each serve() call. Its workers run the coroutine while the
  // test thread blocks in the client exchange.
  AsyncRuntime runtime{2, 2};
  // The markup characters in both texts make a comparison with page_answer check the escaping as
  // well.
  CallbackPage page{"en", "Signed in <ok>", "Return to Sarvo & carry on."};

  struct Served {
    ServedCallback result;
    sarvo::testing::RawExchange exchange;
    std::chrono::milliseconds elapsed{};
  };

  Served serve(const std::function<std::string(const std::string& host)>& make_request,
               sarvo::testing::RawOptions options = {}) {
    auto strand = asio::make_strand(runtime.workers());
    // Port 0 lets the system choose a free port. The constructor also starts listening, so the
    // client can connect before the coroutine reaches async_accept.
    tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int port = acceptor.local_endpoint().port();
    // The same text goes to the listener as the expected host and to make_request for the Host
    // field, so the two agree unless a test changes one.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto served = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<ServedCallback> {
          tcp::endpoint peer;
          tcp::socket socket = co_await acceptor.async_accept(peer, asio::use_awaitable);
          co_return co_await serve_callback_connection(std::move(socket), peer, host, kListenerState, page);
        },
        asio::use_future);
    auto start = std::chrono::steady_clock::now();
    Served out;
    out.exchange = sarvo::testing::raw_http_exchange("127.0.0.1", port, make_request(host), options);
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Passing the limit only records a failure. get() still waits for the coroutine, which holds
    // references to this function's locals, so returning before it ends would leave them dangling.
    EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    out.result = served.get();
    return out;
  }

  // Takes the texts already escaped, so the expected bytes do not depend on the escaping under
  // test.
  std::string page_answer(const std::string& status) const {
    return testing::expected_response(
        status, testing::expected_body("en", "Signed in &lt;ok&gt;", "Return to Sarvo &amp; carry on."));
  }
};

// The query is inserted as it stands, so callers do their own percent-encoding.
std::string get(const std::string& host, const std::string& query) {
  return "GET /oauth/google/callback?" + query + " HTTP/1.1\r\nHost: " + host +
         "\r\nAccept: text/html\r\n\r\n";
}

TEST_F(ListenerFixture, AnswersTheCallbackWithTheExactPageAndReturnsTheCode) {
  auto served = serve([](const std::string& host) {
    return get(host, std::string("state=") + kListenerState + "&code=4%2F0AbC&scope=email");
  });
  EXPECT_EQ(served.result.kind, ServedKind::Code);
  // The code comes back decoded: %2F in the request becomes a slash. The extra scope parameter
  // does not disturb the result.
  EXPECT_EQ(served.result.code, "4/0AbC");
  EXPECT_EQ(served.exchange.response, page_answer("200 OK"));
}

TEST_F(ListenerFixture, RawRequestsOverTcp) {
  struct Case {
    const char* name;
    // A function rather than a string, because each serve() call binds a new port that the Host
    // field must carry.
    std::function<std::string(const std::string&)> request;
    ServedKind kind;
    const char* status;
  };
  const std::string state = std::string("state=") + kListenerState;
  // A provider error with the right state still gets status 200, while refused requests get 400
  // with the same page body. The oversized input has no blank line, so it must be refused on
  // length alone. The garbage string is given its length of 9 because it contains a zero byte,
  // which would otherwise end it early.
  const Case cases[] = {
      {"provider_error", [&](const std::string& h) { return get(h, state + "&error=access_denied"); },
       ServedKind::ProviderDenied, "200 OK"},
      {"favicon",
       [](const std::string& h) { return "GET /favicon.ico HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; },
       ServedKind::CallbackInvalid, "400 Bad Request"},
      {"wrong_state", [](const std::string& h) { return get(h, "state=x&code=abc"); },
       ServedKind::CallbackInvalid, "400 Bad Request"},
      {"body_with_head",
       [&](const std::string& h) {
         return "GET /oauth/google/callback?" + state + "&code=a HTTP/1.1\r\nHost: " + h +
                "\r\nContent-Length: 3\r\n\r\nabc";
       },
       ServedKind::CallbackInvalid, "400 Bad Request"},
      {"head_in_small_pieces_is_fine",
       [&](const std::string& h) { return get(h, state + "&code=" + std::string(3000, 'k')); },
       ServedKind::Code, "200 OK"},
      {"oversized_without_end", [](const std::string&) { return std::string(8193, 'A'); },
       ServedKind::CallbackInvalid, "400 Bad Request"},
      {"garbage", [](const std::string&) { return std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9); },
       ServedKind::CallbackInvalid, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto served = serve(c.request);
    EXPECT_EQ(served.result.kind, c.kind) << c.name;
    EXPECT_EQ(served.exchange.response, page_answer(c.status)) << c.name;
  }
}

// The client sends part of a request line, ends its sending side and keeps reading. The listener
// meets the end of input before the head is complete and must still deliver a full answer.
TEST_F(ListenerFixture, PeerClosingEarlyGetsTheRefusalPage) {
  sarvo::testing::RawOptions options;
  options.shutdown_write = true;
  auto served = serve([](const std::string& host) { return "GET /oauth/google/cal"; }, options);
  EXPECT_EQ(served.result.kind, ServedKind::CallbackInvalid);
  EXPECT_EQ(served.exchange.response, page_answer("400 Bad Request"));
}

TEST_F(ListenerFixture, IdleClientIsRefusedAfterThreeSeconds) {
  auto served = serve([](const std::string&) { return std::string(); });
  EXPECT_EQ(served.result.kind, ServedKind::CallbackInvalid);
  EXPECT_EQ(served.exchange.response, page_answer("400 Bad Request"));
  // The lower bound leaves 100 ms of slack under the three seconds, and the wide upper bound
  // allows for a slow machine.
  EXPECT_GE(served.elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(served.elapsed, std::chrono::milliseconds(6000));
}

TEST_F(ListenerFixture, AnyAddressOf127Slash8IsServed) {
  sarvo::testing::RawOptions options;
  options.bind_address = "127.0.0.2";
  auto served = serve(
      [](const std::string& host) { return get(host, std::string("state=") + kListenerState + "&code=z"); },
      options);
  ASSERT_TRUE(served.exchange.connected);
  EXPECT_EQ(served.result.kind, ServedKind::Code);
  EXPECT_EQ(sarvo::testing::status_of(served.exchange.response), 200);
}

TEST(LoopbackPeer, OnlyLoopbackAddressesAreServed) {
  auto addr = [](const char* text) { return asio::ip::make_address(text); };
  EXPECT_TRUE(is_loopback_peer(addr("127.0.0.1")));
  EXPECT_TRUE(is_loopback_peer(addr("127.255.0.9")));
  EXPECT_TRUE(is_loopback_peer(addr("::1")));
  EXPECT_FALSE(is_loopback_peer(addr("128.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(addr("10.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(addr("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(addr("::2")));
}

}  // namespace
}  // namespace sarvo::google_oauth
