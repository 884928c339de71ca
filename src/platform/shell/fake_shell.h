// An in-process shell for tests: records what the program asked of it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/shell/shell_services.h"
#include "support/float_json.h"

namespace sarvo::platform::shell {

// A message with samples as a test reads it: `field` holds them as JSON numbers of the floats
// (null where not finite).
inline Json with_samples(const Json& message, std::string_view field, std::span<const float> samples) {
  // Works on a copy, so the caller's message stays as it was. An existing value under `field` is
  // replaced: {"a": 1} with field "v" and samples 0.5, 2 becomes {"a": 1, "v": [0.5, 2]}.
  Json copy = message;
  Json values = Json::array();
  for (float x : samples) values.push_back(float32_json(x));
  copy[std::string(field)] = std::move(values);
  return copy;
}

// Records messages in the order sent. The mutex guards the list and the closed flag, so the
// program may send from one thread while a test waits on another.
class FakeChannel : public ChannelSender {
 public:
  explicit FakeChannel(uint64_t id) : id_(id) {}
  bool send(const Json& message) override {
    std::lock_guard lock(mutex_);
    // A closed channel refuses the message and does not record it; those recorded earlier stay
    // readable.
    if (closed_) return false;
    messages_.push_back(message);
    cv_.notify_all();
    return true;
  }
  bool send_samples(const Json& message, std::string_view field, std::span<const float> samples) override {
    return send(with_samples(message, field, samples));
  }
  uint64_t id() const override { return id_; }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Returns a copy, so a test can walk it while more messages arrive.
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits until `pred(messages)` holds or the timeout passes; returns whether it held.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so messages sent earlier count. It runs with
    // the mutex held and must not call back into this channel, or it would deadlock.
    return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
  }

 private:
  uint64_t id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
  bool closed_ = false;
};

// Tests set the flags and hooks, run the program against the shell, then read the records. The
// methods read flags and hooks without the lock, so set them before other threads use the shell.
class FakeShell : public ShellServices {
 public:
  bool window_exists = true;
  // Counts accepted requests only; one refused through `fail_close_request` leaves it unchanged.
  int close_requests = 0;
  bool fail_close_request = false;
  std::vector<std::string> window_calls;  // "unminimize", "show", "focus"
  std::vector<std::string> opened_urls;
  std::function<std::expected<void, std::string>(const std::string&)> on_open_external;
  std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
      const SaveDialogOptions&)>
      on_save_dialog;
  std::vector<SaveDialogOptions> save_dialogs;

  bool main_window_exists() override { return window_exists; }
  std::expected<void, std::string> request_close_main() override {
    if (fail_close_request) return std::unexpected(std::string("close request failed"));
    ++close_requests;
    return {};
  }
  std::expected<void, std::string> unminimize_main() override { return record("unminimize"); }
  std::expected<void, std::string> show_main() override { return record("show"); }
  std::expected<void, std::string> focus_main() override { return record("focus"); }
  std::expected<void, std::string> open_external(const std::string& url) override {
    {
      // The lock ends before the hook runs, so a hook may call the shell again. The URL is
      // recorded even if the hook then reports failure.
      std::lock_guard lock(mutex_);
      opened_urls.push_back(url);
    }
    if (on_open_external) return on_open_external(url);
    return {};
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(
      const SaveDialogOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      save_dialogs.push_back(options);
    }
    if (on_save_dialog) return on_save_dialog(options);
    // Without a hook the dialog succeeds but yields no path.
    return std::optional<std::filesystem::path>{};
  }
  std::shared_ptr<ChannelSender> channel(uint64_t id) override {
    std::lock_guard lock(mutex_);
    // The first request for an id creates its channel and later ones return the same object, so a
    // test may fetch it before or after the program does.
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<FakeChannel>(id);
    return slot;
  }
  std::shared_ptr<FakeChannel> fake_channel(uint64_t id) {
    // The cast holds because `channel` is the only place that fills the map, and it stores
    // FakeChannel objects.
    return std::static_pointer_cast<FakeChannel>(channel(id));
  }

 private:
  // Appends to one shared list, so a test can check the order of the window calls as well as their
  // presence.
  std::expected<void, std::string> record(const char* what) {
    std::lock_guard lock(mutex_);
    window_calls.emplace_back(what);
    return {};
  }
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<FakeChannel>> channels_;
};

}  // namespace sarvo::platform::shell
