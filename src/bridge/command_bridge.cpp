/*
 * Takes calls from the web view, decides whether each may run, gathers its body and hands it to
 * the command layer. handle asks route first, which answers refusals and OPTIONS before a body is
 * read and otherwise yields a Routed with the request and its table. An undivided body goes
 * straight to run; a divided one collects in pending_ under pending_mutex_ until its last piece
 * arrives. run parses and dispatches on the bridge's own threads. Plugins, commands and the
 * application handle must be in place before calls arrive, since routed calls keep pointers to
 * them.
 */
#include "bridge/command_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "bridge/command_body.h"

namespace sarvo::bridge {
namespace {

using platform::shell::CallReply;
using platform::shell::IncomingCall;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string acl_refusal(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", app::echo_prefix(name));
}

// The declared body length, when Content-Length holds a plain number.
std::optional<uint64_t> declared_length(const std::map<std::string, std::string>& headers) {
  // The key is lower case because request headers are stored that way. Text such as "12 " or a
  // number too large for 64 bits counts as no declared length.
  auto it = headers.find("content-length");
  if (it == headers.end()) return std::nullopt;
  uint64_t n = 0;
  const std::string& text = it->second;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && p == text.data() + text.size()) return n;
  return std::nullopt;
}

using BodyError = IncomingCall::BodyError;

constexpr const char* kPieceHeader = "x-sarvo-body-piece";

// "<body id>;<offset>;<whole length>": an id of at most 64 letters, digits and '-', an offset
// inside the body (or 0 for an empty one).
struct PieceAt {
  std::string id;
  uint64_t offset = 0;
  uint64_t length = 0;
};

std::optional<PieceAt> parse_piece(std::string_view header) {
  auto first = header.find(';');
  auto second = first == std::string_view::npos ? first : header.find(';', first + 1);
  // When the first ';' is missing, `second` is npos too, so this one test covers both separators.
  if (second == std::string_view::npos) return std::nullopt;
  PieceAt at;
  std::string_view id = header.substr(0, first);
  if (id.empty() || id.size() > 64 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
    return std::nullopt;
  at.id = std::string(id);
  auto number = [](std::string_view text, uint64_t& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The number must fill its field, which also refuses a third ';': in "a;0;10;x" the last field
    // is "10;x".
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
  };
  if (!number(header.substr(first + 1, second - first - 1), at.offset) || !number(header.substr(second + 1), at.length))
    return std::nullopt;
  // For a length of 10, offsets 0 to 9 pass and 10 is refused, so no piece can start at the end.
  // Only "0;0", the empty body, has an offset equal to its length.
  if (at.offset >= at.length && !(at.offset == 0 && at.length == 0)) return std::nullopt;
  return at;
}

CallReply body_error_reply(std::string_view origin, BodyError error) {
  return error_reply(origin, error == BodyError::TooLarge ? app::body_too_large_text()
                                                          : std::string(app::body_unreadable_text));
}

// Keeps `bytes` equal to the sum of the declared lengths in `pending`, so entries must be removed
// through here, with the mutex held. An unknown id changes nothing. The erase comes last because
// `id` may refer to the key of the entry being erased.
template <class Pending>
void drop(std::map<std::string, Pending>& pending, uint64_t& bytes, const std::string& id) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  bytes -= it->second.length;
  pending.erase(it);
}

}  // namespace

