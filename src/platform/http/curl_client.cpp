// libcurl backend of the blocking HTTP client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/http/http_client.h"
#include "support/loopback.h"
#include "support/text.h"

namespace sarvo::platform::http {
namespace {

// curl_global_init runs once per process, whichever thread makes the first client. Its result is
// kept, so after a failure each later make_http_client reports the same error without trying
// again.
std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;


std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Maps libcurl's result to the reason callers see. Codes not listed, such as a broken connection
// or a malformed answer, count as Transport. send deals with oversized bodies before it gets here.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Transport;
  }
}

// What the two callbacks collect during one transfer. It lives on send's stack, and libcurl holds
// a plain pointer to it while curl_easy_perform runs.
struct Exchange {
  Response response;
  std::size_t limit = 0;
  bool too_large = false;
};

// libcurl calls this for each piece of the body. The limit is inclusive: with a limit of 10 and 8
// bytes stored, a piece of 2 is appended, while a piece of 3 would make 11 and stops the transfer.
// The too_large flag lets send tell this stop from other write errors.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t bytes = size * n;
  if (ex->response.body.size() + bytes > ex->limit) {
    ex->too_large = true;
    return 0;  // makes curl fail with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, bytes);
  return bytes;
}

// Called once per header line. It returns the full byte count even for lines it skips, since any
// other number makes libcurl abort the transfer. "Content-Type: text/html" is stored as
// "content-type" and "text/html".
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t bytes = size * n;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx answer came before): keep only the final answer's headers.
    ex->response.headers.clear();
    return bytes;
  }
  auto colon = line.find(':');
  // Passes over the blank line that ends the headers, and lines without a name.
  if (colon == std::string_view::npos || colon == 0) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->response.headers.push_back(Header{lower(line.substr(0, colon)), std::string(value)});
  return bytes;
}

// Keeps a pool of idle easy handles. send takes one out, or creates one, and uses it without
// holding the mutex, so parallel calls each work on their own handle and only the pool itself is
// locked.
class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(options) {}
  ~CurlClient() override {
    // Only pooled handles are freed here; one in use by send is not in idle_, so no send may still
    // be running.
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  std::expected<Response, Error> send(const Request& request) override {
    std::string where = fmt::format("{} {}", request.method, redact_url(request.url));
    auto invalid = [&](std::string why) {
      return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("{}: {}", where, why)});
    };
    // All checks come before a handle is taken, so these returns have nothing to clean up and
    // nothing has been sent.
    if (!is_token(request.method)) return invalid("invalid HTTP method");
    auto url = parse_url(request.url);
    if (!url) return invalid(url.error());
    if (url->scheme != "http" && url->scheme != "https")
      return invalid(fmt::format("unsupported scheme \"{}\"", url->scheme));
    for (const auto& h : request.headers) {
      if (!is_token(h.name)) return invalid("invalid HTTP header name");
      if (!is_header_value(h.value)) return invalid("invalid HTTP header value");
    }

    CURL* handle = acquire();
    if (!handle) return std::unexpected(Error{ErrorKind::Transport, where + ": libcurl handle creation failed"});

    curl_slist* list = nullptr;
    // Tells whether the caller gave this header, in any letter case; if so, the removal entry
    // below is left out and the caller's value is sent.
    auto has = [&](std::string_view name) {
      return std::any_of(request.headers.begin(), request.headers.end(),
                         [&](const Header& h) { return text::ascii_iequals(h.name, name); });
    };
    for (const auto& h : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // curl_slist_append copies the text, so the temporary line may go out of scope.
      list = curl_slist_append(list, line.c_str());
    }
    // Headers libcurl would add by itself: "Name:" removes them.
    for (const char* name : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"}) {
      if (!has(name)) list = curl_slist_append(list, fmt::format("{}:", name).c_str());
    }

    Exchange ex;
    ex.limit = options_.max_response_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A 3xx answer is returned to the caller, who decides whether to follow it.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Loopback traffic never goes through a proxy named in the environment.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
    // Refuses an answer early when its declared length is over the limit. on_body still has to
    // count, because the length may not be declared.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_response_bytes));

    if (request.method == "HEAD") {
      // Tells libcurl not to wait for a body, which an answer to HEAD never has even when it
      // carries a Content-Length.
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.body) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces only the method word in the request. Setting POSTFIELDS below switches libcurl to
      // POST, so this also keeps a PUT, or a GET with a body, under its own name.
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      // The explicit size lets the body contain zero bytes; without it libcurl would measure the
      // data with strlen. POSTFIELDS does not copy, so request.body must stay unchanged until the
      // transfer ends.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    }

    CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The handle goes back to the pool, so its pointers to this call's stack buffer and header
    // list are removed before those disappear.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    release(handle);

    if (rc != CURLE_OK) {
      // on_body's stop would otherwise show up as a plain write error; both ways of hitting the
      // limit get one message that names it.
      if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(Error{ErrorKind::Transport,
                                     fmt::format("{}: response body exceeds {} bytes", where, ex.limit)});
      // libcurl may leave the buffer empty, in which case the general text for the code is used.
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return std::unexpected(Error{classify(rc), fmt::format("{}: {}", where, detail)});
    }
    ex.response.status = static_cast<int>(status);
    // The move is written out because a member of a local is not moved implicitly; without it the
    // whole body would be copied.
    return std::move(ex.response);
  }

 private:
  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        // Takes the handle returned last, whose connections are the most likely to be still open.
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);  // keeps the handle's live connections
        return h;
      }
    }
    return curl_easy_init();
  }
  // Keeps at most kMaxIdle handles. If five requests run at once, the last one to finish finds
  // four pooled and its handle is destroyed together with its connections.
  void release(CURL* handle) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }

  static constexpr std::size_t kMaxIdle = 4;
  ClientOptions options_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Transport: return "transport";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// The returned view points into this Response, so it must not outlive it or a change to its
// headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<std::shared_ptr<Client>, std::string> make_http_client(ClientOptions options) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK)
    return std::unexpected(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(global_init_result)));
  // libcurl takes a timeout of 0 as no limit at all, so zero is refused along with negative
  // values.
  if (options.total_timeout.count() <= 0) return std::unexpected(std::string("the total timeout must be positive"));
  return std::make_shared<CurlClient>(options);
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // The range test comes first so that a locale in which isalnum accepts bytes above 0x7F cannot
    // let them through.
    if (u < 0x80 && std::isalnum(u)) return true;
    return extra.find(c) != std::string_view::npos;
  });
}

// CR, LF and NUL fall outside the allowed range, so a value cannot end its line and begin another
// header. An empty value passes.
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  // curl_url_set reads a C string and would stop at a NUL, silently parsing only the part before
  // it.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid address"));
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string copy(text);
  // The flag lets schemes unknown to libcurl parse, so that callers can judge the scheme
  // themselves, as send does.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    curl_url_cleanup(u);
    return std::unexpected(fmt::format("invalid address: {}", why));
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  Url url;
  url.scheme = lower(part(CURLUPART_SCHEME).value_or(""));
  url.host = part(CURLUPART_HOST).value_or("");
  // "[::1]" becomes "::1", the bare form handed to is_loopback_host.
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
    url.host = url.host.substr(1, url.host.size() - 2);
  if (auto p = part(CURLUPART_PORT)) url.port = std::atoi(p->c_str());
  url.path = part(CURLUPART_PATH).value_or("/");
  curl_url_cleanup(u);
  if (url.host.empty()) return std::unexpected(std::string("invalid address: no host"));
  return url;
}

// An address that does not parse counts as false, as does any scheme other than https and http.
bool is_secure_or_loopback(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && is_loopback_host(url->host);
}

std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace sarvo::platform::http
