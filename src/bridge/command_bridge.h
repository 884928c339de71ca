// The command bridge, above every shell backend: it decides each request of the page the same way
// on every platform. A backend hands over what it read off its web view (an IncomingCall) and
// sends back the CallReply it is given; everything between lives here:
//
//   1. A preflight (OPTIONS) is answered at once, without a command.
//   2. Only window `main`'s own pages may call: the request must come from the web view of that
//      window with our pages' origin, and be a POST; anything else is refused with
//      "Command {} not allowed by ACL".
//   3. "plugin:<plugin>|<command>" runs only when the access check grants it to the window (the
//      granted scope travels with the request); a name without the prefix is one of the
//      application's own commands. A name no table knows is "Command {} not found".
//   4. Only then is the body read, within `max_request_body_bytes`, without blocking the main
//      thread: a refused request's body is never read, let alone parsed. A large body comes in
//      pieces, each a request of its own naming its body, offset and whole length in the header
//      "X-Sarvo-Body-Piece" (see bridge.js); each piece is checked as above, earlier pieces are
//      answered with 204 and kept as they were read, and the last one runs the command.
//   5. On the bridge's command threads, never on the shell's main thread, the body becomes the
//      command's payload and the command runs: neither a large body nor a command that waits
//      may freeze the window. Its result goes back in the bridge's wire form (encode_reply) with
//      the headers that let our pages read it.
#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/app_handle.h"
#include "bridge/command.h"
#include "bridge/plugin.h"
#include "platform/shell/shell_host.h"
#include "support/json.h"

namespace sarvo::bridge {

// The access decision of one command: the scope that travels with a granted plugin command (null
// when none), or the refusal sentence.
using AccessCheck = std::function<std::expected<Json, std::string>(
    std::string_view full_command, std::string_view window_label, bool local_origin)>;

struct BridgeSettings {
  std::string page_origin;            // the origin of the pages the application serves itself
  std::string window_label = "main";  // the one window whose pages may call
  AccessCheck check_access;           // empty: every plugin command is refused
};

// The command a request's path names: the path without its leading "/", percent-decoded.
std::string command_name_from_path(std::string_view path);

// The headers of every bridge reply, after Content-Type: our pages may read it and send any
// header.
std::vector<std::pair<std::string, std::string>> reply_headers(std::string_view page_origin);

// A refusal or failure before any command ran: status 400, the sentence as a JSON string.
platform::shell::CallReply error_reply(std::string_view page_origin, std::string_view sentence);

// A command's result in the bridge's wire form.
platform::shell::CallReply result_reply(std::string_view page_origin, app::CommandResult result);

// A request that passed the checks: the table that holds its command, and the request it runs with
// (its payload is set from the body once that has been read).
struct Routed {
  const app::CommandTable* table = nullptr;
  app::CommandRequest request;
  std::string content_type;
};

class CommandBridge {
 public:
  explicit CommandBridge(BridgeSettings settings, std::size_t command_threads = 4);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // ---- assembling (before the first request) ----
  void register_plugin(app::Plugin plugin);  // kept in registration order
  void set_app_commands(app::CommandTable table);
  void attach(app::AppHandle& app);  // the handle that every command receives
  void set_access_check(AccessCheck check);
  const std::vector<app::Plugin>& plugins() const { return plugins_; }
  const BridgeSettings& settings() const { return settings_; }

  // Steps 1 to 3: the reply when the request ends here, or where its command runs.
  std::variant<platform::shell::CallReply, Routed> route(platform::shell::IncomingCall& call) const;

  // The whole of it: routes the call and replies exactly once (at once for a refusal, from a
  // command thread otherwise). Called on the shell's main thread.
  void handle(platform::shell::IncomingCall call, platform::shell::ReplySink reply);

  // The handler a shell backend is given.
  platform::shell::CallHandler call_handler();

 private:
  BridgeSettings settings_;
  std::vector<app::Plugin> plugins_;
  app::CommandTable commands_;
  app::AppHandle* app_ = nullptr;

  // Bodies whose pieces are still arriving, by body id. Together they hold at most
  // `max_request_body_bytes`: a new body that would pass it drops the oldest (a page that went
  // away mid-body leaves nothing behind for long).
  struct PendingBody {
    std::string command;
    uint64_t length = 0;    // the whole body's
    uint64_t received = 0;  // bytes of the pieces so far
    uint64_t started = 0;   // order of arrival
    std::vector<app::Bytes> pieces;
  };
  void piece(Routed routed, platform::shell::IncomingCall& call, std::string_view header,
             platform::shell::ReplySink reply);
  void run(std::shared_ptr<Routed> routed, std::vector<app::Bytes> body, platform::shell::ReplySink reply);
  std::mutex pending_mutex_;
  std::map<std::string, PendingBody> pending_;
  uint64_t pending_bytes_ = 0;
  uint64_t bodies_started_ = 0;

  asio::thread_pool threads_;
};

// The application's reactions to the shell's life, with the plugins' own hooks.
struct LifeHooks {
  std::function<void(app::AppHandle&)> setup;
  std::function<void(app::AppHandle&, const app::RunEvent&, bool* hold)> on_run_event;
  std::function<void(app::AppHandle&)> on_second_instance;
};

// The shell's events for `app`: at the ready step the set-up hook, then each plugin's set-up in
// registration order, then the Ready run event; every run event goes to the application's handler
// first, then to each plugin.
platform::shell::ShellEvents shell_events(const CommandBridge& bridge, app::AppHandle& app,
                                          LifeHooks hooks);

}  // namespace sarvo::bridge
