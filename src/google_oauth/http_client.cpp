/*
 * Performs the HTTP requests of a sign-in on a blocking thread pool and gives the answers to the
 * awaiting coroutine. Building creates one platform client with its time and size limits, which
 * copies of the object share. Sending moves the request into a job for the pool; the job checks
 * the address, sends the request and translates the platform's answer or error.
 */
#include "google_oauth/http_client.h"

// g++ 12 reports a false mismatched new/delete on coroutine frames of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>

#include "google_oauth/blocking_op.h"
#include "google_oauth/url.h"
#include "platform/http/http_client.h"
#include "support/loopback.h"

namespace sarvo::google_oauth {

// Held by shared pointer, so a job still running keeps the client alive after the HttpClient
// object is gone.
struct HttpClient::Backend {
  std::shared_ptr<platform::http::Client> client;
};

namespace {

constexpr std::size_t max_response_bytes = 4 * 1024 * 1024;

// Any status the server returns, 4xx and 5xx included, is a response and not a failure; callers
// must look at the status themselves.
std::expected<HttpResponse, HttpFailure> perform(platform::http::Client& client,
                                                 const HttpRequest& request,
                                                 const HttpClientOptions& options) {
  auto url = parse_absolute_url(request.url);
  if (!url || !url->host) return std::unexpected(HttpFailure::Refused);
  bool allowed = url->scheme == "https" ||
                 (url->scheme == "http" && options.allow_loopback_http && is_loopback_address(*url->host));
  if (!allowed) return std::unexpected(HttpFailure::Refused);
  platform::http::Request out;
  out.method = request.method;
  // Sends the serialized form of the parsed address, so the address that was checked is the one
  // requested.
  out.url = url->serialize();
  for (const auto& [name, value] : request.headers) out.headers.push_back({name, value});
  // A body set on a GET request is dropped.
  if (request.method != "GET") out.body = request.body;
  auto answer = client.send(out);
  if (!answer) {
    return std::unexpected(answer.error().kind == platform::http::ErrorKind::InvalidRequest
                               ? HttpFailure::Refused
                               : HttpFailure::Transport);
  }
  HttpResponse response;
  response.status = answer->status;
  if (auto type = answer->header("content-type")) response.content_type = std::string(*type);
  response.body = std::move(answer->body);
  return response;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::build(asio::thread_pool& blocking,
                                                         HttpClientOptions options) {
  platform::http::ClientOptions client_options;
  client_options.total_timeout = options.request_timeout;
  client_options.max_response_bytes = max_response_bytes;
  auto client = platform::http::make_http_client(client_options);
  if (!client) return std::unexpected(client.error());
  return HttpClient(blocking, options, std::make_shared<Backend>(Backend{std::move(*client)}));
}

// The job owns copies of what it uses, because it may outlive the awaiting coroutine. It ignores
// the cancel flag, so a request already started runs to its answer or time limit.
asio::awaitable<std::expected<HttpResponse, HttpFailure>> HttpClient::send(HttpRequest request) const {
  using Result = std::expected<HttpResponse, HttpFailure>;
  // Named before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  auto work = [backend = backend_, request = std::move(request), options = options_](
                  const std::atomic<bool>&) {
    try {
      return perform(*backend->client, request, options);
    } catch (...) {
      // Keeps exceptions from leaving the job on the pool thread.
      return Result(std::unexpected(HttpFailure::Transport));
    }
  };
  auto operation = run_blocking_cancellable<Result>(*blocking_, std::move(work),
                                                    Result(std::unexpected(HttpFailure::Cancelled)));
  Result result = co_await std::move(operation);
  co_return result;
}

// Turns "Application/JSON; charset=utf-8" into "application/json". Without a semicolon the whole
// value is used, and an empty value stays empty.
std::string media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view type = content_type.substr(0, semi);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace sarvo::google_oauth
