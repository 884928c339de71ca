/*
 * Splits an absolute address into its parts, resolves dot segments in its path and matches text
 * against `*` patterns. `parse_url` cuts off scheme, authority, fragment and query in that order
 * until the path is left, and stops at the first error. It stores the path as written;
 * `normalized_path` resolves it on demand, so a comparison that must not be misled by `..` has to
 * use that method.
 */
#include "config/url.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace sarvo::config {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


bool is_single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") || text::ascii_iequals(s, "%2e%2e");
}

// Expects a host already in lower case: capitals fall outside both accepted sets, so `parse_url`
// lowers it first. `%` is in neither set, so an escaped host or an IPv6 zone such as
// `[fe80::1%eth0]` is refused.
std::expected<void, std::string> check_host(const std::string& host) {
  if (host.empty()) return std::unexpected(std::string("the address has no host"));
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']')
      return std::unexpected(fmt::format("invalid IPv6 host `{}`", host));
    for (std::size_t i = 1; i + 1 < host.size(); ++i) {
      char c = host[i];
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
        return std::unexpected(fmt::format("invalid IPv6 host `{}`", host));
    }
    return {};
  }
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-' || c == '_'))
      return std::unexpected(fmt::format("invalid character in host `{}`", host));
  }
  return {};
}

}  // namespace

uint16_t Url::effective_port() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::normalized_path() const {
  if (!has_authority) return path;
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  // With an authority, a path that is not empty starts with `/`, because the authority ends at the
  // first `/`, `?` or `#`; the character dropped here is that slash.
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      // `/a/b/../c` collects `a` and `b`, drops `b` and adds `c`: `/a/c`. A `..` with nothing left
      // to drop is ignored, so the result stays under the root.
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves a trailing slash: `/a/b/..` becomes `/a/`.
      if (last) out.push_back("");
    } else if (is_single_dot(segments[i])) {
      if (last) out.push_back("");
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string result = "/";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  return result;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '\\')
      return std::unexpected(std::string("the address holds a blank, a backslash or a character "
                                         "outside printable ASCII"));
  }
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return std::unexpected(std::string("the address has no scheme"));
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'))
      return std::unexpected(std::string("the address has no scheme"));
  }
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last `@` splits, so `a@b@host` has the host `host` and not `b@host`.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos)
        return std::unexpected(fmt::format("invalid IPv6 host `{}`", authority));
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::unexpected(fmt::format("invalid host `{}`", authority));
        port = after.substr(1);
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      // The last colon splits; in `a:b:80` the host is `a:b`, which `check_host` then refuses.
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    url.host = lowered(host);
    if (auto ok = check_host(url.host); !ok) return std::unexpected(ok.error());
    if (!port.empty()) {
      // At most five digits reach `stoul`, so it can neither throw nor overflow; 65535 is tested
      // afterwards, as 99999 also has five digits.
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit))
        return std::unexpected(fmt::format("invalid port `{}`", port));
      unsigned value = std::stoul(std::string(port));
      if (value > 65535) return std::unexpected(fmt::format("invalid port `{}`", port));
      url.port = static_cast<uint16_t>(value);
    }
  }

  // The fragment goes first because it may hold a `?`: `/p#a?b` has the fragment `a?b` and no
  // query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  if (!url.has_authority && url.path.empty())
    return std::unexpected(std::string("the address is empty after its scheme"));
  return url;
}

// Keeps one fallback point, the latest `*`, instead of recursing. On a mismatch that star takes
// one more character of the text and matching resumes after it. With `*ab` and `aab`, the first
// `a` matches, `b` fails against the second `a`, the star takes one `a`, and `ab` then matches the
// rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace sarvo::config
