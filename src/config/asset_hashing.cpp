/*
 * Extracts the inline scripts of an HTML page and turns script text into the quoted hash source
 * that a content security policy lists. The scan is a small tokenizer, not a full HTML parser: one
 * index moves forward through the page and jumps over comments, opening tags and script bodies.
 * Extracted text is passed on unaltered, because a browser hashes the same characters and one
 * changed byte would make the hash fail to match.
 */
#include "config/asset_hashing.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>

namespace sarvo::config {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix must be given in lower case, since only the text is folded. Testing `at` first keeps
// the unsigned subtraction from wrapping.
bool starts_with_icase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position of the closing "</script" that ends the script text starting at `from`, or npos.
std::size_t find_script_end(std::string_view html, std::size_t from) {
  for (std::size_t i = html.find('<', from); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (!starts_with_icase(html, i, "</script")) continue;
    // Eight is the length of "</script". The character after it must end the tag name, so
    // "</scripts>" inside a script does not close it.
    std::size_t after = i + 8;
    if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>')
      return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string script_source_expression(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // For 32 digest bytes this is 4 * 11 + 1 = 45: 44 base64 characters and the NUL that
  // EVP_EncodeBlock appends, which its returned length leaves out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  std::string out = "'sha256-";
  out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  out += '\'';
  return out;
}

std::string script_file_hash(std::string_view file_text) {
  if (file_text.find('\r') == std::string_view::npos) return script_source_expression(file_text);
  std::string normalized;
  normalized.reserve(file_text.size());
  for (std::size_t i = 0; i < file_text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so "a\r\nb\rc" becomes "a\nb\rc".
    if (file_text[i] == '\r' && i + 1 < file_text.size() && file_text[i + 1] == '\n') continue;
    normalized += file_text[i];
  }
  return script_source_expression(normalized);
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  const std::size_t n = html.size();
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      auto end = html.find("-->", i + 4);
      // An unclosed comment ends the scan; scripts found before it are still returned.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (!starts_with_icase(html, i, "<script") ||
        !(i + 7 < n && (is_space(html[i + 7]) || html[i + 7] == '>' || html[i + 7] == '/'))) {
      ++i;
      continue;
    }
    // Attributes up to the closing ">" of the opening tag; quoted values may hold ">".
    i += 7;
    bool has_src = false;
    bool closed = false;
    while (i < n) {
      while (i < n && (is_space(html[i]) || html[i] == '/')) ++i;
      if (i >= n) break;
      if (html[i] == '>') {
        ++i;
        closed = true;
        break;
      }
      std::size_t name_start = i;
      while (i < n && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
      std::string_view name = html.substr(name_start, i - name_start);
      while (i < n && is_space(html[i])) ++i;
      if (i < n && html[i] == '=') {
        ++i;
        while (i < n && is_space(html[i])) ++i;
        if (i < n && (html[i] == '"' || html[i] == '\'')) {
          char quote = html[i];
          auto close = html.find(quote, i + 1);
          i = close == std::string_view::npos ? n : close + 1;
        } else {
          while (i < n && !is_space(html[i]) && html[i] != '>') ++i;
        }
      }
      // The exact length of three keeps "data-src" from counting; a bare `src` without a value
      // does count.
      if (name.size() == 3 && starts_with_icase(name, 0, "src")) has_src = true;
    }
    if (!closed) break;
    std::size_t end = find_script_end(html, i);
    if (end == std::string_view::npos) break;
    // The views point into `html`, which must outlive them. A script with `src` is still scanned
    // to its end, so tag-like text in its body is not taken for markup.
    if (!has_src) scripts.push_back(html.substr(i, end - i));
    i = end + 8;
  }
  return scripts;
}

}  // namespace sarvo::config
