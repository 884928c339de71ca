#include "google_oauth/http_client.h"

// g++ 12 reports a false mismatched new/delete on coroutine frames of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "google_oauth/blocking_op.h"
#include "google_oauth/url.h"

namespace sarvo::google_oauth {
namespace {

constexpr std::size_t max_response_bytes = 4 * 1024 * 1024;

struct Transfer {
  std::string body;
  const std::atomic<bool>* abort = nullptr;
  bool oversized = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (transfer->body.size() + n > max_response_bytes) {
    transfer->oversized = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->abort->load() ? 1 : 0;
}

bool is_loopback_host(const std::string& host) {
  if (host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request,
                                                 const HttpClientOptions& options,
                                                 const std::atomic<bool>& abort) {
  auto url = parse_absolute_url(request.url);
  if (!url || !url->host) return std::unexpected(HttpFailure::Refused);
  bool plain_http = url->scheme == "http";
  if (url->scheme != "https" &&
      !(plain_http && options.allow_loopback_http && is_loopback_host(*url->host)))
    return std::unexpected(HttpFailure::Refused);

  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpFailure::Transport);
  Transfer transfer;
  transfer.abort = &abort;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for small form bodies.
  headers = curl_slist_append(headers, "Expect:");
  const std::string target = url->serialize();
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  HttpResponse response;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
      response.content_type = std::string(content_type);
    response.body = std::move(transfer.body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(HttpFailure::Transport);
  return response;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::build(asio::thread_pool& blocking,
                                                         HttpClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(std::string("HTTP library unavailable"));
  return HttpClient(blocking, options);
}

asio::awaitable<std::expected<HttpResponse, HttpFailure>> HttpClient::send(HttpRequest request) const {
  using Result = std::expected<HttpResponse, HttpFailure>;
  // Named before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  auto work = [request = std::move(request), options = options_](const std::atomic<bool>& abort) {
    try {
      return perform(request, options, abort);
    } catch (...) {
      return Result(std::unexpected(HttpFailure::Transport));
    }
  };
  auto operation = run_blocking_cancellable<Result>(*blocking_, std::move(work),
                                                    Result(std::unexpected(HttpFailure::Cancelled)));
  Result result = co_await std::move(operation);
  co_return result;
}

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
