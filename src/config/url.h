// A small, strict URL reader for the addresses the configuration deals with: the development
// address and the addresses the interface asks the URL opener to open. It accepts only printable
// ASCII without blanks or backslashes, so that what it reads is what a browser reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sarvo::config {

struct Url {
  std::string scheme;          // lower case, without ":"
  bool has_authority = false;  // "scheme://..."
  std::string userinfo;        // before the last "@" of the authority (kept only to be ignored)
  std::string host;            // lower case; IPv6 literals keep their brackets
  std::optional<uint16_t> port;
  std::string path;  // for an address without authority: everything after "scheme:" up to "?"/"#"
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // The explicit port, else the scheme's default (80 http/ws, 443 https/wss, 0 otherwise).
  uint16_t effective_port() const;
  // The path with "." and ".." segments resolved (also in their percent-encoded forms, as a
  // browser resolves them); "/" for an empty path of an address with authority.
  std::string normalized_path() const;
};

// Reads an absolute address. Errors are sentences naming what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

// Glob matching where "*" matches any run of characters (also none) and every other character
// matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace sarvo::config
