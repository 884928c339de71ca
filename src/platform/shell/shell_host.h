// What a desktop shell backend offers the layers above it, beside the services that modules use
// (ShellServices): the requests of the page's command bridge, the application's life events, and
// the shell's own window, event, dialog and process services that its built-in plugins expose.
//
// A backend only adapts its platform: it turns a web view's command request into an
// IncomingCall, hands it to the CallHandler, and sends the CallReply back as it is. Routing, the
// access check, the command tables and the reply's wire form are decided above it (src/bridge).
//
// Threads: the CallHandler and the ShellEvents callbacks are called on the shell's main (UI)
// thread. A ReplySink may be called on any thread, exactly once; the backend finishes the request
// on its main thread. Every ShellHost method may be called on any thread unless it says otherwise;
// the backend hops to its main thread where its toolkit needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell_services.h"
#include "support/program_version.h"

namespace sarvo::platform::shell {

// Who sent a command request.
struct CallSender {
  // The label of the shell's window whose web view sent it; none when the web view is not ours.
  std::optional<std::string> window_label;
  // The request's Origin header as the web view reports it (it names the calling frame and cannot
  // be set by the page); none when absent.
  std::optional<std::string> origin;
};

// One command request of the page, as the backend read it off its web view. The body is read only
// on demand, so that a refused request's body is never read.
struct IncomingCall {
  using Body = std::vector<uint8_t>;
  enum class BodyError { TooLarge, Unreadable };
  // Receives the body read, or why there is none.
  using BodyDone = std::function<void(std::expected<Body, BodyError>)>;

  std::string method;  // "POST", "OPTIONS", ...; empty when the web view gave none
  std::string path;    // the request's path as sent, still percent-encoded: "/plugin:window%7Cdestroy"
  std::map<std::string, std::string> headers;  // names in lower case
  CallSender sender;
  // Reads the whole body without blocking the calling thread and hands it to `done`. Refuses
  // (TooLarge) a body above `limit` bytes: before reading any of it when its declared length says
  // so (the `declared_length` given, or the length the web view knows), otherwise as soon as the
  // bytes read pass the limit; the rest is never read. A stream that fails is Unreadable. No body reads as empty. Called at most
  // once, on the main thread; `done` is called exactly once, on the main thread, possibly before
  // read_body returns.
  std::function<void(std::optional<uint64_t> declared_length, std::size_t limit, BodyDone done)> read_body;
};

// The reply the backend sends back unchanged: status, content type, further response headers in
// this order (after Content-Type), and the body.
struct CallReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using ReplySink = std::function<void(CallReply)>;
using CallHandler = std::function<void(IncomingCall, ReplySink)>;

// The application's life as the shell reports it.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, WindowDestroyed };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the explicit code, if any
  std::string window_label;      // WindowDestroyed
};

struct ShellEvents {
  // Window `main` has been built and its start page requested; the application sets itself up.
  std::function<void()> on_ready;
  // Every run event, in order. For ExitRequested `hold` is set: storing true keeps the
  // application running; for the others it is null.
  std::function<void(const RunEvent&, bool* hold)> on_run_event;
  // A later launch of the program was handed over to this one (its arguments are ignored).
  std::function<void()> on_second_instance;
};

// The state of window `main` that the window plugin's getters report.
struct WindowState {
  bool visible = false;
  bool maximized = false;
  bool focused = false;
  bool minimized = false;
  int inner_width = 0;   // physical pixels
  int inner_height = 0;  // physical pixels
  int scale_factor = 1;
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Sarvo";
  int width = 1280, height = 800, min_width = 1024, min_height = 600;
  bool resizable = true;
  std::string start_path = "/index.html";
  std::vector<uint8_t> icon_rgba;  // 32 x 32, 8-bit RGBA, row-major (may be empty)
  int icon_size = 32;
};

struct AssetReply {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::vector<uint8_t> body;
};

struct ShellConfig {
  std::string application_id = "app.korvane.desktop";
  WindowConfig window;
  std::function<AssetReply(std::string_view uri)> serve_asset;
  // Whether a link the user opens in a new window (or with Ctrl or Shift) to an http, https,
  // mailto or tel address may go to the system's default handler. Empty: never.
  std::function<bool(const std::string& url)> link_opens_externally;
  // Called on the main thread when a page of window `main` has finished loading (test harnesses
  // and benchmarks observe start-up through it; the program leaves it empty).
  std::function<void()> on_page_loaded;
  std::string version = program_version();
  std::string product_name = "Sarvo";
};

class ShellHost : public ShellServices {
 public:
  // ---- assembling (before run) ----
  virtual void set_call_handler(CallHandler handler) = 0;
  virtual void set_events(ShellEvents events) = 0;
  // Builds window `main` at the ready step and runs the event loop on the calling (main) thread;
  // returns the exit code.
  virtual int run(ShellConfig config) = 0;
  // The configuration given to run (empty before).
  virtual const ShellConfig& config() const = 0;
  // The origin of the pages the shell serves itself ("sarvo://localhost" on WebKitGTK): the
  // Origin that a call from them carries.
  virtual std::string page_origin() const = 0;

  // ---- the shell's own services ----
  virtual void request_exit(std::optional<int> code) = 0;
  virtual void request_restart() = 0;
  virtual std::expected<void, std::string> destroy_main() = 0;
  virtual std::expected<WindowState, std::string> main_window_state() = 0;
  virtual std::expected<void, std::string> toggle_maximize_main() = 0;
  // Page listeners of a shell event (such as the close request), each reached on its channel.
  virtual uint64_t add_event_listener(const std::string& event, uint64_t channel_id) = 0;
  virtual void remove_event_listener(const std::string& event, uint64_t listener_id) = 0;
  // A message dialog; returns the label of the pressed button. Blocks the calling thread, which
  // must not be the main thread.
  virtual std::expected<std::string, std::string> message_dialog(
      const std::string& title, const std::string& message, const std::string& kind,
      const std::vector<std::string>& buttons) = 0;
};

}  // namespace sarvo::platform::shell
