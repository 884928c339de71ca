/*
 * Starts an X server as a child process and learns its display number through a pipe. The
 * constructor does the whole start: it looks for the binary, forks, and collects the digits the
 * server writes to descriptor 3 until a newline. A step that fails does not throw but leaves
 * display_ empty and a reason in failure_, so the caller can decide to skip. The destructor stops
 * the server that pid_ names.
 */
#include "support/private_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace sarvo::testing {
namespace {
bool binary_exists(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}
}  // namespace

bool services_required() {
  const char* v = std::getenv("SARVO_REQUIRE_SERVICES");
  return v && std::string_view(v) == "1";
}

PrivateXvfb::PrivateXvfb() {
  if (!binary_exists("Xvfb")) {
    failure_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    failure_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each poll waits at most 100 ms, so the 10 s deadline is noticed even while the server writes
  // nothing. If exec fails, the child's exit closes the last write end (the parent has closed its
  // own), read returns 0 and the loop ends early.
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    failure_ = "Xvfb did not report a display";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
}

PrivateXvfb::~PrivateXvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 100 rounds of 20 ms give the server about 2 s to leave before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(20'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace sarvo::testing
