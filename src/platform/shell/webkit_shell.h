// The desktop shell on WebKitGTK 4.1 (GTK 3): one application with the single-instance guard,
// window `main` with one web view, the custom scheme that serves the embedded interface, the
// command bridge ("ipc" scheme) with its access check, channels pushed into the page, events,
// and the exit request handling.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/command.h"
#include "app/plugin.h"
#include "platform/shell/shell_services.h"
#include "support/version.h"

namespace sarvo::platform::shell {

inline constexpr const char* app_scheme = "sarvo";
inline constexpr const char* app_origin = "sarvo://localhost";
inline constexpr const char* ipc_scheme = "ipc";

struct AssetReply {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::vector<uint8_t> body;
};

// What the shell is given to decide a command's access: the scope that travels with a granted
// plugin command (null when none), or the refusal sentence.
using AccessCheck = std::function<std::expected<Json, std::string>(
    std::string_view full_command, std::string_view window_label, bool local_origin)>;

struct WindowConfig {
  std::string label = "main";
  std::string title = "Sarvo";
  int width = 1280, height = 800, min_width = 1024, min_height = 600;
  bool resizable = true;
  std::string start_path = "/index.html";
  std::vector<uint8_t> icon_rgba;  // 32 x 32, 8-bit RGBA, row-major (may be empty)
  int icon_size = 32;
};

struct ShellConfig {
  std::string application_id = "app.korvane.desktop";
  WindowConfig window;
  std::function<AssetReply(std::string_view uri)> serve_asset;
  AccessCheck check_access;
  // Whether `url` is inside the opener's URL scope (the granted scope value).
  std::function<bool(const Json& scope, const std::string& url)> url_in_scope;
  // Called on the main thread when a page of window `main` has finished loading (test harnesses
  // and benchmarks observe start-up through it; the program leaves it empty).
  std::function<void()> on_page_loaded;
  std::string version = kVersion;
  std::string product_name = "Sarvo";
};

class WebKitShell final : public ShellServices {
 public:
  // Creates the application and installs the single-instance guard. When another instance is
  // already running, the launch is handed over to it (which brings its window back) and this
  // returns nullptr with `exit_status` set: the caller exits at once, before any set-up.
  static std::unique_ptr<WebKitShell> create_or_hand_over(const std::string& application_id,
                                                          int* exit_status);
  ~WebKitShell() override;

  // ---- assembling (before run) ----
  void set_second_instance_handler(std::function<void()> handler);
  void register_plugin(app::Plugin plugin);  // kept in registration order
  void set_setup_hook(std::function<void(app::AppHandle&)> hook);
  void set_command_handler(app::CommandTable table);  // the application's own commands
  void set_run_event_handler(std::function<void(app::AppHandle&, const app::RunEvent&, bool* hold)> handler);

  // Builds window `main` at the ready step and runs the event loop; returns the exit code.
  int run(ShellConfig config, app::AppHandle& app);

  // ---- ShellServices ----
  bool main_window_exists() override;
  std::expected<void, std::string> request_close_main() override;
  std::expected<void, std::string> unminimize_main() override;
  std::expected<void, std::string> show_main() override;
  std::expected<void, std::string> focus_main() override;
  std::expected<void, std::string> open_external(const std::string& url) override;
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(
      const SaveDialogOptions& options) override;
  std::shared_ptr<ChannelSender> channel(uint64_t id) override;

  // ---- the shell's own services, used by its built-in plugins ----
  void request_exit(std::optional<int> code);
  void request_restart();
  std::expected<void, std::string> destroy_main();
  uint64_t add_event_listener(const std::string& event, uint64_t channel_id);
  void remove_event_listener(const std::string& event, uint64_t listener_id);
  // A message dialog; returns the label of the pressed button. Blocks a non-main thread.
  std::expected<std::string, std::string> message_dialog(const std::string& title,
                                                         const std::string& message,
                                                         const std::string& kind,
                                                         const std::vector<std::string>& buttons);
  const ShellConfig& config() const;

  struct Impl;

 private:
  WebKitShell();
  std::unique_ptr<Impl> impl_;
};

// Registers the shell's built-in plugins (window, event, dialog, opener, process, app).
void register_builtin_plugins(WebKitShell& shell);

// Runs `fn` on the GTK main thread and waits for it (runs inline when already there).
void run_on_main_thread(std::function<void()> fn);

}  // namespace sarvo::platform::shell
