// Blocking HTTP client. The interface is what the workers need of an HTTP stack: one request at a
// time per call, any method, exactly the headers given, the answer's status, headers and body.
//
// The libcurl backend (make_http_client) always:
//  - bounds each request by a total timeout (30 s unless told otherwise), from sending until the
//    whole answer is read;
//  - returns 3xx answers as they are (redirects are never followed);
//  - speaks http and https only;
//  - checks the peer's certificate and host name (there is no switch to turn that off);
//  - sends exactly the given headers: it adds none of its own apart from Host and the body's
//    Content-Length (no Accept, no Expect, no default Content-Type, no User-Agent).
//
// A client is safe to share between threads; it keeps a small pool of connections, so requests
// to the same host reuse them. When a reused connection turns out to be closed before any byte of
// the answer arrived (the server dropped an idle keep-alive connection), libcurl sends the request
// once more on a fresh connection; callers that must not repeat a request build it idempotent.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::platform::http {

// Why a request got no answer.
enum class ErrorKind {
  InvalidRequest,  // bad method, header, address or scheme: nothing was sent
  Connect,         // the host could not be resolved or the connection was refused
  Timeout,         // the total timeout ran out
  Tls,             // the TLS handshake failed (certificate, host name, protocol)
  Transport,       // the connection broke, the answer was malformed or too large
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  // A description for logs and status texts. It names the method and the address without its
  // query (presigned addresses carry signatures there) and never any header value.
  std::string message;
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";  // any HTTP token, sent as given
  std::string url;             // absolute http:// or https:// address
  Headers headers;             // sent in this order, exactly as given
  std::optional<std::string> body;  // raw bytes; absent: no body at all
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::expected<Response, Error> send(const Request& request) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30'000};
  // Answers with a longer body fail with ErrorKind::Transport.
  std::size_t max_response_bytes = 64u * 1024 * 1024;
};

// The libcurl backend. Fails only when libcurl cannot be initialised.
std::expected<std::shared_ptr<Client>, std::string> make_http_client(ClientOptions options = {});

// ---- validation rules shared by callers that build requests from outside input ----

// An HTTP token (RFC 9110): method names and header names.
bool is_token(std::string_view text);
// A header value: every byte a horizontal tab or in 0x20..0xFF except 0x7F.
bool is_header_value(std::string_view text);

// ---- addresses ----

struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 without brackets
  std::optional<int> port;
  std::string path;    // "/" when none
};

// Parses an absolute address (any scheme). The error is a description of what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

// True when the address is https, or http to a loopback host (`is_loopback_host`, so
// "localhost" too): the addresses to which a secret
// (a session token, a presigned upload) may be sent.
bool is_secure_or_loopback(std::string_view url);

// The address without its query and fragment, for messages.
std::string redact_url(std::string_view url);

}  // namespace sarvo::platform::http
