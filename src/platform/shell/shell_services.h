// What the program's own code needs of the desktop shell. The WebKitGTK backend lives beside it;
// tests use FakeShell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace sarvo::platform::shell {

// Sends messages to one channel that the page created. send() returns false once the page (or
// the channel) is gone; messages of one sender arrive in order.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual bool send(const Json& message) = 0;
  // The same for a message that carries 32-bit float samples: the page's callback gets `message`
  // with `field` set to a Float32Array holding exactly these values. The samples cross as bytes,
  // not as JSON numbers (a fraction of the text, and nothing to parse).
  virtual bool send_samples(const Json& message, std::string_view field, std::span<const float> samples) = 0;
  virtual uint64_t id() const = 0;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_name;                 // preset file name
  std::string filter_name;                  // e.g. "PDF document"
  std::vector<std::string> filter_extensions;  // without dots, e.g. {"pdf"}
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Window `main`.
  virtual bool main_window_exists() = 0;
  virtual std::expected<void, std::string> request_close_main() = 0;  // a close request, not destroy
  virtual std::expected<void, std::string> unminimize_main() = 0;
  virtual std::expected<void, std::string> show_main() = 0;
  virtual std::expected<void, std::string> focus_main() = 0;

  // The system's default handler for an address (the system browser for http/https). No shell.
  virtual std::expected<void, std::string> open_external(const std::string& url) = 0;

  // The native save dialog; nullopt when the user cancelled. Blocks the calling thread (never call
  // it on the main thread).
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(
      const SaveDialogOptions& options) = 0;

  // A sender for the page's channel `id` of window `main`.
  virtual std::shared_ptr<ChannelSender> channel(uint64_t id) = 0;
};

}  // namespace sarvo::platform::shell
