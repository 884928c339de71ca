/*
 * Takes a raw string apart into a Url and writes it back in one normalised spelling.
 * parse_absolute_url cuts off the scheme and the fragment first, then the authority with its
 * userinfo, port and host, then the query and the path. Text pieces are percent-encoded with the
 * set for their place, while hosts go through their own parsers: domain, IPv4 or IPv6 for special
 * schemes, opaque or IPv6 for others. A failure at any step gives nullopt, not a partly filled
 * Url.
 */
#include "google_oauth/url.h"

#include <array>
#include <vector>

namespace sarvo::google_oauth {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a digit that is_hex has accepted; other input gives a meaningless number.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The parser drops a port equal to this one, so https with port 443 is stored without a port.
// Schemes without a default keep whatever port they name.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes have an authority even without "//", treat a backslash as a slash and need a
// non-empty host.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be escaped in the given place. Query is contained in SpecialQuery and
// Path, and Path in Userinfo; Fragment stands apart. "%" is in none of them, so an escape already
// in the input passes unchanged instead of being encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and bytes of non-ASCII characters are escaped in every set; for C0 nothing else
  // is.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9", with
// upper-case digits.
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// Decodes in a single pass: "%41" gives "A", "%2541" gives "%41". A "%" without two hex digits
// after it stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() &&
        is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque host check: the remaining controls, DEL and "%" are refused too. As
// domains are checked after decoding, a "%" found here is one that did not decode or came out of
// "%25".
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal; nullopt when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, which makes an address such as "1..2" fail.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero. A lone "0" is too short
  // for either prefix and is read as decimal.
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = value * radix + d;
    // The cap is just under 2^40, so the next step of at most 16 times that plus 15 fits in 64
    // bits, while the cap still exceeds the largest limit parse_ipv4 allows, 2^32.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too large anyway
  }
  return value;
}

// Keeps empty parts and returns at least one, even for empty input, so callers may use back()
// without a check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
  // Digits alone are enough, even when they are no valid number: "a.09" is sent to parse_ipv4 and
  // refused there instead of passing as a domain name.
  if (all_digits) return true;
  return ipv4_number(last).has_value();
}

// Parses a domain that ends in a number as an IPv4 address; nullopt when it fails.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Only the last number may exceed 255, since it fills all the bytes that the others leave.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// Takes the text between the brackets and returns it with brackets, in lower case and shortest
// form. Pieces are filled from the left; the gap left by "::" is opened once the end is reached.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while none has been seen. It also serves to refuse
  // a second "::".
  int compress = -1;
  std::size_t p = 0;
  // Gives -1 past the end, so the look-ahead below needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Guards the array: no ninth piece may be started.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal but belong to a dotted IPv4 tail, so go back and read
      // them again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          // A further digit after a leading zero is refused, so "01" fails rather than being taken
          // as octal.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 127 and then 0 give 0x7F00. The piece index
        // therefore moves on after the second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after "::" to the end, last one first. For "::1" the value sits in piece 1
  // with compress 1 and piece 2, so one swap puts it in piece 7 and leaves zeros before it.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialize, compressing the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1, so a single zero piece is not shortened, and the strict comparison
    // keeps the first of equally long runs.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // In the middle the previous piece has already written one colon, so only one more is
      // needed; at the start both are.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    uint16_t v = address[i];
    do {
      hex.insert(hex.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Host of a special scheme: a bracketed IPv6 address, an IPv4 address or a lower-case ASCII
// domain. An empty host is refused.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused just like a
  // plain one, and escaped digits still count towards an IPv4 address.
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || forbidden_domain_code_point(c)) return std::nullopt;
    ch = lower(ch);
  }
  if (domain.empty()) return std::nullopt;
  // There is no way back to a domain from here: if the IPv4 parse fails, the whole host fails.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Host of a non-special scheme: it may be empty, keeps its case and its escapes, and is not looked
