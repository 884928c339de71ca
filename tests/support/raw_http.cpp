/*
 * Sends a request over a blocking IPv4 socket and gathers the answer as one string, which the
 * helpers at the end then pick apart. A URL is first turned into a minimal GET and goes through
 * the same exchange. Failures are not thrown: they show in the result's flags, and whatever was
 * read before a timeout or error is kept. The parsing helpers work on that string alone and share
 * no state.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "google_oauth/url.h"

namespace sarvo::testing {

RawExchange raw_http_exchange(const std::string& address, int port, const std::string& request,
                              const RawOptions& options) {
  RawExchange result;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return result;
  if (!options.bind_address.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, options.bind_address.c_str(), &local.sin_addr);
    // The port stays zero, so the kernel picks a free one and only the source address is fixed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return result;
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return result;
  }
  result.connected = true;
  // Counted from the finished connect, so time spent sending shortens what is left for reading.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer's early close into an error return; otherwise SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Leaves only the send loop: a peer that refused the request midway may already have answered,
    // and that is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (options.shutdown_write) ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    if (ready < 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the peer's close, the normal end; an error also ends here, with timed_out left
    // false.
    if (n <= 0) break;
    result.response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

std::optional<RawExchange> raw_get(const std::string& url, std::chrono::milliseconds timeout) {
  auto parsed = google_oauth::parse_absolute_url(url);
  if (!parsed || parsed->scheme != "http" || !parsed->host) return std::nullopt;
  int port = parsed->port.value_or(80);
  std::string host_field = *parsed->host + (parsed->port ? ":" + std::to_string(port) : "");
  std::string target = parsed->path + (parsed->query ? "?" + *parsed->query : "");
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host_field +
                        "\r\nUser-Agent: sarvo-test-browser\r\nAccept: text/html\r\n\r\n";
  RawOptions options;
  options.timeout = timeout;
  return raw_http_exchange(*parsed->host, port, request, options);
}

int status_of(const std::string& response) {
  // "HTTP/1.1 200" is 12 characters, with the code at offsets 9 to 11.
  if (response.size() < 12 || response.compare(0, 7, "HTTP/1.") != 0) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::optional<std::string> header_of(const std::string& response, const std::string& name) {
  auto head_end = response.find("\r\n\r\n");
  std::string head = response.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto colon = line.find(':');
    // The colon's place rules out longer names: looking for "Host", "Hostile: x" matches four
    // letters but has its colon at 7.
    if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        colon == name.size()) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    // The CRLF ending this line begins the next; after the last line it is npos and the loop
    // stops.
    pos = end;
  }
  return std::nullopt;
}

std::string body_of(const std::string& response) {
  auto head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

}  // namespace sarvo::testing