// Drops one leading slash and decodes percent escapes once: "/plugin%3Afs%7Cread" becomes
// "plugin:fs|read", and "%2541" becomes "%41". An incomplete or non-hex escape is kept as it
// stands.
std::string command_name_from_path(std::string_view path) {
  std::string_view in = path.starts_with("/") ? path.substr(1) : path;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Error replies need these headers as much as successes do: without the allowed origin, a page
// calling across origins could not read the error sentence.
std::vector<std::pair<std::string, std::string>> reply_headers(std::string_view page_origin) {
  return {{"Access-Control-Allow-Origin", std::string(page_origin)},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Expose-Headers", "*"}};
}

CallReply error_reply(std::string_view page_origin, std::string_view sentence) {
  return CallReply{400, "application/json", reply_headers(page_origin), Json(std::string(sentence)).dump()};
}

CallReply result_reply(std::string_view page_origin, app::CommandResult result) {
  app::EncodedReply encoded = app::encode_reply(std::move(result));
  return CallReply{encoded.status, std::move(encoded.content_type), reply_headers(page_origin),
                   std::move(encoded.body)};
}

CommandBridge::CommandBridge(BridgeSettings settings, std::size_t command_threads)
    : settings_(std::move(settings)), threads_(command_threads) {}

// Waits for work already posted to threads_, because those tasks use this object's members.
CommandBridge::~CommandBridge() { threads_.join(); }

// Finish registering before calls arrive. A routed call points at a table inside plugins_, and
// growing that vector can move its elements; replacing commands_ likewise destroys entries that
// running commands still point to. No lock is taken here.
void CommandBridge::register_plugin(app::Plugin plugin) { plugins_.push_back(std::move(plugin)); }
void CommandBridge::set_app_commands(app::CommandTable table) { commands_ = std::move(table); }
// Only the address is kept, so the handle must outlive the bridge's work. run dereferences it
// without a test, so attach must come before the first command.
void CommandBridge::attach(app::AppHandle& app) { app_ = &app; }
void CommandBridge::set_access_check(AccessCheck check) { settings_.check_access = std::move(check); }

// Moves the headers out of `call` once the sender is accepted, but leaves read_body in place for
// handle and piece.
std::variant<CallReply, Routed> CommandBridge::route(IncomingCall& call) const {
  const std::string& origin = settings_.page_origin;
  std::string name = command_name_from_path(call.path);
  if (call.method == "OPTIONS") return CallReply{204, "text/plain", reply_headers(origin), ""};

  // The web view must be the window's own and the origin (which names the calling frame and
  // cannot be set by the page) our pages'.
  bool local = call.sender.window_label && *call.sender.window_label == settings_.window_label &&
               call.sender.origin && *call.sender.origin == origin;
  if (!local || call.method != "POST") return error_reply(origin, acl_refusal(name));

  Routed routed;
  app::CommandRequest& command = routed.request;
  command.app = app_;
  command.headers = std::move(call.headers);
  if (auto it = command.headers.find("content-type"); it != command.headers.end()) routed.content_type = it->second;

  // Who may call is decided before the body is read.
  if (name.starts_with("plugin:")) {
    auto bar = name.find('|');
    // For "plugin:fs|read" the bar is at 9, so the plugin name is the two characters from 7 and
    // the command is "read". Without a bar the command is empty.
    std::string plugin_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
    if (auto bar2 = cmd.find('|'); bar2 != std::string::npos) cmd = cmd.substr(0, bar2);
    // With no access check set, every plugin command is refused. The check comes before the table
    // lookup, so a refused caller gets the check's error even when the plugin does not exist.
    auto access = settings_.check_access
                      ? settings_.check_access(name, *call.sender.window_label, local)
                      : std::expected<Json, std::string>(std::unexpected(acl_refusal(name)));
    if (!access) return error_reply(origin, access.error());
    command.acl_scope = std::move(*access);
    // The loop does not stop at a match, so of two plugins with one name the later registered is
    // used.
    for (const auto& plugin : plugins_)
      if (plugin.name == plugin_name) routed.table = &plugin.commands;
    command.name = cmd;
    if (!routed.table || !routed.table->find(cmd)) return error_reply(origin, app::command_not_found_text(name));
  } else {
    command.name = name;
    if (!commands_.find(name)) return error_reply(origin, app::command_not_found_text(name));
    routed.table = &commands_;
  }
  return routed;
}

void CommandBridge::handle(IncomingCall call, platform::shell::ReplySink reply) {
  auto decided = route(call);
  if (auto* answer = std::get_if<CallReply>(&decided)) {
    reply(std::move(*answer));
    return;
  }
  Routed& routed = std::get<Routed>(decided);
  if (auto it = routed.request.headers.find(kPieceHeader); it != routed.request.headers.end()) {
    // Moved out before the erase, which destroys the stored string. piece only views this local
    // and copies what its callback needs.
    std::string header = std::move(it->second);
    routed.request.headers.erase(it);  // the command sees the headers of an undivided call
    piece(std::move(routed), call, header, std::move(reply));
    return;
  }
  // Shared so that the callback and the later task on threads_ can use the request after handle
  // has returned.
  auto shared = std::make_shared<Routed>(std::move(routed));
  auto declared = declared_length(shared->request.headers);
  auto done = [this, shared, reply = std::move(reply)](std::expected<app::Bytes, BodyError> body) mutable {
    if (!body) return reply(body_error_reply(settings_.page_origin, body.error()));
    std::vector<app::Bytes> whole;
    whole.push_back(std::move(*body));
    run(shared, std::move(whole), std::move(reply));
  };
  if (call.read_body)
    call.read_body(declared, app::max_request_body_bytes, std::move(done));
  else
    done(app::Bytes{});
}

void CommandBridge::piece(Routed routed, IncomingCall& call, std::string_view header,
                          platform::shell::ReplySink reply) {
  const std::string& origin = settings_.page_origin;
  auto at = parse_piece(header);
  if (!at) return reply(body_error_reply(origin, BodyError::Unreadable));
  if (at->length > app::max_request_body_bytes) {
    std::lock_guard lock(pending_mutex_);
    // An oversized claim also ends any body already collecting under the same id.
    drop(pending_, pending_bytes_, at->id);
    return reply(body_error_reply(origin, BodyError::TooLarge));
  }
  {
    std::lock_guard lock(pending_mutex_);
    if (at->offset == 0) {
      // Offset 0 restarts a body: the old entry's length is given back before a new one is
      // reserved.
      drop(pending_, pending_bytes_, at->id);
      // The full declared length is reserved at the first piece, so all unfinished bodies share
      // one limit of 256 MiB. With 200 and then 40 MiB pending, a new body of 100 would make 340,
      // so the 200 is dropped and 140 remain.
      while (!pending_.empty() && pending_bytes_ + at->length > app::max_request_body_bytes) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
          return a.second.started < b.second.started;
        });
        drop(pending_, pending_bytes_, oldest->first);
      }
      PendingBody& body = pending_[at->id];
      body.command = routed.request.name;
      body.length = at->length;
      // The rising counter orders bodies by when they began, which is how the oldest is found
      // above.
      body.started = ++bodies_started_;
      pending_bytes_ += at->length;
    } else {
      auto it = pending_.find(at->id);
      // Pieces come in order, each right after the one before, all for the same command.
      if (it == pending_.end() || it->second.command != routed.request.name || it->second.length != at->length ||
          it->second.received != at->offset) {
        drop(pending_, pending_bytes_, at->id);
        return reply(body_error_reply(origin, BodyError::Unreadable));
      }
    }
  }
  auto shared = std::make_shared<Routed>(std::move(routed));
  auto done = [this, shared, at = *at, reply = std::move(reply)](std::expected<app::Bytes, BodyError> body) mutable {
    const std::string& origin = settings_.page_origin;
    std::unique_lock lock(pending_mutex_);
    // Looked up again because the mutex was free during the read: another call may have evicted,
    // finished or restarted this body.
    auto it = pending_.find(at.id);
    if (!body || it == pending_.end() || it->second.received != at.offset ||
        (body->empty() && at.offset < at.length)) {
      // A failed read, a body dropped meanwhile, or a piece that brings nothing.
      drop(pending_, pending_bytes_, at.id);
      lock.unlock();
      return reply(body_error_reply(origin, body ? BodyError::Unreadable : body.error()));
    }
    PendingBody& pending = it->second;
    pending.received += body->size();
    pending.pieces.push_back(std::move(*body));
    if (pending.received < pending.length) {
      // Released before replying, so the reply callback never runs under the mutex.
      lock.unlock();
      return reply(CallReply{204, "text/plain", reply_headers(origin), ""});
    }
    // The pieces are taken out first because drop destroys the entry. Pieces of 4 and 6 bytes for
    // a length of 10 get 204 and then the command's own result; the command runs with the headers
    // and content type of the last piece.
    std::vector<app::Bytes> pieces = std::move(pending.pieces);
    drop(pending_, pending_bytes_, at.id);
    lock.unlock();
    run(shared, std::move(pieces), std::move(reply));
  };
  // A piece never passes the end of its body.
  if (call.read_body)
    call.read_body(declared_length(shared->request.headers), at->length - at->offset, std::move(done));
  else
    done(app::Bytes{});
}

