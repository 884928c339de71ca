/*
 * Checks one buffered HTTP request from the browser's redirect and turns it into an authorization
 * code, a denial or an invalid verdict. The head is split into views over the caller's buffer;
 * method, Host, body headers and target are checked before the address is parsed as a URL. Its
 * query is form-decoded into UTF-8 pairs, and the state must match before a code or an error
 * counts. The verdict owns its code, while the head's views last only as long as the buffer.
 */
#include "google_oauth/callback_request.h"
#include "support/text.h"

#include <optional>

#include "google_oauth/digest.h"

namespace sarvo::google_oauth {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Space is excluded, so the scan of the request target stops at the separator before the version.
bool is_target_byte(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }


int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// UTF-8 decoding with replacement, as the Encoding Standard's decoder does it.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  // Range allowed for the next continuation byte. Some lead bytes narrow it to shut out overlong
  // forms, surrogates and values above U+10FFFF: after 0xED the upper bound is 0x9F, so ED A0 80
  // gives three replacements instead of a surrogate.
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, cp = b & 0x07;
      } else {
        text::append_utf8(out, 0xFFFD);
      }
      continue;
    }
    // With E2 82 41, the 41 is no continuation byte, so one U+FFFD stands for E2 82 and the next
    // pass reads 41 as "A".
    if (b < lower || b > upper) {
      // The byte is not consumed: it starts over after the replacement.
      cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      text::append_utf8(out, 0xFFFD);
      continue;
    }
    ++i;
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      text::append_utf8(out, cp);
      cp = 0, needed = 0, seen = 0;
    }
  }
  if (needed) text::append_utf8(out, 0xFFFD);
  return out;
}

