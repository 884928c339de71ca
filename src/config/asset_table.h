// The embedded interface: every file of the web build, brotli-compressed into the executable at
// build time, with the hashes its pages' policy needs; and the serving of one request of the
// custom scheme from it.
//
// The shell serves every request of its custom scheme with ONE call:
//
//   AssetResponse r = serve_asset(context, uri);   // (application_context.h)
//   -> status, content type, the Content-Security-Policy header value when set, and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::config {

struct AssetEntry {
  std::string_view path;             // "/index.html", "/_app/env.js", ...
  std::span<const uint8_t> data;     // one complete brotli stream
  std::size_t size = 0;              // bytes of the file
};

struct PageHashes {
  std::string_view page;                      // "/index.html"
  std::span<const std::string_view> hashes;   // one per inline script, in document order
};

// A read-only view of an asset table. `entries` is sorted by path (byte order) and paths are
// unique; the build step guarantees both.
struct EmbeddedAssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;   // one per ".js" file
  std::span<const PageHashes> page_inline_hashes;

  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of the file at `path` (exact match), decompressed into a new buffer
  // on every call; nothing when absent or when its stream does not decompress to its size.
  std::optional<std::vector<uint8_t>> get(std::string_view path) const;
  // The script hashes followed by the page's inline hashes (only the script hashes for a page
  // without inline hashes).
  std::vector<std::string_view> hashes_for_page(std::string_view path) const;
};

// The table compiled into this executable (generated from web/build by the build step).
const EmbeddedAssetTable& embedded_asset_table();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // set for ".html" pages only
  std::vector<uint8_t> body;
};

// The table key of a request address: cut at the first "?" or "#", the scheme and host removed,
// one trailing "/" removed, an empty path made "index.html", and the components joined with "/"
// behind a leading "/" (empty and "." components dropped).
std::string asset_key(std::string_view uri);

// The content type: from the file's signature for images and fonts, else from the extension.
std::string_view asset_content_type(std::string_view path, std::span<const uint8_t> data);

// Serves one request: the key, then key + ".html", key + "/index.html", then "/index.html"
// (each fallback logged at debug level); nothing found: status 500, "text/plain", the text
// "asset not found: {}" (logged at error level). An ".html" page carries the page policy built
// from `policy` and the page's hashes.
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view policy,
                          std::string_view uri);

}  // namespace sarvo::config
