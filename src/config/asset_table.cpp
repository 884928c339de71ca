/*
 * Answers a request from a compressed table held in memory. The address is reduced to a key, each
 * candidate path goes through a binary search and a full decompression, and the path that succeeds
 * decides the content type and, for pages, which hashes join the policy. An entry whose stream
 * does not decompress properly counts as missing, so the fallbacks carry on past it. No
 * decompressed data is cached between requests.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "config/content_security_policy.h"
#include "support/log.h"

namespace sarvo::config {
namespace {

constexpr std::string_view kLogTarget = "sarvo_desktop_lib::config::assets";

bool starts_with_bytes(std::span<const uint8_t> data, std::initializer_list<uint8_t> prefix,
                       std::size_t offset = 0) {
  if (data.size() < offset + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::optional<std::string_view> sniff(std::span<const uint8_t> d) {
  if (starts_with_bytes(d, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts_with_bytes(d, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with_bytes(d, {'G', 'I', 'F', '8'})) return "image/gif";
  // RIFF is a container that other formats such as WAV also use, so the "WEBP" tag at byte 8 is
  // needed as well.
  if (starts_with_bytes(d, {'R', 'I', 'F', 'F'}) && starts_with_bytes(d, {'W', 'E', 'B', 'P'}, 8))
    return "image/webp";
  if (starts_with_bytes(d, {0x00, 0x00, 0x01, 0x00}) && d.size() >= 6) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(d, {'w', 'O', 'F', '2'})) return "font/woff2";
  if (starts_with_bytes(d, {'w', 'O', 'F', 'F'})) return "font/woff";
  if (starts_with_bytes(d, {0x00, 0x01, 0x00, 0x00, 0x00})) return "font/ttf";
  if (starts_with_bytes(d, {'O', 'T', 'T', 'O', 0x00})) return "font/otf";
  return std::nullopt;
}

std::string_view extension_type(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"ico", "image/vnd.microsoft.icon"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"map", "application/json"},
  };
  for (const auto& row : rows)
    if (row.ext == ext) return row.type;
  return "application/octet-stream";
}

}  // namespace

const AssetEntry* EmbeddedAssetTable::find(std::string_view path) const {
  // The binary search relies on the sorted order. It yields the first entry not below `path`,
  // which may be a different file, hence the equality test.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  std::vector<uint8_t> out(entry->size);
  // An empty vector may have a null data pointer, so for an empty file the decoder gets the
  // address of this byte, with a capacity of 0.
  uint8_t scratch = 0;
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A longer
  // stream fails to decode, and a shorter one is caught by the comparison with the entry's size.
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(entry->data.size(), entry->data.data(), &decoded,
                                        out.empty() ? &scratch : out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
  return out;
}

std::vector<std::string_view> EmbeddedAssetTable::hashes_for_page(std::string_view path) const {
  std::vector<std::string_view> out(script_hashes.begin(), script_hashes.end());
  for (const auto& page : page_inline_hashes)
    if (page.page == path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string asset_key(std::string_view uri) {
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) path = "index.html";
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string key;
  key.reserve(path.size() + 1);
  while (true) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // Reached when the path was not empty above but its components were all dropped, as with "//" or
  // "/.".
  if (key.empty()) key = "/index.html";
  return key;
}

std::string_view asset_content_type(std::string_view path, std::span<const uint8_t> data) {
  // Content wins over the name: PNG data stored as "/a.jpg" is served as image/png. SVG has no
  // signature in sniff, so its type comes from the extension.
  if (auto sniffed = sniff(data)) return *sniffed;
  return extension_type(path);
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view policy,
                          std::string_view uri) {
  std::string key = asset_key(uri);
  // Tracks which candidate succeeded. A request for "/login" tries "/login", "/login.html",
  // "/login/index.html" and "/index.html"; when the last one answers, the status stays 200 and the
  // type and hashes are those of "/index.html".
  std::string found = key;
  auto bytes = table.get(key);
  if (!bytes) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html", key, key);
    found = key + ".html";
    bytes = table.get(found);
  }
  if (!bytes) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", key, key);
    found = key + "/index.html";
    bytes = table.get(found);
  }
  if (!bytes) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", key);
    found = "/index.html";
    bytes = table.get(found);
  }
  AssetResponse response;
  if (!bytes) {
    std::string text = "asset not found: " + key;
    log::error(kLogTarget, "{}", text);
    response.status = 500;
    response.content_type = "text/plain";
    response.body.assign(text.begin(), text.end());
    return response;
  }
  response.content_type = std::string(asset_content_type(found, *bytes));
  if (found.ends_with(".html")) {
    auto hashes = table.hashes_for_page(found);
    response.content_security_policy = page_content_security_policy(policy, hashes);
  }
  // Moved last, because the type detection above reads these bytes.
  response.body = std::move(*bytes);
  return response;
}

}  // namespace sarvo::config