// Escapes are gathered as raw bytes and decoded as UTF-8 only at the end, because one character
// may span several of them: "%C3%A9" becomes the single character U+00E9. A percent sign without
// two hex digits after it stays as it is, so "100%" is unchanged.
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(static_cast<unsigned char>(in[i + 1])) >= 0 &&
               hex_value(static_cast<unsigned char>(in[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                        hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      bytes.push_back(static_cast<char>(c));
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace

// Walks the buffer once with the cursor p and returns false at the first byte that breaks the
// grammar; head may then be partly filled. The views in head point into bytes, so the buffer must
// outlive it.
bool parse_request_head(std::string_view bytes, RequestHead& head) {
  head = RequestHead{};
  std::size_t p = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto expect_crlf = [&]() {
    if (p + 1 < bytes.size() && bytes[p] == '\r' && bytes[p + 1] == '\n') {
      p += 2;
      return true;
    }
    return false;
  };

  // Request line: method SP target SP "HTTP/1." digit CRLF.
  std::size_t start = p;
  while (p < bytes.size() && is_tchar(byte(p))) ++p;
  if (p == start || p >= bytes.size() || bytes[p] != ' ') return false;
  head.method = bytes.substr(start, p - start);
  start = ++p;
  while (p < bytes.size() && is_target_byte(byte(p))) ++p;
  if (p == start || p >= bytes.size() || bytes[p] != ' ') return false;
  head.target = bytes.substr(start, p - start);
  ++p;
  constexpr std::string_view version = "HTTP/1.";
  if (bytes.substr(p, version.size()) != version) return false;
  p += version.size();
  if (p >= bytes.size() || byte(p) < '0' || byte(p) > '9') return false;
  head.minor_version = byte(p) - '0';
  ++p;
  if (!expect_crlf()) return false;

  // Header fields until the empty line, which must end the buffer.
  for (;;) {
    if (expect_crlf()) return p == bytes.size();
    start = p;
    while (p < bytes.size() && is_tchar(byte(p))) ++p;
    // An empty name fails, which also refuses folded lines that begin with a space; a space before
    // the colon fails too.
    if (p == start || p >= bytes.size() || bytes[p] != ':') return false;
    std::string_view name = bytes.substr(start, p - start);
    ++p;
    while (p < bytes.size() && (bytes[p] == ' ' || bytes[p] == '\t')) ++p;
    start = p;
    while (p < bytes.size() && is_value_byte(byte(p))) ++p;
    std::size_t end = p;
    while (end > start && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t')) --end;
    if (!expect_crlf()) return false;
    // The table is full: a 33rd field refuses the request rather than being dropped.
    if (head.field_count == head.fields.size()) return false;
    head.fields[head.field_count++] = HeaderField{name, bytes.substr(start, end - start)};
  }
}

bool has_request_body_headers(const RequestHead& head) {
  for (std::size_t i = 0; i < head.field_count; ++i) {
    const auto& field = head.fields[i];
    if (text::ascii_iequals(field.name, "transfer-encoding")) return true;
    // The length is compared as text, so "00" counts as a body too.
    if (text::ascii_iequals(field.name, "content-length") && field.value != "0") return true;
  }
  return false;
}

CallbackVerdict parse_callback_request(std::string_view request, std::string_view expected_host,
                                       std::string_view expected_state) {
  if (request.size() > max_callback_request_bytes) return CallbackVerdict::invalid();
  RequestHead head;
  if (!parse_request_head(request, head)) return CallbackVerdict::invalid();
  if (head.method != "GET") return CallbackVerdict::invalid();
  // Hosts are counted so that a second Host field refuses the request even when both values match.
  std::size_t hosts = 0;
  bool host_matches = false;
  for (std::size_t i = 0; i < head.field_count; ++i) {
    if (!text::ascii_iequals(head.fields[i].name, "host")) continue;
    ++hosts;
    host_matches = head.fields[i].value == expected_host;
  }
  if (hosts != 1 || !host_matches) return CallbackVerdict::invalid();
  if (has_request_body_headers(head)) return CallbackVerdict::invalid();
  // The raw target must continue with "?" right after the path; the parsed path is compared again
  // below, so both forms have to agree.
  if (!head.target.starts_with(callback_path) || head.target.size() == callback_path.size() ||
      head.target[callback_path.size()] != '?')
    return CallbackVerdict::invalid();
  std::string address = "http://";
  address += expected_host;
  address += head.target;
  auto url = parse_absolute_url(address);
  if (!url) return CallbackVerdict::invalid();
  if (url->path != callback_path || url->fragment) return CallbackVerdict::invalid();
  return parse_callback_query(*url, expected_state);
}

CallbackVerdict parse_callback_query(const Url& url, std::string_view expected_state) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (url.query) pairs = parse_form_urlencoded(*url.query);
  // These point into pairs, which must not change while they are in use.
  const std::string* code = nullptr;
  const std::string* state = nullptr;
  const std::string* error = nullptr;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // A repeated name refuses the query, even one not used here, so no choice between two values
    // arises.
    for (std::size_t j = 0; j < i; ++j)
      if (pairs[j].first == pairs[i].first) return CallbackVerdict::invalid();
    const auto& [name, value] = pairs[i];
    if (name == "code") code = &value;
    else if (name == "state") state = &value;
    else if (name == "error") error = &value;
  }
  // The state comes first, so a denial also needs the right state.
  if (!state || !same_digest(*state, expected_state)) return CallbackVerdict::invalid();
  // Exactly one of the two must be present: both or neither is invalid. An empty error value still
  // counts as present.
  if ((code != nullptr) == (error != nullptr)) return CallbackVerdict::invalid();
  if (error) return CallbackVerdict::denied();
  if (code->empty() || code->size() > max_authorization_code_bytes) return CallbackVerdict::invalid();
  for (char ch : *code) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return CallbackVerdict::invalid();
  }
  return CallbackVerdict{CallbackVerdict::Kind::Code, *code};
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // For "a=1&" the final pass starts at 4, the size, and skips an empty sequence; start then
  // becomes 5 and ends the loop.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view sequence = input.substr(start, amp - start);
    if (!sequence.empty()) {
      // Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty
      // value.
      std::size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first: "/" is 0x2F and becomes "%2F".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace sarvo::google_oauth
