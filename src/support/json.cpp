#include "support/json.h"
#include "support/json_pieces.h"
#include "support/text.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sarvo {
namespace {

// Builds the value from the reader's events without recursion and without copying: a string is
// taken over from the reader's buffer, and an object's members are gathered first and moved into
// it once complete (the ordered map copies, rather than moves, its members when it grows).
//
// An array at one of the byte-array paths is read into bytes as long as every element is an
// integer 0..255, and becomes a binary value; the first element of any other kind turns the bytes
// read so far back into numbers, and the array is built as any other, so that whatever reads it
// sees what it would have seen without the byte reading.
//
// With byte runs, any other array of at least kByteRunMin elements that are all integers 0..255
// (written without a minus) is kept as a byte run, counted in `*byte_runs`.
//
// A string that the piece reader decoded itself (see PieceSource) comes as an empty one, its value
// in `*long_string`.
class Builder {
 public:
  explicit Builder(bool strict, std::span<const JsonPath> byte_arrays = {}, std::size_t* byte_runs = nullptr,
                   std::optional<std::string>* long_string = nullptr)
      : strict_(strict), byte_arrays_(byte_arrays), byte_runs_(byte_runs), long_string_(long_string) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    // The reader gives only negative integers (and "-0") here; "-0" is a byte only at a path.
    if (v == 0 && !frames_.empty() && frames_.back().at_path && take_byte(0)) return true;
    return put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v <= 255 && take_byte(static_cast<uint8_t>(v))) return true;
    return put(Json(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) {
    take_long_string(v);
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    unbyte();
    return open(true);
  }
  bool start_array(std::size_t) {
    unbyte();
    bool at_path = at_byte_array();
    if (!open(false)) return false;
    frames_.back().at_path = at_path;
    frames_.back().as_bytes = at_path || byte_runs_ != nullptr;
    return true;
  }
  bool key(Json::string_t& k) {
    take_long_string(k);
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Json object(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(frame.members.size());
    for (auto& [k, v] : frame.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(object));
  }
  bool end_array() {
    Frame& frame = frames_.back();
    Json array;
    if (frame.as_bytes && frame.at_path) {
      array = Json::binary(std::move(frame.bytes));
    } else if (frame.as_bytes && frame.bytes.size() >= kByteRunMin) {
      array = Json::binary(std::move(frame.bytes), kByteRunSubtype);
      ++*byte_runs_;
    } else {
      unbyte();
      array = std::move(frame.array);
    }
    frames_.pop_back();
    return put(std::move(array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool is_object = false;
    Json array;                                        // an array's elements
    std::vector<std::pair<std::string, Json>> members;  // an object's members, in order
    std::unordered_map<std::string, std::size_t> index;  // member positions by key
    std::string key;                                   // the key of the member being read
    bool at_path = false;                              // an array at a byte-array path
    bool as_bytes = false;                             // an array read as bytes, so far
    std::vector<uint8_t> bytes;                        // its elements
  };
  static_assert(std::is_nothrow_move_constructible_v<Frame>);

  bool open(bool is_object) {
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = json_too_deep_text();
      return false;
    }
    Frame& frame = frames_.emplace_back();
    frame.is_object = is_object;
    if (!is_object) frame.array = Json::array();
    return true;
  }

  // Whether the array that starts now is at one of the byte-array paths: each object on the way
  // down reads the member its path names.
  bool at_byte_array() const {
    for (const auto& path : byte_arrays_) {
      if (path.size() != frames_.size()) continue;
      bool on_path = true;
      for (std::size_t i = 0; i < path.size() && on_path; ++i)
        on_path = frames_[i].is_object && frames_[i].key == path[i];
      if (on_path) return true;
    }
    return false;
  }

  bool take_byte(uint8_t byte) {
    if (frames_.empty() || !frames_.back().as_bytes) return false;
    frames_.back().bytes.push_back(byte);
    return true;
  }

  // An element that is not a byte value: the array read as bytes so far becomes numbers, as the
  // reader would have given them.
  void unbyte() {
    if (frames_.empty() || !frames_.back().as_bytes) return;
    Frame& frame = frames_.back();
    auto& elements = frame.array.get_ref<Json::array_t&>();
    elements.reserve(frame.bytes.size() + 1);
    for (uint8_t byte : frame.bytes) elements.emplace_back(static_cast<Json::number_unsigned_t>(byte));
    std::vector<uint8_t>().swap(frame.bytes);
    frame.as_bytes = false;
  }

  bool put(Json value) {
    unbyte();
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = frames_.back();
    if (!frame.is_object) {
      frame.array.get_ref<Json::array_t&>().push_back(std::move(value));
      return true;
    }
    auto [it, inserted] = frame.index.try_emplace(frame.key, frame.members.size());
    if (!inserted) {
      if (strict_) {
        error_ = "duplicate field `" + frame.key + "`";
        return false;
      }
      frame.members[it->second].second = std::move(value);  // last wins, in the first one's place
      return true;
    }
    frame.members.emplace_back(std::move(frame.key), std::move(value));
    return true;
  }

  void take_long_string(Json::string_t& v) {
    if (!long_string_ || !*long_string_) return;
    v = std::move(**long_string_);
    long_string_->reset();
  }

  bool strict_;
  std::span<const JsonPath> byte_arrays_;
  std::size_t* byte_runs_;
  std::optional<std::string>* long_string_;
  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
};

// A string whose text reaches this many bytes is decoded by the piece reader itself.
constexpr std::size_t kLongString = 64 * 1024;

// The characters of a list of pieces in order, for the JSON reader, each piece released once
// passed.
//
// The text of each string is read ahead. A string shorter than kLongString goes to the reader as
// it stands. A longer one that is a valid JSON string (the reader's own rules: escapes, surrogate
// pairs, well-formed UTF-8, no control characters) is decoded here, straight out of the pieces,
// and the reader is handed an empty string in its place, whose value waits in long_string() for
// the builder: the reader would hold such a text twice more (its token and the text it shows in
// errors). A long one that turns out not to be valid hands the reader its text from the fault on,
// which the reader refuses. A short one is handed over unchanged in every case, so its errors
// read as they would for the whole text.
class PieceSource {
 public:
  explicit PieceSource(std::vector<std::vector<uint8_t>>* pieces) : pieces_(pieces) {
    settle();
    show();
  }

  bool done() const { return done_; }
  const char& current() const { return current_; }
  void next() {
    if (replay_at_ < replay_.size()) {
      if (++replay_at_ == replay_.size()) {
        replay_.clear();
        replay_at_ = 0;
      }
    } else {
      bool quote = *at_ == '"';
      step();
      if (quote) read_string();
    }
    show();
  }
  std::optional<std::string>& long_string() { return long_string_; }

 private:
  void show() {
    if (replay_at_ < replay_.size()) {
      current_ = replay_[replay_at_];
      done_ = false;
    } else {
      done_ = at_ == end_;
      current_ = done_ ? '\0' : static_cast<char>(*at_);
    }
  }

  void step() {
    if (++at_ == end_) settle();
  }

  // Moves to the first character of the next piece that has one, releasing the pieces passed.
  void settle() {
    while (at_ == end_) {
      if (next_ > 0) std::vector<uint8_t>().swap((*pieces_)[next_ - 1]);
      if (next_ == pieces_->size()) {
        at_ = end_ = nullptr;
        return;
      }
      auto& piece = (*pieces_)[next_++];  // an empty one is passed at once
      at_ = piece.data();
      end_ = piece.data() + piece.size();
    }
  }

  // The next byte of the text (none at its end), kept in `unit`.
  int take(std::string& unit) {
    if (at_ == end_) return -1;
    uint8_t c = *at_;
    step();
    unit.push_back(static_cast<char>(c));
    return c;
  }

  // Four hexadecimal digits of a \u escape.
  int codepoint(std::string& unit) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int c = take(unit);
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // One escape (after its backslash) into `value`; false when it is not a valid one.
  bool escape(std::string& unit, std::string& value) {
    switch (take(unit)) {
      case '"': value.push_back('"'); return true;
      case '\\': value.push_back('\\'); return true;
      case '/': value.push_back('/'); return true;
      case 'b': value.push_back('\b'); return true;
      case 'f': value.push_back('\f'); return true;
      case 'n': value.push_back('\n'); return true;
      case 'r': value.push_back('\r'); return true;
      case 't': value.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int cp = codepoint(unit);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate: a low one must follow, as an escape of its own.
      if (take(unit) != '\\' || take(unit) != 'u') return false;
      int low = codepoint(unit);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      text::append_utf8(value, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
      return true;
    }
    text::append_utf8(value, static_cast<uint32_t>(cp));
    return true;
  }

  // A character of two bytes or more (from its first byte) into `value`; false when its bytes
  // are not well-formed UTF-8.
  bool multibyte(int first, std::string& unit, std::string& value) {
    int count = 0;
    int low = 0x80, high = 0xBF;  // the range of the second byte
    if (first >= 0xC2 && first <= 0xDF) {
      count = 1;
    } else if (first >= 0xE0 && first <= 0xEF) {
      count = 2;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      count = 3;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      int c = take(unit);
      if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) return false;
    }
    value.append(unit);
    return true;
  }

  // The bytes from here to the next quote that no backslash escapes (to the end of the text when
  // there is none), read ahead without passing them.
  std::size_t text_to_closing_quote() const {
    std::size_t count = 0;
    bool escaped = false;
    const uint8_t* at = at_;
    const uint8_t* end = end_;
    for (std::size_t next = next_;;) {
      for (; at != end; ++at, ++count) {
        if (escaped) {
          escaped = false;
        } else if (*at == '\\') {
          escaped = true;
        } else if (*at == '"') {
          return count;
        }
      }
      if (next == pieces_->size()) return count;
      const auto& piece = (*pieces_)[next++];
      at = piece.data();
      end = piece.data() + piece.size();
    }
  }

  // Reads a string's text after its opening quote and sets up what the reader is handed.
  void read_string() {
    std::string raw;    // the text as written (with its closing quote), while it is short
    std::string value;  // what it stands for
    std::string unit;   // the bytes of the character or escape being read
    bool is_long = false;
    for (;;) {
      if (!is_long && raw.size() >= kLongString) {
        is_long = true;
        std::string().swap(raw);
        // The value takes at most as many bytes as the text up to the closing quote: room for
        // them at once, rather than a buffer doubled on the way that also holds the old one
        // while it grows.
        value.reserve(value.size() + text_to_closing_quote());
      }
      // Plain characters, as many as the piece holds at once.
      const uint8_t* plain = at_;
      while (plain != end_ && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\') ++plain;
      if (plain != at_) {
        value.append(reinterpret_cast<const char*>(at_), plain - at_);
        if (!is_long) raw.append(reinterpret_cast<const char*>(at_), plain - at_);
        at_ = plain;
        if (at_ == end_) settle();
        continue;
      }
      unit.clear();
      int c = take(unit);
      bool ok = true;
      if (c == '"') {
        if (is_long) {
          replay_ = "\"";
          long_string_ = std::move(value);
        } else {
          replay_ = std::move(raw);
          replay_ += '"';
        }
        return;
      }
      if (c == '\\') {
        ok = escape(unit, value);
      } else if (c < 0x20) {
        ok = false;  // a control character, or the end of the text
      } else {
        ok = multibyte(c, unit, value);
      }
      if (!ok) {
        replay_ = is_long ? std::move(unit) : std::move(raw) + unit;
        return;
      }
      if (!is_long) raw += unit;
    }
  }

  std::vector<std::vector<uint8_t>>* pieces_ = nullptr;
  std::size_t next_ = 0;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::string replay_;  // what the reader is handed before the pieces go on
  std::size_t replay_at_ = 0;
  char current_ = '\0';
  bool done_ = true;
  std::optional<std::string> long_string_;
};

// The JSON reader's iterator over a PieceSource: every copy shares the source's one position.
class PieceReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceReader() = default;  // the end
  explicit PieceReader(PieceSource* source) : source_(source) {}

  const char& operator*() const { return source_->current(); }
  PieceReader& operator++() {
    source_->next();
    return *this;
  }
  bool operator==(const PieceReader& other) const { return ended() == other.ended(); }

 private:
  bool ended() const { return !source_ || source_->done(); }
  PieceSource* source_ = nullptr;
};

template <class Iterator>
std::expected<Json, std::string> parse_range(Iterator first, Iterator last, bool strict,
                                             std::span<const JsonPath> byte_arrays = {},
                                             std::size_t* byte_runs = nullptr,
                                             std::optional<std::string>* long_string = nullptr) {
  try {
    Builder builder(strict, byte_arrays, byte_runs, long_string);
    if (!Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false))
      return std::unexpected(builder.error().empty() ? std::string("malformed JSON") : builder.error());
    return builder.take();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Json, std::string> parse_with(std::string_view text, bool strict) {
  return parse_range(text.begin(), text.end(), strict);
}

// Cuts `text` to at most `limit` bytes on a UTF-8 character boundary, marking a cut with "…".
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text + "\u2026";
}

}  // namespace

std::string json_too_deep_text() {
  return "the JSON text is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) { return parse_with(text, true); }

std::expected<Json, std::string> parse_json(std::string_view text) { return parse_with(text, false); }

std::expected<Json, std::string> parse_json_pieces(std::vector<std::vector<uint8_t>> pieces,
                                                   std::span<const JsonPath> byte_arrays, std::size_t* byte_runs) {
  if (byte_runs) *byte_runs = 0;
  // The JSON reader takes a NUL byte for the end of the text and would accept what stands before
  // it, so that a body "{}\0..." would pass as "{}"; no JSON text holds one (a string writes it
  // as an escape).
  for (const auto& piece : pieces)
    if (!piece.empty() && std::memchr(piece.data(), 0, piece.size())) return std::unexpected(std::string("malformed JSON: a NUL byte in the text"));
  PieceSource source(&pieces);
  return parse_range(PieceReader(&source), PieceReader(), false, byte_arrays, byte_runs, &source.long_string());
}

std::size_t expand_byte_runs(Json& value) {
  std::size_t expanded = 0;
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* at = todo.back();
    todo.pop_back();
    if (at->is_binary()) {
      const auto& bytes = at->get_binary();
      if (!bytes.has_subtype() || bytes.subtype() != kByteRunSubtype) continue;
      Json::array_t numbers;
      numbers.reserve(bytes.size());
      for (uint8_t byte : bytes) numbers.emplace_back(static_cast<Json::number_unsigned_t>(byte));
      *at = Json(std::move(numbers));
      ++expanded;
    } else if (at->is_structured()) {
      for (auto& element : *at) todo.push_back(&element);
    }
  }
  return expanded;
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string json_excerpt(const Json& value, std::size_t limit) {
  std::string out;
  auto quoted = [&](const std::string& s) {
    // Enough of a long text to pass the limit; a character split by the cut is replaced.
    out += Json(s.substr(0, limit + 1)).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  struct Level {
    const Json* node;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Level> stack;
  auto write = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      stack.push_back({&v, v.cbegin(), true});
    } else if (v.is_string()) {
      quoted(v.get_ref<const std::string&>());
    } else if (v.is_binary()) {
      out += "<bytes>";
    } else {
      out += v.dump();
    }
  };
  write(value);
  while (!stack.empty() && out.size() <= limit) {
    Level& top = stack.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    auto it = top.next++;
    if (top.node->is_object()) {
      quoted(it.key());
      out += ':';
    }
    write(*it);  // may grow the stack: `top` is not used after this
  }
  return cut(std::move(out), limit);
}

}  // namespace sarvo