void CommandBridge::run(std::shared_ptr<Routed> routed, std::vector<app::Bytes> body, platform::shell::ReplySink reply) {
  auto responder = [origin = settings_.page_origin, reply = std::move(reply)](app::CommandResult result) {
    reply(result_reply(origin, std::move(result)));
  };
  // Parsing can take long for a large body, so it happens on these threads and not on the one that
  // delivered it. Synchronous commands then run here too, while asynchronous ones move on to the
  // runtime's blocking pool.
  asio::post(threads_, [this, routed, body = std::move(body), responder = std::move(responder)]() mutable {
    // A JSON body that does not parse fails each JSON argument as "not JSON", never as missing.
    const app::CommandEntry* entry = routed->table->find(routed->request.name);
    app::set_payload(routed->request, routed->content_type, std::move(body),
                     entry ? std::span<const JsonPath>(entry->byte_arrays) : std::span<const JsonPath>());
    app::dispatch_command(*routed->table, app_->runtime(), std::move(routed->request), std::move(responder));
  });
}

// The handler holds a plain pointer to the bridge, which must outlive it.
platform::shell::CallHandler CommandBridge::call_handler() {
  return [this](IncomingCall call, platform::shell::ReplySink reply) {
    handle(std::move(call), std::move(reply));
  };
}

platform::shell::ShellEvents shell_events(const CommandBridge& bridge, app::AppHandle& app,
                                          LifeHooks hooks) {
  // One shared copy of the hooks serves all three callbacks, so state kept inside a hook is common
  // to them. The bridge and application are held by reference and must outlive the returned
  // events.
  auto shared = std::make_shared<LifeHooks>(std::move(hooks));
  auto run_event = [&bridge, &app, shared](const app::RunEvent& event, bool* hold) {
    // The application's hook runs before the plugins and alone receives `hold`. It must accept a
    // null pointer, which on_ready passes below.
    if (shared->on_run_event) shared->on_run_event(app, event, hold);
    for (const auto& plugin : bridge.plugins())
      if (plugin.on_run_event) plugin.on_run_event(app, event);
  };
  platform::shell::ShellEvents events;
  events.on_run_event = run_event;
  events.on_ready = [&bridge, &app, shared, run_event] {
    // Order matters: the application's setup comes first, then each plugin's in order of
    // registration, and only then the first event, so event handlers find setup done.
    if (shared->setup) shared->setup(app);
    for (const auto& plugin : bridge.plugins())
      if (plugin.setup) plugin.setup(app);
    run_event(app::RunEvent{}, nullptr);
  };
  events.on_second_instance = [&app, shared] {
    if (shared->on_second_instance) shared->on_second_instance(app);
  };
  return events;
}

}  // namespace sarvo::bridge
