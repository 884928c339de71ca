// Commands of the interface: the request as the bridge hands it over, argument binding with the
// bridge's error sentences, replies, and the table that maps names to bodies. These types (and
// AppHandle, Plugin, StateRegistry beside them) keep the namespace `app`: they are the
// application's command surface, which every module above this layer builds on.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge/app_handle.h"
#include "support/json.h"

namespace sarvo::app {

using Bytes = std::vector<uint8_t>;
using Payload = std::variant<Json, Bytes>;
// JSON already written as text (for replies too large to build as a tree first).
struct JsonText {
  std::string text;
};
// A success value: JSON, JSON text, or raw bytes sent unchanged.
using ReplyValue = std::variant<Json, Bytes, JsonText>;
// An error value is a JSON value: a sentence, a code, or {code, message}.
using CommandResult = std::expected<ReplyValue, Json>;
using Responder = std::function<void(CommandResult)>;

struct CommandRequest {
  std::string name;  // the command's name (for a plugin command, the part after "|")
  Payload payload = Json::object();
  std::map<std::string, std::string> headers;  // header names in lower case
  AppHandle* app = nullptr;
  Json acl_scope;  // the scope granted with a plugin command (null when none)
  // Set when the body could not be read as the payload its content type names: every JSON
  // argument then fails with this reason (commands without JSON arguments run as usual).
  std::optional<std::string> payload_error;
  // Long arrays of byte values in the payload that the reader kept as bytes (byte runs, see
  // parse_json_pieces) and that no argument read so far holds: an argument is given back as sent
  // when it is read, and an argument that is never read costs a byte per element.
  mutable std::size_t payload_byte_runs = 0;
};

// ---- request bodies ----
// The largest request body the bridge accepts. The largest legitimate body is an exported
// document (at most 25 MiB); stored v2 segments carry their bytes as JSON arrays of numbers, of
// any length, so JSON bodies share the one limit.
inline constexpr std::size_t max_request_body_bytes = 256u * 1024 * 1024;
inline constexpr std::string_view body_not_json_text = "the request body is not JSON";
inline constexpr std::string_view body_unreadable_text = "The request body could not be read";
std::string body_too_large_text();
// The reason every JSON argument fails with when the body nests deeper than the reader accepts.
std::string body_too_deep_text();

// Sets the payload from a request body: JSON when the content type says so (a body that does
// not parse leaves the payload empty and sets `payload_error`), no body and no content type as
// an object without keys, anything else the raw bytes.
void set_payload(CommandRequest& request, std::string_view content_type, Bytes body);

// ---- texts of the bridge ----
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
std::string command_not_found_text(std::string_view command);

// A value of the caller's shown in an error text: at most `limit` bytes of it (cut on a UTF-8
// character boundary), followed by "…" when it was longer. Error texts never carry a whole
// argument back.
std::string echo_prefix(std::string_view text, std::size_t limit = 64);

// ---- reading JSON values into argument types ----
template <class T>
struct JsonReader;  // specialise, or give T a static from_json(const Json&) -> expected<T, string>

template <class T>
concept HasFromJson = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};

std::string type_mismatch_text(const Json& value, std::string_view expected);

template <>
struct JsonReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(type_mismatch_text(v, "a string"));
    return v.get<std::string>();
  }
};
template <>
struct JsonReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(type_mismatch_text(v, "a boolean"));
    return v.get<bool>();
  }
};
template <>
struct JsonReader<int64_t> {
  static std::expected<int64_t, std::string> read(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= INT64_MAX) return v.get<int64_t>();
    return std::unexpected(type_mismatch_text(v, "i64"));
  }
};
template <>
struct JsonReader<uint64_t> {
  static std::expected<uint64_t, std::string> read(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
    return std::unexpected(type_mismatch_text(v, "u64"));
  }
};
template <>
struct JsonReader<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(type_mismatch_text(v, "f64"));
    return v.get<double>();
  }
};
template <>
struct JsonReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};

template <class T>
std::expected<T, std::string> read_json(const Json& v) {
  if constexpr (HasFromJson<T>)
    return T::from_json(v);
  else
    return JsonReader<T>::read(v);
}

