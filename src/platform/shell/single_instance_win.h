// The single-instance guard on Windows. The first process of a user's session that claims the
// application's identifier becomes the primary instance: it holds a named mutex and serves a named
// pipe of its own. A later process finds the mutex taken, hands its launch (its arguments and
// working directory) to the primary through the pipe and is told to end. Windows builds only.
//
// Threads: the primary's callback runs on the guard's listener thread, one launch at a time; it
// must not destroy the guard. The guard's destructor stops the listener and releases the claim.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sarvo::platform::shell {

// What a later launch passes on: its arguments (program path first, as the system gives them)
// and its working directory.
struct Launch {
  std::vector<std::string> args;
  std::string working_directory;
};

using SecondLaunchCallback = std::function<void(const Launch&)>;

// This process's own launch.
Launch current_launch();

class SingleInstanceGuard {
 public:
  enum class Role {
    Primary,    // this process runs the application; later launches reach the callback
    Secondary,  // another process runs it; this launch was handed over (see handed_over())
  };

  // Claims `identifier` ("app.korvane.desktop") for this user's session. As a later launch,
  // `launch` is handed to the primary (waiting a few seconds for a primary that is still starting).
  // Errors: the system refused the mutex or the pipe.
  static std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> claim(const std::string& identifier,
                                                                                 const Launch& launch,
                                                                                 SecondLaunchCallback on_second);

  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  Role role() const { return role_; }
  // Secondary only: the primary received the launch. False when it did not answer in time; the
  // launch should end all the same (it must not open a second application).
  bool handed_over() const { return handed_over_; }

 private:
  struct Listener;
  SingleInstanceGuard() = default;
  Role role_ = Role::Primary;
  bool handed_over_ = false;
  void* mutex_ = nullptr;
  std::unique_ptr<Listener> listener_;
};

}  // namespace sarvo::platform::shell
