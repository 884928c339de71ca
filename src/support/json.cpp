#include "support/json.h"
#include "support/json_pieces.h"

#include <iterator>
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
class Builder {
 public:
  explicit Builder(bool strict, std::span<const JsonPath> byte_arrays = {})
      : strict_(strict), byte_arrays_(byte_arrays) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    // The reader gives only negative integers (and "-0") here.
    if (v >= 0 && v <= 255 && take_byte(static_cast<uint8_t>(v))) return true;
    return put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v <= 255 && take_byte(static_cast<uint8_t>(v))) return true;
    return put(Json(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    unbyte();
    return open(true);
  }
  bool start_array(std::size_t) {
    unbyte();
    bool as_bytes = at_byte_array();
    if (!open(false)) return false;
    frames_.back().as_bytes = as_bytes;
    return true;
  }
  bool key(Json::string_t& k) {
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
    Json array = frame.as_bytes ? Json::binary(std::move(frame.bytes)) : std::move(frame.array);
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

  bool strict_;
  std::span<const JsonPath> byte_arrays_;
  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
};

// Reads the characters of a list of pieces in order, releasing each piece once past it. Copies
// share one position: the reader keeps a single copy and advances only that one.
class PieceReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceReader() = default;  // the end
  explicit PieceReader(std::vector<std::vector<uint8_t>>* pieces) : pieces_(pieces) { settle(); }

  const char& operator*() const { return *reinterpret_cast<const char*>(at_); }
  PieceReader& operator++() {
    if (++at_ == end_) settle();
    return *this;
  }
  bool operator==(const PieceReader& other) const { return at_ == other.at_; }

 private:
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

  std::vector<std::vector<uint8_t>>* pieces_ = nullptr;
  std::size_t next_ = 0;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

template <class Iterator>
std::expected<Json, std::string> parse_range(Iterator first, Iterator last, bool strict,
                                             std::span<const JsonPath> byte_arrays = {}) {
  try {
    Builder builder(strict, byte_arrays);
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
                                                   std::span<const JsonPath> byte_arrays) {
  return parse_range(PieceReader(&pieces), PieceReader(), false, byte_arrays);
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
