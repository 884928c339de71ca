// Raw HTTP over real TCP for tests: sends bytes exactly as given and reads the answer until the
// peer closes, both bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace sarvo::testing {

struct RawExchange {
  bool connected = false;
  std::string response;  // everything read until the peer closed (or the time ran out)
  bool timed_out = false;
};

struct RawOptions {
  std::string bind_address;  // the client's own address (e.g. "127.0.0.2"); empty: any
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  bool shutdown_write = false;  // half-close after sending
};

RawExchange raw_http_exchange(const std::string& address, int port, const std::string& request,
                              const RawOptions& options = {});

// A plain GET of an absolute http URL (Host from the URL); nullopt when the URL does not parse.
std::optional<RawExchange> raw_get(const std::string& url,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The status code of a raw answer, 0 when there is none.
int status_of(const std::string& response);
// The value of a header field of a raw answer (first match, name without regard to case).
std::optional<std::string> header_of(const std::string& response, const std::string& name);
// The body after the empty line.
std::string body_of(const std::string& response);

}  // namespace sarvo::testing
