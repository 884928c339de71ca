/*
 * Turns a request body into a payload, binds arguments from it, runs the named command and encodes
 * its result for the wire. set_payload comes first and leaves a JSON tree, raw bytes, or an empty
 * object with payload_error set. Lookups by key go through detail::lookup_arg, which passes that
 * error on as the reason an argument failed. dispatch_command finds the entry in the table and
 * calls its body inline or on the blocking pool; encode_reply converts what the body returned. The
 * table must outlive running commands, which hold pointers to its entries.
 */
#include "bridge/command.h"

#include <algorithm>
#include <charconv>

#include "bridge/command_body.h"
#include "support/json_pieces.h"

namespace sarvo::app {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", echo_prefix(command));
}

// The result can be up to three bytes longer than `limit`, the size of the mark. With limit 64 and
// a two-byte character at bytes 63 and 64, text[64] is a continuation byte, so the cut moves back
// to 63 and the whole character is left out.
std::string echo_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string body_too_deep_text() {
  return fmt::format("the request body is nested deeper than {} levels", kMaxJsonDepth);
}

std::string body_too_large_text() {
  return fmt::format("The request body is larger than the limit of {} MiB",
                     max_request_body_bytes / (1024 * 1024));
}

void set_payload(CommandRequest& request, std::string_view content_type, Bytes body) {
  std::vector<Bytes> whole;
  whole.push_back(std::move(body));
  set_payload(request, content_type, std::move(whole));
}

void set_payload(CommandRequest& request, std::string_view content_type, std::vector<Bytes> body,
                 std::span<const JsonPath> byte_arrays) {
  // Cleared first because a request may carry the outcome of an earlier body.
  request.payload_error.reset();
  request.payload_byte_runs = 0;
  if (content_type.starts_with("application/json")) {
    auto parsed = parse_json_pieces(std::move(body), byte_arrays, &request.payload_byte_runs);
    if (parsed) {
      request.payload = std::move(*parsed);
    } else {
      // The empty object alone would make every argument look absent; payload_error is what makes
      // lookup_arg report the real reason.
      request.payload = Json::object();
      request.payload_byte_runs = 0;
      // The reader's error is told apart by its text: only the depth error keeps its own sentence,
      // any other becomes "not JSON".
      request.payload_error = parsed.error() == json_too_deep_text() ? body_too_deep_text()
                                                                     : std::string(body_not_json_text);
    }
    return;
  }
  std::size_t size = 0;
  for (const auto& piece : body) size += piece.size();
  if (size == 0 && content_type.empty()) {
    request.payload = Json::object();
    return;
  }
  // A single piece is moved, so the overload taking one body never copies its bytes.
  if (body.size() == 1) {
    request.payload = std::move(body.front());
    return;
  }
  // Into one buffer, each piece released once copied.
  Bytes whole;
  whole.reserve(size);
  for (auto& piece : body) {
    whole.insert(whole.end(), piece.begin(), piece.end());
    // Swapping with an empty vector frees the piece's memory at once, where clear() would keep its
    // capacity.
    Bytes().swap(piece);
  }
  request.payload = std::move(whole);
}

// For the integer 42 where a string is wanted this gives "invalid type: integer `42`, expected a
// string". Arrays and objects are named only by kind, so their content is not echoed.
std::string type_mismatch_text(const Json& value, std::string_view expected) {
  std::string shown;
  switch (value.type()) {
    case Json::value_t::null: shown = "null"; break;
    case Json::value_t::boolean: shown = fmt::format("boolean `{}`", value.get<bool>()); break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      std::string cut = echo_prefix(text);
      // The quoted form, with the cut mark outside the quotes.
      bool was_cut = cut.size() != text.size();
      if (was_cut) cut.resize(cut.size() - std::string_view("\u2026").size());
      // dump adds the quotes and escapes; the replace handler keeps invalid UTF-8 in the caller's
      // string from throwing here.
      shown = fmt::format("string {}{}", Json(cut).dump(-1, ' ', false, Json::error_handler_t::replace),
                          was_cut ? "\u2026" : "");
      break;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: shown = fmt::format("integer `{}`", value.dump()); break;
    case Json::value_t::number_float: shown = fmt::format("floating point `{}`", value.dump()); break;
    case Json::value_t::array: shown = "sequence"; break;
    case Json::value_t::object: shown = "map"; break;
    default: shown = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", shown, expected);
}

namespace detail {
// The result points into the request's payload and is valid only while that value stays in place.
// An absent key leaves `reason` untouched, so callers pass an empty string and test it to tell
// absence from failure.
const Json* lookup_arg(const CommandRequest& request, std::string_view key, std::string* reason) {
  if (request.payload_error) {
    *reason = *request.payload_error;
    return nullptr;
  }
  if (std::holds_alternative<Bytes>(request.payload)) {
    *reason = fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload",
        request.name, key);
    return nullptr;
  }
  const Json& payload = std::get<Json>(request.payload);
  if (!payload.is_object()) return nullptr;  // binds as an object without keys
  auto it = payload.find(key);
  if (it == payload.end()) return nullptr;
  if (request.payload_byte_runs > 0) {
    // The value is the same before and after: only its form changes, once, for its reader. The
    // request itself is never a constant (the bridge and the tests build it to set it).
    std::size_t expanded = expand_byte_runs(const_cast<Json&>(*it));
    // The min keeps the unsigned count from wrapping below zero. Once it reaches zero, later
    // lookups skip the expansion. This writes through a const request, so two threads must not
    // look up arguments of one request together.
    request.payload_byte_runs -= std::min(expanded, request.payload_byte_runs);
  }
  return &*it;
}
}  // namespace detail

