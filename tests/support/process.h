// Child processes for tests: started with extra environment, output to a file, waited for with a
// deadline, killed at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sarvo::testing {

class ChildProcess {
 public:
  // argv[0] is looked up in PATH when it has no "/". stdout and stderr go to `output`.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               std::filesystem::path output);
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal) once it ended within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill(int signal);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

// Whether a program is on PATH; when it is missing a test skips, or fails where
// SARVO_REQUIRE_SERVICES=1 (CI).
bool have_program(const std::string& name);
bool services_required();

// Every process below `root` (children, their children, ...), read from /proc; `root` excluded.
std::vector<int> descendant_pids(int root);

// Waits until `pred()` is true or the timeout passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace sarvo::testing

#define SARVO_REQUIRE_PROGRAM(name)                                                   \
  do {                                                                                \
    if (!::sarvo::testing::have_program(name)) {                                      \
      if (::sarvo::testing::services_required()) FAIL() << name << " is not installed"; \
      GTEST_SKIP() << name << " is not installed";                                   \
    }                                                                                 \
  } while (0)
