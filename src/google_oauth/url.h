// Absolute URLs by the WHATWG URL rules (no base URL): http, https, ws, wss and ftp with their
// host, port, path, query and fragment; other schemes keep an opaque path. Internationalised
// domain names are refused. Kept free of heavy headers: the request fuzzer builds it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarvo::google_oauth {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized ("example.com", "127.0.0.1", "[::1]")
  std::optional<uint16_t> port;     // absent for the scheme's default port
  std::string path;                 // serialized ("/a/b"); an opaque path for other schemes
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  std::string serialize() const;
};

// Parses `input` as an absolute URL; nullopt when it fails.
std::optional<Url> parse_absolute_url(std::string_view input);

}  // namespace sarvo::google_oauth