// Success has two forms: a pointer to the value, or a null pointer when the key is absent or holds
// JSON null. Callers must test the pointer as well as the expected.
std::expected<const Json*, std::string> optional_json_arg(const CommandRequest& request, std::string_view key) {
  std::string reason;
  const Json* value = detail::lookup_arg(request, key, &reason);
  if (!value && !reason.empty()) return std::unexpected(invalid_args_text(key, request.name, reason));
  if (!value || value->is_null()) return nullptr;
  return value;
}

// Call this before reading the argument around it by key: lookup_arg expands byte runs, and a
// value that is no longer binary yields none here.
std::optional<Bytes> take_byte_array(CommandRequest& request, std::span<const std::string> path) {
  auto* at = std::get_if<Json>(&request.payload);
  if (!at || request.payload_error) return std::nullopt;
  for (const auto& key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_binary()) return std::nullopt;
  Bytes bytes = std::move(static_cast<Bytes&>(at->get_binary()));
  *at = Json::array();
  return bytes;
}

std::expected<std::shared_ptr<platform::shell::ChannelSender>, std::string> channel_arg(
    const CommandRequest& request, std::string_view key) {
  auto text = required_arg<std::string>(request, key);
  auto invalid = [&] {
    return invalid_args_text(key, request.name,
                             fmt::format("invalid channel value `{}`, expected a string in the "
                                         "`__CHANNEL__:ID` format",
                                         echo_prefix(text ? *text : std::string())));
  };
  // required_arg gives one kind of error for a missing key and for a wrong type, so a second
  // lookup separates them. A body that could not be read finds no value either and keeps
  // required_arg's text.
  if (!text) {
    // A present value of another type is an invalid channel; a missing key keeps its own text.
    std::string reason;
    const Json* value = detail::lookup_arg(request, key, &reason);
    if (value) return std::unexpected(invalid_args_text(
        key, request.name,
        fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format",
                    json_excerpt(*value))));
    return std::unexpected(text.error());
  }
  constexpr std::string_view prefix = "__CHANNEL__:";
  std::string_view s = *text;
  if (!s.starts_with(prefix)) return std::unexpected(invalid());
  s.remove_prefix(prefix.size());
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  // The whole rest must be one unsigned number: "__CHANNEL__:7" gives 7, while "__CHANNEL__:7x"
  // stops before the end and "__CHANNEL__:-1" does not parse. A number too large for 64 bits is
  // refused through ec.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::unexpected(invalid());
  if (!request.app) return std::unexpected(invalid());
  return request.app->shell().channel(id);
}

EncodedReply encode_reply(CommandResult result) {
  EncodedReply reply;
  // dump throws on strings that are not valid UTF-8, in a success value or in an error value. The
  // handler then overwrites status, content type and body, so nothing half-filled is returned.
  try {
    if (result) {
      if (const auto* bytes = std::get_if<Bytes>(&*result)) {
        reply.content_type = "application/octet-stream";
        // One block copy (a range of another element type is copied element by element).
        reply.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      } else if (auto* text = std::get_if<JsonText>(&*result)) {
        // A listing can be hundreds of megabytes: hand the text over instead of copying it.
        reply.content_type = "application/json";
        reply.body = std::move(text->text);
      } else {
        reply.content_type = "application/json";
        reply.body = std::get<Json>(*result).dump();
      }
      return reply;
    }
    reply.status = 400;
    reply.content_type = "application/json";
    reply.body = result.error().dump();
  } catch (const std::exception& e) {
    reply.status = 400;
    reply.content_type = "application/json";
    reply.body = Json(std::string(e.what())).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return reply;
}

void CommandTable::add(std::string name, Mode mode, std::function<CommandResult(CommandRequest&)> body,
                       std::vector<JsonPath> byte_arrays) {
  // Adding a name again replaces its entry in place. Pointers from find stay valid when other
  // names are added, since map nodes do not move.
  entries_.insert_or_assign(std::move(name), CommandEntry{mode, std::move(body), std::move(byte_arrays)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

bool dispatch_command(const CommandTable& table, AsyncRuntime& runtime, CommandRequest request,
                      Responder respond) {
  const CommandEntry* entry = table.find(request.name);
  if (!entry) return false;
  // The entry is captured by value as a pointer, because a posted task runs after this function's
  // locals are gone.
  auto run = [entry](CommandRequest& req, const Responder& reply) {
    CommandResult result = [&]() -> CommandResult {
      try {
        return entry->body(req);
      } catch (const std::exception& e) {
        return reply_error(std::string(e.what()));
      } catch (...) {
        return reply_error("command failed");
      }
    }();
    // The reply is sent outside the try, so an exception from the responder is not caught there
    // and answered a second time.
    reply(std::move(result));
  };
  if (entry->mode == Mode::Sync) {
    run(request, respond);
  } else {
    // The request and responder move into the task, so true here means the command was queued, not
    // that it finished.
    asio::post(runtime.blocking(),
               [run, req = std::move(request), respond = std::move(respond)]() mutable {
                 run(req, respond);
               });
  }
  return true;
}

}  // namespace sarvo::app
