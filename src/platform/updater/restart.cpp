/*
 * Finds the running program's path through procfs, keeps it for the process's life and replaces
 * the process image with that file when asked.
 */
#include "platform/updater/restart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/fs.h"

namespace sarvo::platform::updater {

const std::filesystem::path& startup_executable() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : resolved;
  }();
  return path;
}

std::string restart_executable(const std::filesystem::path& executable, ExecFunction exec) {
  if (executable.empty()) return "the program's path is unknown";
  char arg0[] = "sarvo-desktop";
  char* argv[] = {arg0, nullptr};
  (exec ? exec : ::execv)(executable.c_str(), argv);
  // Reached only when the exec call returned, so errno still holds its cause here.
  return "failed to start " + executable.string() + ": " + fs::errno_text(errno);
}

}  // namespace sarvo::platform::updater