// at as IPv4.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    if (forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0);
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Escaped dots count as dots in either case, so "%2E." climbs a level just as ".." does.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Parses a path that starts right after the authority (or at the start of a hierarchical
// non-special path) into the serialized form.
std::string parse_path(std::string_view input, bool special) {
  // Dot segments are resolved while collecting: "/a/../b" gives "/b". Empty segments are kept, so
  // doubled slashes survive.
  std::vector<std::string> segments;
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  // The input starts with a separator (or is empty); each segment follows one separator.
  std::size_t i = 0;
  if (!input.empty() && is_sep(input[0])) i = 1;
  std::size_t start = i;
  for (;; ++i) {
    bool at_end = i >= input.size();
    if (!at_end && !is_sep(input[i])) continue;
    std::string_view piece = input.substr(start, i - start);
    if (is_double_dot(piece)) {
      // At the root there is nothing to remove, so surplus ".." segments are dropped.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one to keep the trailing slash: "/a/b/.." gives
      // "/a/".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(piece)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, piece, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (at_end) break;
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

// Joins the stored parts without encoding them again, so they must already be in encoded form, as
// parse_absolute_url leaves them. A present but empty query or fragment still writes its "?" or
// "#", unlike an absent one.
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without a host, a path whose first segment is empty would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  // This runs before any splitting, so a line break inside the scheme or host joins its two sides
  // instead of ending the part.
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view s = input;

  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size()) {
    auto c = static_cast<unsigned char>(s[colon]);
    if (c == ':') break;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    ++colon;
  }
  // Without a colon there is no scheme; the text would be a relative reference, which needs a base
  // URL.
  if (colon >= s.size()) return std::nullopt;
  Url url;
  for (char c : s.substr(0, colon)) url.scheme.push_back(lower(c));
  std::string_view rest = s.substr(colon + 1);
  bool special = url.is_special();
  if (url.scheme == "file") return std::nullopt;  // not needed here

  // Split off the fragment, then the query (special or not, "#" ends the query).
  auto hash = rest.find('#');
  // The fragment goes first because a "?" after the "#" belongs to it and must not start a query.
  if (hash != std::string_view::npos) {
    std::string fragment;
    append_encoded(fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }

  // Cuts the query off `part` and stores it, so the caller's view then holds the path alone.
  // Without a "?" the query stays absent.
  auto take_query = [&](std::string_view& part) {
    auto q = part.find('?');
    if (q == std::string_view::npos) return;
    std::string query;
    append_encoded(query, part.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = std::move(query);
    part = part.substr(0, q);
  };

  bool has_authority = special || rest.starts_with("//");
  if (!has_authority) {
    take_query(rest);
    // A path with a leading slash has its dot segments resolved; other text is opaque and only
    // gets controls and non-ASCII bytes escaped.
    if (rest.starts_with("/")) {
      url.path = parse_path(rest, false);
    } else {
      append_encoded(url.path, rest, EncodeSet::C0);
    }
    return url;
  }

  // Authority: special schemes skip any run of slashes and backslashes.
  std::size_t i = 0;
  if (special) {
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  } else {
    // A non-special scheme only gets here with "//" in front, and exactly those two characters are
    // skipped.
    i = 2;
  }
  std::size_t end = i;
  while (end < rest.size()) {
    char c = rest[end];
    if (c == '/' || c == '?' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(i, end - i);
  std::string_view after = rest.substr(end);

  // The last "@" ends the userinfo; earlier ones belong to it and are escaped, so "a@b@host" has
  // the user name "a%40b" and the host "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto sep = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, sep), EncodeSet::Userinfo);
    if (sep != std::string_view::npos)
      append_encoded(url.password, userinfo.substr(sep + 1), EncodeSet::Userinfo);
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The port follows the first ":" outside brackets.
  std::size_t port_sep = std::string_view::npos;
  // Colons inside an IPv6 literal are not port separators: in "[::1]:80" only the one after the
  // bracket counts.
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      port_sep = k;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_sep);
  if (port_sep != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_sep + 1);
    if (host_text.empty()) return std::nullopt;
    // A colon with nothing after it is accepted and means no port.
    if (!port_text.empty()) {
      uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checked after every digit, so the value cannot overflow however long the text is;
        // leading zeros do no harm.
        if (port > 65535) return std::nullopt;
      }
      // An explicit default port is left out, so http with and without ":80" ends up as the same
      // Url.
      if (port != default_port(url.scheme)) url.port = static_cast<uint16_t>(port);
    }
  }
  if (special) {
    auto host = parse_special_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  } else {
    auto host = parse_opaque_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }

  // The query has to be cut off before the path is parsed, or its slashes and dots would be taken
  // as path segments.
  take_query(after);
  // A special URL without a path gets "/", while a non-special one keeps an empty path.
  if (special || !after.empty()) url.path = parse_path(after, special);
  return url;
}

}  // namespace sarvo::google_oauth
