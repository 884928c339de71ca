// The desktop shell on WebKitGTK 4.1 (GTK 3): one application with the single-instance guard,
// window `main` with one web view, the custom scheme that serves the embedded interface, the
// transport of the command bridge (the "ipc" scheme: requests handed to the CallHandler, replies
// sent back as given), channels pushed into the page, events, and the exit request handling.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell_host.h"

namespace sarvo::platform::shell {

inline constexpr const char* app_scheme = "sarvo";
inline constexpr const char* app_origin = "sarvo://localhost";
inline constexpr const char* ipc_scheme = "ipc";

class WebKitShell final : public ShellHost {
 public:
  // Creates the application and installs the single-instance guard. When another instance is
  // already running, the launch is handed over to it (which brings its window back) and this
  // returns nullptr with `exit_status` set: the caller exits at once, before any set-up.
  static std::unique_ptr<WebKitShell> create_or_hand_over(const std::string& application_id,
                                                          int* exit_status);
  ~WebKitShell() override;

  // ---- ShellHost ----
  void set_call_handler(CallHandler handler) override;
  void set_events(ShellEvents events) override;
  int run(ShellConfig config) override;
  const ShellConfig& config() const override;
  std::string page_origin() const override { return app_origin; }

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

  // ---- the shell's own services ----
  void request_exit(std::optional<int> code) override;
  void request_restart() override;
  std::expected<void, std::string> destroy_main() override;
  std::expected<WindowState, std::string> main_window_state() override;
  std::expected<void, std::string> toggle_maximize_main() override;
  uint64_t add_event_listener(const std::string& event, uint64_t channel_id) override;
  void remove_event_listener(const std::string& event, uint64_t listener_id) override;
  std::expected<std::string, std::string> message_dialog(const std::string& title,
                                                         const std::string& message,
                                                         const std::string& kind,
                                                         const std::vector<std::string>& buttons) override;

  struct Impl;

 private:
  WebKitShell();
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the GTK main thread and waits for it (runs inline when already there).
void run_on_main_thread(std::function<void()> fn);

}  // namespace sarvo::platform::shell
