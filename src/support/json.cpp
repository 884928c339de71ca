#include "support/json.h"

#include <set>
#include <vector>

namespace sarvo {
namespace {
struct DuplicateKey {
  std::string key;
};
}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  try {
    auto callback = [&keys](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start: keys.emplace_back(); break;
        case Json::parse_event_t::object_end: keys.pop_back(); break;
        case Json::parse_event_t::key: {
          auto key = parsed.get<std::string>();
          if (!keys.back().insert(key).second) throw DuplicateKey{key};
          break;
        }
        default: break;
      }
      return true;
    };
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const DuplicateKey& dup) {
    return std::unexpected("duplicate field `" + dup.key + "`");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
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

}  // namespace sarvo
