/*
 * Serves one browser callback from the accepted socket to its close and reports what it brought. A
 * peer outside the loopback range is dropped without an answer; otherwise the request head is
 * read, judged by `parse_callback_request` and answered with a page, also when reading failed.
 * Reading and writing each race against their own timer. The outcome depends on the request alone:
 * an acknowledgement that cannot be sent is logged, and the result is returned all the same.
 */
#include "google_oauth/callback_listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <array>

#include "google_oauth/callback_request.h"
#include "google_oauth/outcome.h"
#include "support/log.h"

namespace sarvo::google_oauth {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  if (address.is_v6()) return address.to_v6() == asio::ip::address_v6::loopback();
  return false;
}

namespace {

// The overloads with an error code do not throw, so a peer that has already gone does not disturb
// the caller.
void close_quietly(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Reads until the buffer holds the end of a request head; invalid on the deadline, a closed
// peer, a read error or more than the head limit.
asio::awaitable<CallbackVerdict> read_and_check(asio::ip::tcp::socket& socket,
                                                const std::string& expected_host,
                                                const std::string& expected_state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  // Set once before the loop, so it bounds the whole head: a peer sending one byte per second is
  // cut off after three.
  deadline.expires_after(callback_read_deadline);
  std::array<char, callback_read_chunk_bytes> chunk;
  std::string request;
  for (;;) {
    // Whichever finishes first cancels the other. `as_tuple` delivers errors as values, so a
    // failed read ends the race at once.
    auto step = co_await (socket.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(as_tuple(asio::use_awaitable)));
    if (step.index() == 1) co_return CallbackVerdict::invalid();
    auto [error, count] = std::get<0>(step);
    if (error || count == 0) co_return CallbackVerdict::invalid();
    // Tested before appending, so the buffer does not grow past the limit.
    if (request.size() + count > max_callback_request_bytes) co_return CallbackVerdict::invalid();
    request.append(chunk.data(), count);
    if (request.size() >= 4 && request.find("\r\n\r\n") != std::string::npos)
      co_return parse_callback_request(request, expected_host, expected_state);
  }
}

}  // namespace

asio::awaitable<ServedCallback> serve_callback_connection(asio::ip::tcp::socket socket,
                                                         asio::ip::tcp::endpoint peer,
                                                         std::string expected_host,
                                                         std::string expected_state,
                                                         CallbackPage page) {
  if (!is_loopback_peer(peer.address())) {
    close_quietly(socket);
    co_return ServedCallback{};
  }
  CallbackVerdict verdict = co_await read_and_check(socket, expected_host, expected_state);
  ServedCallback result;
  switch (verdict.kind) {
    case CallbackVerdict::Kind::Code:
      result = {ServedCallback::Kind::Code, std::move(verdict.code)};
      break;
    case CallbackVerdict::Kind::ProviderDenied:
      result.kind = ServedCallback::Kind::ProviderDenied;
      break;
    case CallbackVerdict::Kind::CallbackInvalid:
      result.kind = ServedCallback::Kind::CallbackInvalid;
      break;
  }
  // `answer` has to live until the write ends, since `asio::buffer` only refers to it.
  const std::string answer = render_callback_response(
      page, result.kind == ServedCallback::Kind::CallbackInvalid ? status_bad_request : status_ok);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  deadline.expires_after(callback_write_deadline);
  auto written = co_await (asio::async_write(socket, asio::buffer(answer), as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(as_tuple(asio::use_awaitable)));
  bool delivered = false;
  if (written.index() == 0) {
    auto [error, count] = std::get<0>(written);
    delivered = !error && count == answer.size();
  }
  if (!delivered) log::warn(log_target, "Google callback acknowledgement could not be delivered.");
  close_quietly(socket);
  co_return result;
}

}  // namespace sarvo::google_oauth