// Reads a record field: required (absent: "missing field `x`") or optional (absent or null: none).
template <class T>
std::expected<T, std::string> read_field(const Json& object, std::string_view field) {
  if (!object.is_object()) return std::unexpected(type_mismatch_text(object, "a map"));
  auto it = object.find(field);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", field));
  return read_json<T>(*it);
}
template <class T>
std::expected<std::optional<T>, std::string> read_optional_field(const Json& object,
                                                                 std::string_view field) {
  if (!object.is_object()) return std::unexpected(type_mismatch_text(object, "a map"));
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto value = read_json<T>(*it);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// ---- binding command arguments (errors are the complete "invalid args ..." sentence) ----
namespace detail {
// nullptr with `reason` filled when the key cannot be looked up; nullptr without reason: absent.
const Json* lookup_arg(const CommandRequest& request, std::string_view key, std::string* reason);
}  // namespace detail

template <class T>
std::expected<T, std::string> required_arg(const CommandRequest& request, std::string_view key) {
  std::string reason;
  const Json* value = detail::lookup_arg(request, key, &reason);
  if (!value && reason.empty())
    reason = fmt::format("command {} missing required key {}", request.name, key);
  if (!value) return std::unexpected(invalid_args_text(key, request.name, reason));
  auto read = read_json<T>(*value);
  if (!read) return std::unexpected(invalid_args_text(key, request.name, read.error()));
  return std::move(*read);
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const CommandRequest& request,
                                                          std::string_view key) {
  std::string reason;
  const Json* value = detail::lookup_arg(request, key, &reason);
  if (!value && !reason.empty()) return std::unexpected(invalid_args_text(key, request.name, reason));
  if (!value || value->is_null()) return std::optional<T>{};
  auto read = read_json<T>(*value);
  if (!read) return std::unexpected(invalid_args_text(key, request.name, read.error()));
  return std::optional<T>(std::move(*read));
}

// An optional argument of any JSON type, read where it stands rather than copied (a caller's
// value can be large): null when its key is absent or holds JSON null.
std::expected<const Json*, std::string> optional_json_arg(const CommandRequest& request, std::string_view key);

// The bytes of an argument that the reader took as bytes (one of its command's `byte_arrays`),
// moved out of the payload at `path` and left there as an empty array, so that reading the
// argument around it costs no copy; none when the value there is anything else (an array that
// was not all byte values, for one), which is then left as it stands.
std::optional<Bytes> take_byte_array(CommandRequest& request, std::span<const std::string> path);

// A channel argument: the page passes "__CHANNEL__:<id>".
std::expected<std::shared_ptr<platform::shell::ChannelSender>, std::string> channel_arg(
    const CommandRequest& request, std::string_view key);

// A shared state of the registry; the error names the parameter's field and the command.
template <class T>
std::expected<T*, std::string> state_arg(const CommandRequest& request, std::string_view field) {
  T* state = request.app ? request.app->state<T>() : nullptr;
  if (!state)
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
        "using this command",
        field, request.name));
  return state;
}

// ---- replies ----
inline CommandResult reply_null() { return ReplyValue{Json(nullptr)}; }
inline CommandResult reply_value(Json value) { return ReplyValue{std::move(value)}; }
inline CommandResult reply_bytes(Bytes bytes) { return ReplyValue{std::move(bytes)}; }
inline CommandResult reply_error(std::string text) { return std::unexpected(Json(std::move(text))); }
inline CommandResult reply_error_json(Json value) { return std::unexpected(std::move(value)); }

// Turns a body's expected<T, string> into a reply: success through `to_json`, error as a sentence.
template <class T, class F>
CommandResult reply_with(std::expected<T, std::string> result, F&& to_json) {
  if (!result) return reply_error(std::move(result.error()));
  return reply_value(to_json(*result));
}
inline CommandResult reply_unit(std::expected<void, std::string> result) {
  if (!result) return reply_error(std::move(result.error()));
  return reply_null();
}

// Binds `expr` (an expected<V, std::string>) to `var`, or returns its error as a sentence reply.
#define SARVO_BIND(var, expr)                                              \
  auto var##_bound_ = (expr);                                              \
  if (!var##_bound_) return ::sarvo::app::reply_error(var##_bound_.error()); \
  auto& var = *var##_bound_

// ---- the wire form of a reply ----
struct EncodedReply {
  int status = 200;  // 200 success, 400 error
  std::string content_type;  // "application/json" or "application/octet-stream"
  std::string body;
};
// Serializes a result; a success value that cannot be serialized becomes an error reply holding
// the serializer's message.
EncodedReply encode_reply(CommandResult result);

// ---- the table of commands ----
enum class Mode { Sync, Async };

struct CommandEntry {
  Mode mode;
  std::function<CommandResult(CommandRequest&)> body;
  // Arguments that are arrays of byte values (0..255), possibly hundreds of megabytes long: the
  // reader takes each straight into bytes (see parse_json_pieces), and the body takes them out
  // with take_byte_array.
  std::vector<JsonPath> byte_arrays;
};

class CommandTable {
 public:
  void add(std::string name, Mode mode, std::function<CommandResult(CommandRequest&)> body,
           std::vector<JsonPath> byte_arrays = {});
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Runs commands: synchronous ones inline, asynchronous ones on the runtime's blocking pool.
// Returns false when the name is unknown (nothing is called); otherwise `respond` is called
// exactly once.
bool dispatch_command(const CommandTable& table, AsyncRuntime& runtime, CommandRequest request,
                      Responder respond);

}  // namespace sarvo::app
