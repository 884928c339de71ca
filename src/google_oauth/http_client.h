// The asynchronous HTTP client of a sign-in attempt: the program's blocking client (libcurl:
// no redirects, so a 3xx answer is final; TLS certificate and host checks always on) run on the
// blocking pool, each request limited as a whole to 15 seconds, https only (plain http only
// towards loopback addresses when the provider settings of a test allow it). An abandoned
// request releases its awaiting attempt at once; its late answer is dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarvo::google_oauth {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_type;  // as received, parameters included
  std::string body;
};

enum class HttpFailure {
  Refused,    // the request could not be prepared (address or scheme not allowed)
  Transport,  // connection, TLS, the time limit, or a broken or oversized answer
  Cancelled,  // the awaiting attempt was dropped
};

struct HttpClientOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  bool allow_loopback_http = false;
};

class HttpClient {
 public:
  // Fails when the HTTP library cannot be initialised.
  static std::expected<HttpClient, std::string> build(asio::thread_pool& blocking,
                                                      HttpClientOptions options);

  asio::awaitable<std::expected<HttpResponse, HttpFailure>> send(HttpRequest request) const;

 private:
  struct Backend;
  HttpClient(asio::thread_pool& blocking, HttpClientOptions options, std::shared_ptr<Backend> backend)
      : blocking_(&blocking), options_(options), backend_(std::move(backend)) {}
  asio::thread_pool* blocking_;
  HttpClientOptions options_;
  std::shared_ptr<Backend> backend_;
};

// The media type of a Content-Type value: the part before any ";", trimmed, in lower case.
std::string media_type(std::string_view content_type);

}  // namespace sarvo::google_oauth
