// A stand-in for the system browser in sign-in tests: installed as the fake shell's URL opener,
// it follows each opened authorization address to the provider and then connects to the
// loopback callback that the provider redirected to, over real TCP, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/fake_shell.h"
#include "support/raw_http.h"

namespace sarvo::testing {

class FakeBrowser {
 public:
  enum class Mode {
    Follow,  // go to the provider, then to the callback
    Stay,    // accept the address and do nothing (the user never comes back)
    Refuse,  // the opener fails
  };

  struct Visit {
    std::string authorization_url;
    int authorization_status = 0;
    std::string callback_url;  // from the provider's Location field
    RawExchange callback;      // the loopback answer
  };

  explicit FakeBrowser(platform::shell::FakeShell& shell, Mode mode = Mode::Follow);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // Runs before the callback request, with the callback address (e.g. to open stray connections).
  void before_callback(std::function<void(const std::string& callback_url)> hook);

  std::vector<Visit> visits() const;
  // Every address the program asked the browser to open, in order.
  std::vector<std::string> opened() const;
  bool wait_for_opened(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until `count` visits have finished.
  bool wait_for_visits(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void follow(std::string url);
  platform::shell::FakeShell& shell_;
  Mode mode_;
  std::function<void(const std::string&)> before_callback_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Visit> visits_;
  std::vector<std::string> opened_;
  std::vector<std::thread> threads_;
};

}  // namespace sarvo::testing
