/*
 * Builds the policy text in two stages. The first fills a fixed template with the connect sources
 * of the deployment; the second, run for a page, parses a policy into directives, adds the page's
 * hashes to the script directive and writes the text out again. The configured script-src has no
 * 'unsafe-inline', so an inline script runs only when the second stage has listed its hash.
 */
#include "config/content_security_policy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "config/url.h"

namespace sarvo::config {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    // Trailing blanks leave an empty run, which must not become a token.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto tokens = split_blanks(policy.substr(0, semi));
    // An empty piece, from ";;" or a closing ";", yields no directive; the test also ensures that
    // tokens.front() exists.
    if (!tokens.empty()) {
      Directive d{tokens.front(), {}};
      d.sources.assign(tokens.begin() + 1, tokens.end());
      directives.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return directives;
}

// "http://127.0.0.1:9000" and its ws: form when the origin is plain http on a loopback host.
std::vector<std::string> local_development_sources(std::string_view origin) {
  auto url = parse_url(origin);
  if (!url || url->scheme != "http" || !url->has_authority || !url->userinfo.empty()) return {};
  // The IPv6 host is compared with its brackets, so it can stand in front of ":port" unchanged.
  if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]") return {};
  if (url->normalized_path() != "/" || !url->query.empty() || !url->fragment.empty()) return {};
  std::string authority = url->host;
  if (url->port) authority += fmt::format(":{}", *url->port);
  return {"http://" + authority, "ws://" + authority};
}

}  // namespace

std::string configured_content_security_policy(std::string_view domain,
                                               std::string_view service_origin,
                                               bool development_build) {
  // A "*." source matches subdomains but not the bare domain, so both forms are listed for the
  // service.
  std::vector<std::string> connect = {
      "'self'",
      "ipc://localhost",
      "http://ipc.localhost",
      "http://localhost:9000",
      "https://*.cloudfront.net",
      fmt::format("https://{}", domain),
      fmt::format("https://*.{}", domain),
      "https://*.s3.eu-west-3.amazonaws.com",
      "https://s3.eu-west-3.amazonaws.com",
      "https://*.ingest.de.sentry.io",
      fmt::format("wss://{}", domain),
      fmt::format("wss://*.{}", domain),
  };
  if (development_build)
    for (auto& source : local_development_sources(service_origin))
      if (std::find(connect.begin(), connect.end(), source) == connect.end())
        connect.push_back(std::move(source));
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' "
      "data:; connect-src {}; img-src 'self' data:; media-src 'self' blob:",
      fmt::join(connect, " "));
}

std::string page_content_security_policy(std::string_view policy,
                                         std::span<const std::string_view> script_hashes) {
  auto directives = parse_policy(policy);
  if (!script_hashes.empty()) {
    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const Directive& d) { return d.name == "script-src"; });
    // Once a script-src exists, browsers stop falling back to default-src for scripts, so the new
    // directive must name 'self' itself or the page's own script files would be blocked.
    if (script == directives.end()) {
      directives.push_back(Directive{"script-src", {}});
      // push_back may move the vector's storage, so the iterator is taken again.
      script = directives.end() - 1;
    }
    if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end())
      script->sources.insert(script->sources.begin(), "'self'");
    for (auto hash : script_hashes) script->sources.emplace_back(hash);
  }
  std::string out;
  // Counts a two-character separator for each directive and a blank for each source. The first
  // directive has no separator, so the total is two more than needed.
  std::size_t reserve = 0;
  for (const auto& d : directives) {
    reserve += d.name.size() + 2;
    for (const auto& s : d.sources) reserve += s.size() + 1;
  }
  out.reserve(reserve);
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i].name;
    for (const auto& s : directives[i].sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace sarvo::config
